// One image's IPTC fields, as the last read found them.
#ifndef PICMETA_TPICMETADATA_HPP
#define PICMETA_TPICMETADATA_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <QObject>

#include "picmeta/picmeta_export.h"
#include "picmeta/scanner.hpp"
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

  const std::string &Caption() const { return caption_; }
  const std::string &Headline() const { return headline_; }
  const std::string &CaptionWriter() const { return caption_writer_; }
  const std::string &SpecialInstructions() const { return special_instructions_; }
  const std::string &ByLine() const { return by_line_; }
  const std::string &ByLineTitle() const { return by_line_title_; }
  const std::string &Credit() const { return credit_; }
  const std::string &Source() const { return source_; }
  // The IPTC Object Name, not QObject::objectName.
  const std::string &ObjectName() const { return object_name_; }
  TDate DateCreated() const { return date_created_; }
  const std::string &City() const { return city_; }
  const std::string &State() const { return state_; }
  const std::string &Country() const { return country_; }
  const std::string &TransmissionReference() const { return transmission_reference_; }
  std::int32_t Priority() const { return priority_; }
  const std::string &CopyrightNotice() const { return copyright_notice_; }
  const std::string &Category() const { return category_; }
  TStringList *SupplementalCategorys() const { return supplemental_categorys_.get(); }
  TStringList *Keywords() const { return keywords_.get(); }

  void setCaption(std::string v) { caption_ = std::move(v); }
  void setHeadline(std::string v) { headline_ = std::move(v); }
  void setCaptionWriter(std::string v) { caption_writer_ = std::move(v); }
  void setSpecialInstructions(std::string v) { special_instructions_ = std::move(v); }
  void setByLine(std::string v) { by_line_ = std::move(v); }
  void setByLineTitle(std::string v) { by_line_title_ = std::move(v); }
  void setCredit(std::string v) { credit_ = std::move(v); }
  void setSource(std::string v) { source_ = std::move(v); }
  void setObjectName(std::string v) { object_name_ = std::move(v); }
  using QObject::setObjectName;  // the QObject name stays settable (QString)
  void setDateCreated(TDate v) { date_created_ = v; }
  void setCity(std::string v) { city_ = std::move(v); }
  void setState(std::string v) { state_ = std::move(v); }
  void setCountry(std::string v) { country_ = std::move(v); }
  void setTransmissionReference(std::string v) { transmission_reference_ = std::move(v); }
  void setPriority(std::int32_t v) { priority_ = v; }
  void setCopyrightNotice(std::string v) { copyright_notice_ = std::move(v); }
  void setCategory(std::string v) { category_ = std::move(v); }
  // Writing a list copies the entries of `from` into the list the record
  // holds; the record keeps its own list objects for its whole life.
  void setSupplementalCategorys(const TStringList *from);
  void setKeywords(const TStringList *from);

 private:
  std::string caption_;
  std::string headline_;
  std::string caption_writer_;
  std::string special_instructions_;
  std::string by_line_;
  std::string by_line_title_;
  std::string credit_;
  std::string source_;
  std::string object_name_;
  TDate date_created_ = 0;
  std::string city_;
  std::string state_;
  std::string country_;
  std::string transmission_reference_;
  std::int32_t priority_ = 0;
  std::string copyright_notice_;
  std::string category_;
  std::unique_ptr<TStringList> supplemental_categorys_;
  std::unique_ptr<TStringList> keywords_;
};

// Fills `record` from the IIM records in the first n bytes of `data`: a text
// field takes the last occurrence, the lists every one in order, Urgency and
// Date Created only texts that convert.  The record is not cleared first.
PICMETA_EXPORT void Scan(const unsigned char *data, std::size_t n, TPicMetaData &record);

}  // namespace picmeta

#endif
