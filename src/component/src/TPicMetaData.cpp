/*
 * Keeps one record's values and gives access to them by field id. Texts sit in an array indexed by
 * the field's number, the two lists are objects the record owns, and the date and priority are
 * plain numbers for which 0 stands for absent. Clearing, copying and testing walk field_table and
 * branch on each entry's kind.
 */
#include "picmeta/TPicMetaData.hpp"

#include <mutex>

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace picmeta {
namespace detail {

// Lets properties of type std::string be written by name from a QString or
// QByteArray variant, and read back as either.
void register_string_conversions() {
  // Every new record calls this, and Qt refuses a second converter for the same pair of types, so
  // the registration runs once per process.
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

namespace {

bool is_text(Field f) { return field_info(f).kind == FieldKind::text; }

}  // namespace

// The result is a reference, so a field of another kind gets one shared empty string that outlives
// the call.
const std::string &TPicMetaData::text(Field f) const {
  static const std::string none;
  return is_text(f) ? texts_[static_cast<std::size_t>(f)] : none;
}

void TPicMetaData::setText(Field f, std::string_view value) {
  if (is_text(f)) texts_[static_cast<std::size_t>(f)].assign(value);
}

TStringList *TPicMetaData::list(Field f) const {
  switch (f) {
    case Field::SupplementalCategorys: return supplemental_categorys_.get();
    case Field::Keywords: return keywords_.get();
    default: return nullptr;
  }
}

void TPicMetaData::ClearFields() {
  for (const FieldInfo &f : field_table) {
    switch (f.kind) {
      case FieldKind::text: texts_[static_cast<std::size_t>(f.field)].clear(); break;
      // list() answers null for a field it has no case for, so a further list entry in field_table
      // needs a case there too.
      case FieldKind::list: list(f.field)->Clear(); break;
      case FieldKind::date: date_created_ = 0; break;
      case FieldKind::number: priority_ = 0; break;
    }
  }
}

void TPicMetaData::Assign(const TPicMetaData &other) {
  for (const FieldInfo &f : field_table) AssignField(f.field, other);
}

// Copies list contents, not pointers, so the two records stay independent. Assigning a record to
// itself returns before a list is touched.
void TPicMetaData::AssignField(Field f, const TPicMetaData &other) {
  if (&other == this) return;
  switch (field_info(f).kind) {
    case FieldKind::text: setText(f, other.text(f)); break;
    case FieldKind::list: list(f)->Assign(*other.list(f)); break;
    case FieldKind::date: date_created_ = other.date_created_; break;
    case FieldKind::number: priority_ = other.priority_; break;
  }
}

bool TPicMetaData::Has(Field f) const {
  switch (field_info(f).kind) {
    case FieldKind::text: return !text(f).empty();
    case FieldKind::list: return list(f)->Count() > 0;
    // A number outside the years 1 to 9999, such as 3000000, counts as absent.
    case FieldKind::date: return date_created_ != 0 && calendar_date(date_created_).has_value();
    case FieldKind::number: return priority_ != 0;
  }
  return false;
}

bool TPicMetaData::HasFields() const {
  for (const FieldInfo &f : field_table)
    if (Has(f.field)) return true;
  return false;
}

void TPicMetaData::setSupplementalCategorys(const TStringList *from) {
  // Null empties the list; passing the record's own list changes nothing.
  if (from != supplemental_categorys_.get()) {
    from ? supplemental_categorys_->Assign(*from) : supplemental_categorys_->Clear();
  }
}

void TPicMetaData::setKeywords(const TStringList *from) {
  if (from != keywords_.get()) from ? keywords_->Assign(*from) : keywords_->Clear();
}

}  // namespace picmeta
