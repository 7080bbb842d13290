// One image's IPTC fields, as the last read found them.
#ifndef PICMETA_TPICMETADATA_HPP
#define PICMETA_TPICMETADATA_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"
#include "picmeta/string_list.hpp"

namespace picmeta {

// Every field is a property that can be read and written by name (its
// strings as std::string, QByteArray or QString).  Strings hold any byte,
// 0 included; the empty string, DateCreated 0 and Priority 0 mean "absent".
// The two lists are created with the record and live exactly as long: a
// pointer to Keywords taken before a read stays valid after it.
class PICMETA_EXPORT TPicMetaData : public QObject {
  Q_OBJECT
  // One property a line, as moc reads them.
  // clang-format off
  Q_PROPERTY(std::string Caption READ Caption WRITE setCaption)
  Q_PROPERTY(std::string Headline READ Headline WRITE setHeadline)
  Q_PROPERTY(std::string CaptionWriter READ CaptionWriter WRITE setCaptionWriter)
  Q_PROPERTY(std::string SpecialInstructions READ SpecialInstructions WRITE setSpecialInstructions)
  Q_PROPERTY(std::string ByLine READ ByLine WRITE setByLine)
  Q_PROPERTY(std::string ByLineTitle READ ByLineTitle WRITE setByLineTitle)
  Q_PROPERTY(std::string Credit READ Credit WRITE setCredit)
  Q_PROPERTY(std::string Source READ Source WRITE setSource)
  Q_PROPERTY(std::string ObjectName READ ObjectName WRITE setObjectName)
  Q_PROPERTY(double DateCreated READ DateCreated WRITE setDateCreated)
  Q_PROPERTY(std::string City READ City WRITE setCity)
  Q_PROPERTY(std::string State READ State WRITE setState)
  Q_PROPERTY(std::string Country READ Country WRITE setCountry)
  Q_PROPERTY(std::string TransmissionReference READ TransmissionReference WRITE setTransmissionReference)
  Q_PROPERTY(qint32 Priority READ Priority WRITE setPriority)
  Q_PROPERTY(std::string CopyrightNotice READ CopyrightNotice WRITE setCopyrightNotice)
  Q_PROPERTY(std::string Category READ Category WRITE setCategory)
  Q_PROPERTY(picmeta::TStringList *SupplementalCategorys READ SupplementalCategorys WRITE setSupplementalCategorys)
  Q_PROPERTY(picmeta::TStringList *Keywords READ Keywords WRITE setKeywords)
  // clang-format on

 public:
  explicit TPicMetaData(QObject *parent = nullptr);
  ~TPicMetaData() override;

  // Empties every field, in declaration order; the lists stay the same objects.
  void ClearFields();

  // Makes every field hold the value of the same field of `other`; the
  // lists stay the same objects and receive copies of the entries.
  void Assign(const TPicMetaData &other);
  // The same for one field.
  void AssignField(Field f, const TPicMetaData &other);

  // Whether a field holds a value, as JSON output shows it: a text or a
  // list that is not empty, a Priority other than 0, a DateCreated other
  // than 0 that is a date of the years 1 to 9999.
  bool Has(Field f) const;
  // Whether any field holds a value.
  bool HasFields() const;

  // The fields by their entry in the field table, for code that walks it.
  // text() and setText() take a text field, list() a list field; any other
  // field gives an empty text, does nothing, or gives null.
  const std::string &text(Field f) const;
  // (setText copies into the text's own buffer, which keeps its room.)
  void setText(Field f, std::string_view value);
  TStringList *list(Field f) const;

  const std::string &Caption() const { return texts_[at(Field::Caption)]; }
  const std::string &Headline() const { return texts_[at(Field::Headline)]; }
  const std::string &CaptionWriter() const { return texts_[at(Field::CaptionWriter)]; }
  const std::string &SpecialInstructions() const { return texts_[at(Field::SpecialInstructions)]; }
  const std::string &ByLine() const { return texts_[at(Field::ByLine)]; }
  const std::string &ByLineTitle() const { return texts_[at(Field::ByLineTitle)]; }
  const std::string &Credit() const { return texts_[at(Field::Credit)]; }
  const std::string &Source() const { return texts_[at(Field::Source)]; }
  // The IPTC Object Name, not QObject::objectName.
  const std::string &ObjectName() const { return texts_[at(Field::ObjectName)]; }
  TDate DateCreated() const { return date_created_; }
  const std::string &City() const { return texts_[at(Field::City)]; }
  const std::string &State() const { return texts_[at(Field::State)]; }
  const std::string &Country() const { return texts_[at(Field::Country)]; }
  const std::string &TransmissionReference() const {
    return texts_[at(Field::TransmissionReference)];
  }
  std::int32_t Priority() const { return priority_; }
  const std::string &CopyrightNotice() const { return texts_[at(Field::CopyrightNotice)]; }
  const std::string &Category() const { return texts_[at(Field::Category)]; }
  TStringList *SupplementalCategorys() const { return supplemental_categorys_.get(); }
  TStringList *Keywords() const { return keywords_.get(); }

  void setCaption(std::string v) { texts_[at(Field::Caption)] = std::move(v); }
  void setHeadline(std::string v) { texts_[at(Field::Headline)] = std::move(v); }
  void setCaptionWriter(std::string v) { texts_[at(Field::CaptionWriter)] = std::move(v); }
  void setSpecialInstructions(std::string v) {
    texts_[at(Field::SpecialInstructions)] = std::move(v);
  }
  void setByLine(std::string v) { texts_[at(Field::ByLine)] = std::move(v); }
  void setByLineTitle(std::string v) { texts_[at(Field::ByLineTitle)] = std::move(v); }
  void setCredit(std::string v) { texts_[at(Field::Credit)] = std::move(v); }
  void setSource(std::string v) { texts_[at(Field::Source)] = std::move(v); }
  void setObjectName(std::string v) { texts_[at(Field::ObjectName)] = std::move(v); }
  using QObject::setObjectName;  // the QObject name stays settable (QString)
  void setDateCreated(TDate v) { date_created_ = v; }
  void setCity(std::string v) { texts_[at(Field::City)] = std::move(v); }
  void setState(std::string v) { texts_[at(Field::State)] = std::move(v); }
  void setCountry(std::string v) { texts_[at(Field::Country)] = std::move(v); }
  void setTransmissionReference(std::string v) {
    texts_[at(Field::TransmissionReference)] = std::move(v);
  }
  void setPriority(std::int32_t v) { priority_ = v; }
  void setCopyrightNotice(std::string v) { texts_[at(Field::CopyrightNotice)] = std::move(v); }
  void setCategory(std::string v) { texts_[at(Field::Category)] = std::move(v); }
  // Writing a list copies the entries of `from` into the list the record
  // holds; the record keeps its own list objects for its whole life.
  void setSupplementalCategorys(const TStringList *from);
  void setKeywords(const TStringList *from);

 private:
  static constexpr std::size_t at(Field f) { return static_cast<std::size_t>(f); }

  // The text fields, indexed by Field (entries of other kinds stay empty).
  std::array<std::string, field_count> texts_;
  TDate date_created_ = 0;
  std::int32_t priority_ = 0;
  std::unique_ptr<TStringList> supplemental_categorys_;
  std::unique_ptr<TStringList> keywords_;
};

// The most bytes that the entries of the two lists may hold together after
// one scan.  Real data stays far below (64 KiB of records hold at most
// about 64 KiB of entries); records nested in each other's data can claim
// far more (a Keywords header every 5 bytes of 64 KiB, each claiming the
// rest, makes 430 MB of entries), and the bound keeps such a scan to a
// fixed cost in time and memory.
inline constexpr std::size_t scan_list_limit = std::size_t{1} << 20;

// Fills `record` from the IIM records in the first n bytes of `data`: a text
// field takes the last occurrence, the lists every one in order, Urgency and
// Date Created only texts that convert.  The record is not cleared first.
// Returns false when list entries were left out to stay within
// scan_list_limit (every other field is still read).
PICMETA_EXPORT bool Scan(const unsigned char *data, std::size_t n, TPicMetaData &record);

}  // namespace picmeta

#endif
