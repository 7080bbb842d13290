// The field lines that the demo's list box shows for a record, and how
// 8-bit IPTC texts are turned into characters for them.  No window needed.
#include <functional>
#include <string>

#include <QLocale>
#include <QStringList>
#include <QTest>

#include "iim_scan.hpp"
#include "picmeta/listing.hpp"

using picmeta::TPicMetaData;
using Fill = std::function<void(TPicMetaData &)>;
// QTest::addColumn and QFETCH carry a column's values through Qt's metatype system, which has to
// be told of a std::function type; the macro must stand at global scope, so it cannot move into
// the namespace below.
Q_DECLARE_METATYPE(Fill)

namespace {

// Written out here rather than taken from the listing code, so that a change of wording there
// fails the rows that expect it.
const QString notice = QStringLiteral("no IPTC information found in this file");

// The result is dereferenced unchecked, so pass only valid dates. Day 1 is 31 December 1899, so
// "20000104" gives 36529.
picmeta::TDate date(const char *yyyymmdd) { return *picmeta::detail::iim_date(yyyymmdd); }

// Reads up to the first 0 character, so a text that holds one has to be built another way.
QString utf16(const char16_t *text) { return QString::fromUtf16(text); }

}  // namespace

// QtTest calls each slot named with _data first to fill a table, then the slot of the plain name
// once for each row. Q_OBJECT in a .cpp file needs the .moc include at the end.
class ListingTest : public QObject {
  Q_OBJECT

 private slots:
  void lines_data();
  void lines();
  void appendsAfterExistingLines();
  void displayText_data();
  void displayText();
};

// A row carries a function instead of a record, so each run fills a record of its own. Values must
// be streamed in column order and with the exact column types, hence the explicit Fill and
// QStringList.
void ListingTest::lines_data() {
  QTest::addColumn<Fill>("fill");
  QTest::addColumn<QLocale>("locale");
  QTest::addColumn<QStringList>("expected");
  const QLocale c = QLocale::c();

  QTest::newRow("empty record gives only the notice")
      << Fill([](TPicMetaData &) {}) << c << QStringList{notice};
  QTest::newRow("one field, no notice after it")
      << Fill([](TPicMetaData &d) { d.setCity("Ulm"); }) << c << QStringList{"City: Ulm"};
  // The letters a to q follow the expected order, with the date in the place of j and Priority 8
  // in that of o.
  QTest::newRow("every single field: labels and order")
      << Fill([](TPicMetaData &d) {
           // Set in an order other than the listing's, to catch an order
           // taken from somewhere else.
           d.setCategory("q");
           d.setCopyrightNotice("p");
           d.setPriority(8);
           d.setTransmissionReference("n");
           d.setCountry("m");
           d.setState("l");
           d.setCity("k");
           d.setDateCreated(date("20000104"));
           d.setObjectName(std::string("i"));  // IPTC Object Name, not the QObject name
           d.setSource("h");
           d.setCredit("g");
           d.setByLineTitle("f");
           d.setByLine("e");
           d.setSpecialInstructions("d");
           d.setCaptionWriter("c");
           d.setHeadline("b");
           d.setCaption("a");
         })
      << QLocale(QLocale::Swedish, QLocale::Sweden)
      << QStringList{"Caption: a",       "Headline: b",
                     "Captionwriter: c", "Special instructions: d",
                     "Byline: e",        "Bylinetitle: f",
                     "Credit: g",        "Source: h",
                     "Objectname: i",    "Date created: 2000-01-04",
                     "City: k",          "State: l",
                     "Country: m",       "Transmission reference: n",
                     "Priority: 8",      "Copyright notice: p",
                     "Category: q"};
  // The empty line comes before the heading even when nothing stands above it.
  QTest::newRow("two keywords: empty line, heading, indented entries, no notice")
      << Fill([](TPicMetaData &d) {
           d.Keywords()->Add("sky");
           d.Keywords()->Add("sea");
         })
      << c << QStringList{"", "Keywords:", "  sky", "  sea"};
  // Keywords are added first, so the expected order cannot come from the order of filling.
  QTest::newRow("supplemental categories' block comes before the keywords'")
      << Fill([](TPicMetaData &d) {
           d.Keywords()->Add("k");
           d.SupplementalCategorys()->Add("s1");
           d.SupplementalCategorys()->Add("s2");
         })
      << c << QStringList{"", "Supplemental categorys:", "  s1", "  s2", "", "Keywords:", "  k"};
  QTest::newRow("lists follow the single fields") << Fill([](TPicMetaData &d) {
    d.SupplementalCategorys()->Add("s");
    d.setCategory("NAT");
  }) << c << QStringList{"Category: NAT", "", "Supplemental categorys:", "  s"};
  // An empty keyword still gives a line, of just the two spaces of the indent.
  QTest::newRow("empty and repeated entries are lines of their own") << Fill([](TPicMetaData &d) {
    d.Keywords()->Add("");
    d.Keywords()->Add("x");
    d.Keywords()->Add("x");
  }) << c << QStringList{"", "Keywords:", "  ", "  x", "  x"};
  // With the rows for -1 and 1 this pins the limit: only values above 0 count as set, and a record
  // with nothing else then gets the notice.
  QTest::newRow("Priority 0 gives no line")
      << Fill([](TPicMetaData &d) { d.setPriority(0); }) << c << QStringList{notice};
  QTest::newRow("negative Priority gives no line")
      << Fill([](TPicMetaData &d) { d.setPriority(-1); }) << c << QStringList{notice};
  QTest::newRow("Priority 1 is shown")
      << Fill([](TPicMetaData &d) { d.setPriority(1); }) << c << QStringList{"Priority: 1"};
  QTest::newRow("largest Priority in decimal")
      << Fill([](TPicMetaData &d) { d.setPriority(2147483647); }) << c
      << QStringList{"Priority: 2147483647"};
  QTest::newRow("negative DateCreated gives no line")
      << Fill([](TPicMetaData &d) { d.setDateCreated(-1); }) << c << QStringList{notice};
  QTest::newRow("DateCreated 1 (31 December 1899) is shown")
      << Fill([](TPicMetaData &d) { d.setDateCreated(1); })
      << QLocale(QLocale::Swedish, QLocale::Sweden) << QStringList{"Date created: 1899-12-31"};
  QTest::newRow("date in the locale's short format, German")
      << Fill([](TPicMetaData &d) { d.setDateCreated(date("20000104")); })
      << QLocale(QLocale::German, QLocale::Germany) << QStringList{"Date created: 04.01.00"};
  QTest::newRow("date in the locale's short format, US English")
      << Fill([](TPicMetaData &d) { d.setDateCreated(date("20000104")); })
      << QLocale(QLocale::English, QLocale::UnitedStates) << QStringList{"Date created: 1/4/00"};
  // 36529.75 is 18:00 on 4 January; rounding instead of dropping the fraction would give 36530,
  // the 5th.
  QTest::newRow("a time of day in DateCreated is not shown")
      << Fill([](TPicMetaData &d) { d.setDateCreated(date("20000104") + 0.75); })
      << QLocale(QLocale::Swedish, QLocale::Sweden) << QStringList{"Date created: 2000-01-04"};
  QTest::newRow("last day of year 9999")
      << Fill([](TPicMetaData &d) { d.setDateCreated(date("99991231")); })
      << QLocale(QLocale::Swedish, QLocale::Sweden) << QStringList{"Date created: 9999-12-31"};
  QTest::newRow("CR LF in a value stays in one line")
      << Fill([](TPicMetaData &d) { d.setCaption("one\r\ntwo"); }) << c
      << QStringList{"Caption: one\r\ntwo"};
  QTest::newRow("CR LF in a list entry stays in one line")
      << Fill([](TPicMetaData &d) { d.Keywords()->Add("a\r\nb"); }) << c
      << QStringList{"", "Keywords:", "  a\r\nb"};
  // The length 3 is needed: without it the std::string would end at the 0 and hold only "a".
  QTest::newRow("a 0 character is kept")
      << Fill([](TPicMetaData &d) { d.setHeadline(std::string("a\0b", 3)); }) << c
      << QStringList{QStringLiteral("Headline: a") + QChar(0) + u'b'};
  QTest::newRow("8-bit Windows-1252 text") << Fill([](TPicMetaData &d) {
    d.setCity("Z\xFCrich");
    d.Keywords()->Add("\x80 5");
  }) << c << QStringList{utf16(u"City: Zürich"), "", "Keywords:", utf16(u"  € 5")};
  // C3 BC decodes to U+00FC, so the line equals the one that the single byte FC gives in the row
  // above.
  QTest::newRow("UTF-8 text") << Fill([](TPicMetaData &d) { d.setCity("Z\xC3\xBCrich"); }) << c
                              << QStringList{utf16(u"City: Zürich")};
}

// The locale comes from the row, so the expected dates do not hang on the settings of the machine.
void ListingTest::lines() {
  QFETCH(Fill, fill);
  QFETCH(QLocale, locale);
  QFETCH(QStringList, expected);
  TPicMetaData record;
  fill(record);
  QStringList lines;
  picmeta::ListFields(record, lines, locale);
  QCOMPARE(lines, expected);
}

// The notice stands for an empty list box, so lines that were there before
// (none when the demo lists, as it empties the box first) keep it away.
void ListingTest::appendsAfterExistingLines() {
  TPicMetaData record;
  record.setCity("Ulm");
  QStringList lines{"before"};
  picmeta::ListFields(record, lines, QLocale::c());
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
  // between macro arguments.
  QCOMPARE(lines, (QStringList{"before", "City: Ulm"}));

  TPicMetaData empty;
  QStringList kept{"before"};
  picmeta::ListFields(empty, kept, QLocale::c());
  QCOMPARE(kept, QStringList{"before"});
}

void ListingTest::displayText_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("expected");
  // The view is turned into a QString because the column was declared as one, and a row's type
  // must match.
  auto row = [](const char *name, const QByteArray &bytes, QStringView expected) {
    QTest::newRow(name) << bytes << expected.toString();
  };
  row("ASCII unchanged", "Ulm", u"Ulm");
  row("empty", "", u"");
  row("valid UTF-8 read as UTF-8", "Z\xC3\xBCrich", u"Zürich");
  row("four-byte UTF-8", "\xF0\x9F\x98\x80", u"\U0001F600");
  row("8-bit byte read as Windows-1252", "Z\xFCrich", u"Zürich");
  row("Windows-1252 0x80 to 0x9F", "\x80\x8A\x9F", u"€ŠŸ");
  row("unassigned Windows-1252 bytes stay control characters", "\x81\x8D\x8F\x90\x9D",
      u"\u0081\u008D\u008F\u0090\u009D");
  // C3 BC alone would be ü, but FC is never valid in UTF-8, so the decision falls for the whole
  // text and the pair becomes two characters.
  row("one invalid byte makes the whole text Windows-1252", "\xC3\xBC and \xFC", u"Ã¼ and ü");
  row("truncated UTF-8 sequence", "caf\xC3", u"cafÃ");
  // C0 AF would be "/" (2F) spelled in two bytes.
  row("overlong UTF-8 form is not UTF-8", "\xC0\xAF", u"À¯");
  // The bytes would decode to U+D800.
  row("UTF-16 surrogate in UTF-8 form is not UTF-8", "\xED\xA0\x80", u"í\u00A0€");
  // The bytes would decode to U+110000, one past the last code point.
  row("beyond U+10FFFF is not UTF-8", "\xF4\x90\x80\x80", u"ô\u0090€€");
  // Both sides give the length 6, as either would otherwise end at the 0 and lose the "c".
  row("control characters kept", QByteArray("a\r\nb\0c", 6), QStringView(u"a\r\nb\0c", 6));
}

void ListingTest::displayText() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, expected);
  const QString shown = picmeta::DisplayText(bytes.toStdString());
  QCOMPARE(shown, expected);
}

// Starts a QCoreApplication only, so the test runs without a display; code that needs a GUI
// application cannot be tested here.
QTEST_GUILESS_MAIN(ListingTest)
#include "listing_test.moc"
