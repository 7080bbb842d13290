#include "picmeta/TPicMetaData.hpp"

#include <bitset>
#include <mutex>

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace picmeta {
namespace detail {

// Lets properties of type std::string be written by name from a QString or
// QByteArray variant, and read back as either.
void register_string_conversions() {
  static std::once_flag once;
  std::call_once(once, [] {
    QMetaType::registerConverter<QString, std::string>(
        [](const QString &s) { return s.toUtf8().toStdString(); });
    QMetaType::registerConverter<QByteArray, std::string>(
        [](const QByteArray &s) { return s.toStdString(); });
    QMetaType::registerConverter<std::string, QByteArray>(
        [](const std::string &s) { return QByteArray::fromStdString(s); });
    QMetaType::registerConverter<std::string, QString>(
        [](const std::string &s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); });
  });
}

}  // namespace detail

TPicMetaData::TPicMetaData(QObject *parent)
    : QObject(parent),
      supplemental_categorys_(std::make_unique<TStringList>()),
      keywords_(std::make_unique<TStringList>()) {
  detail::register_string_conversions();
}

TPicMetaData::~TPicMetaData() {
  supplemental_categorys_.reset();
  keywords_.reset();
}

void TPicMetaData::ClearFields() {
  caption_.clear();
  headline_.clear();
  caption_writer_.clear();
  special_instructions_.clear();
  by_line_.clear();
  by_line_title_.clear();
  credit_.clear();
  source_.clear();
  object_name_.clear();
  date_created_ = 0;
  city_.clear();
  state_.clear();
  country_.clear();
  transmission_reference_.clear();
  priority_ = 0;
  copyright_notice_.clear();
  category_.clear();
  supplemental_categorys_->Clear();
  keywords_->Clear();
}

void TPicMetaData::setSupplementalCategorys(const TStringList *from) {
  if (from != supplemental_categorys_.get()) {
    from ? supplemental_categorys_->Assign(*from) : supplemental_categorys_->Clear();
  }
}

void TPicMetaData::setKeywords(const TStringList *from) {
  if (from != keywords_.get()) from ? keywords_->Assign(*from) : keywords_->Clear();
}

namespace {

void set_text(TPicMetaData &r, Dataset dataset, std::string &&text) {
  switch (dataset) {
    case Dataset::ObjectName: r.setObjectName(std::move(text)); break;
    case Dataset::Category: r.setCategory(std::move(text)); break;
    case Dataset::SpecialInstructions: r.setSpecialInstructions(std::move(text)); break;
    case Dataset::ByLine: r.setByLine(std::move(text)); break;
    case Dataset::ByLineTitle: r.setByLineTitle(std::move(text)); break;
    case Dataset::City: r.setCity(std::move(text)); break;
    case Dataset::ProvinceState: r.setState(std::move(text)); break;
    case Dataset::Country: r.setCountry(std::move(text)); break;
    case Dataset::TransmissionReference: r.setTransmissionReference(std::move(text)); break;
    case Dataset::Headline: r.setHeadline(std::move(text)); break;
    case Dataset::Credit: r.setCredit(std::move(text)); break;
    case Dataset::Source: r.setSource(std::move(text)); break;
    case Dataset::CopyrightNotice: r.setCopyrightNotice(std::move(text)); break;
    case Dataset::Caption: r.setCaption(std::move(text)); break;
    case Dataset::CaptionWriter: r.setCaptionWriter(std::move(text)); break;
    default: break;
  }
}

}  // namespace

// A text field ends up with its last record's text, so only that text is
// built: record-dense data (thousands of records in 64 KB) then costs one
// string per field instead of one per record.  Conversions read the bytes
// as they are; a CR, which would gain a LF, makes them fail either way.
void Scan(const unsigned char *data, std::size_t n, TPicMetaData &record) {
  // Indexed by dataset number; only entries marked in `seen` are read, so
  // the array needs no clearing (a scan runs once per file).
  Record last_text[256];
  std::bitset<256> seen;
  for_each_record(data, n, [&](const Record &r) {
    switch (r.dataset) {
      case Dataset::Urgency:
        if (auto v = detail::text_to_int(r.bytes())) record.setPriority(*v);
        break;
      case Dataset::DateCreated:
        if (auto d = detail::iim_date(r.bytes())) record.setDateCreated(*d);
        break;
      case Dataset::SupplementalCategory: record.SupplementalCategorys()->Add(r.text()); break;
      case Dataset::Keywords: record.Keywords()->Add(r.text()); break;
      default:
        last_text[static_cast<std::size_t>(r.dataset)] = r;
        seen.set(static_cast<std::size_t>(r.dataset));
        break;
    }
  });
  for (std::size_t d = 0; d < seen.size(); ++d)
    if (seen[d]) set_text(record, last_text[d].dataset, last_text[d].text());
}

}  // namespace picmeta
