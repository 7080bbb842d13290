#include "picmeta/listing.hpp"

#include <QDate>

#include "picmeta/text.hpp"

namespace picmeta {
namespace {

void add_list(const TStringList &list, const QString &heading, QStringList &lines) {
  if (list.Count() == 0) return;
  lines << QString() << heading;
  for (const std::string &entry : list) lines << QStringLiteral("  ") + DisplayText(entry);
}

}  // namespace

QString DisplayText(const std::string &bytes) {
  const std::string text = to_utf8(bytes);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ListFields(const TPicMetaData &d, QStringList &lines, const QLocale &locale) {
  auto text = [&lines](const char *label, const std::string &value) {
    if (!value.empty()) lines << QString::fromLatin1(label) + DisplayText(value);
  };
  text("Caption: ", d.Caption());
  text("Headline: ", d.Headline());
  text("Captionwriter: ", d.CaptionWriter());
  text("Special instructions: ", d.SpecialInstructions());
  text("Byline: ", d.ByLine());
  text("Bylinetitle: ", d.ByLineTitle());
  text("Credit: ", d.Credit());
  text("Source: ", d.Source());
  text("Objectname: ", d.ObjectName());
  int year;
  unsigned month, day;
  if (d.DateCreated() > 0 && detail::date_parts(d.DateCreated(), year, month, day)) {
    lines << QStringLiteral("Date created: ") +
                 locale.toString(QDate(year, static_cast<int>(month), static_cast<int>(day)),
                                 QLocale::ShortFormat);
  }
  text("City: ", d.City());
  text("State: ", d.State());
  text("Country: ", d.Country());
  text("Transmission reference: ", d.TransmissionReference());
  if (d.Priority() > 0) lines << QStringLiteral("Priority: ") + QString::number(d.Priority());
  text("Copyright notice: ", d.CopyrightNotice());
  text("Category: ", d.Category());
  add_list(*d.SupplementalCategorys(), QStringLiteral("Supplemental categorys:"), lines);
  add_list(*d.Keywords(), QStringLiteral("Keywords:"), lines);
  if (lines.isEmpty()) lines << QStringLiteral("no IPTC information found in this file");
}

}  // namespace picmeta
