/*
 * Turns a metadata record into display lines: ListFields walks field_table in order, formats each
 * value by its kind and passes stored bytes through DisplayText.
 */
#include "picmeta/listing.hpp"

#include <QDate>

#include "picmeta/text.hpp"

namespace picmeta {
namespace {

// An empty list adds nothing, so no heading stands alone; two entries give four lines, the first
// blank.
void add_list(const TStringList &list, const QString &heading, QStringList &lines) {
  if (list.Count() == 0) return;
  lines << QString() << heading;
  for (const std::string &entry : list) lines << QStringLiteral("  ") + DisplayText(entry);
}

}  // namespace

QString DisplayText(const std::string &bytes) {
  const std::string text = to_utf8(bytes);
  // Passing the size keeps text after an embedded NUL.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ListFields(const TPicMetaData &d, QStringList &lines, const QLocale &locale) {
  for (const FieldInfo &f : field_table) {
    const QString label =
        QString::fromLatin1(f.label.data(), static_cast<qsizetype>(f.label.size()));
    switch (f.kind) {
      case FieldKind::text:
        if (!d.text(f.field).empty()) lines << label + DisplayText(d.text(f.field));
        break;
      case FieldKind::date:
        if (d.DateCreated() > 0) {
          // A positive value that yields no calendar date is left out, label included.
          if (const auto ymd = calendar_date(d.DateCreated())) {
            const QDate date(static_cast<int>(ymd->year()),
                             static_cast<int>(unsigned(ymd->month())),
                             static_cast<int>(unsigned(ymd->day())));
            lines << label + locale.toString(date, QLocale::ShortFormat);
          }
        }
        break;
      case FieldKind::number:
        if (d.Priority() > 0) lines << label + QString::number(d.Priority());
        break;
      case FieldKind::list: add_list(*d.list(f.field), label, lines); break;
    }
  }
  // Tests the caller's whole list, which is never cleared here: lines already in it suppress this
  // message.
  if (lines.isEmpty()) lines << QStringLiteral("no IPTC information found in this file");
}

}  // namespace picmeta
