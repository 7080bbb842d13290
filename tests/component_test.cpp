// TPicMetaData, the record scanner and its conversions, and TPicMeta's read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QMetaProperty>
#include <QPointer>

#include "fields.hpp"
#include "iim_scan.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "read_seams.hpp"
#include "test_support.hpp"

using namespace testing_jpeg;
using picmeta::TPicMeta;
using picmeta::TPicMetaData;
using test_fields::describe;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Copies by iterator range, so zero bytes inside the data stay in the string instead of ending it.
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// One record of every dataset that is read, each with a distinct value.
Bytes all_fields() {
  // Datasets 55 and 10 need text that converts to a date and a number. A value that fails
  // conversion leaves its field alone, and the field would then be absent from describe().
  return cat({iim(120, "cap"), iim(105, "head"), iim(122, "writer"), iim(40, "instr"),
              iim(80, "by"), iim(85, "title"), iim(110, "credit"), iim(115, "source"),
              iim(5, "object"), iim(55, "20000104"), iim(90, "city"), iim(95, "state"),
              iim(101, "country"), iim(103, "ref"), iim(10, "5"), iim(116, "copy"), iim(15, "cat"),
              iim(20, "supp"), iim(25, "key")});
}

void scan(const Bytes &data, TPicMetaData &d) { picmeta::Scan(data.data(), data.size(), d); }

constexpr double jan_4_2000 = 36529;  // days from 30 December 1899

// --- the data record ------------------------------------------------------

TEST(Record, ClearedEqualsNew) {
  TPicMetaData fresh, used;
  // Both list pointers are taken before the scan so that the end of the test can show that
  // scanning and clearing work on the lists in place. Code that holds such a pointer keeps a valid
  // one.
  picmeta::TStringList *keywords = used.Keywords();
  picmeta::TStringList *supplemental = used.SupplementalCategorys();
  scan(all_fields(), used);
  ASSERT_EQ(describe(used),
            "Caption=cap|Headline=head|CaptionWriter=writer|SpecialInstructions=instr|ByLine=by|"
            "ByLineTitle=title|Credit=credit|Source=source|ObjectName=object|DateCreated=36529|"
            "City=city|State=state|Country=country|TransmissionReference=ref|Priority=5|"
            "CopyrightNotice=copy|Category=cat|SupplementalCategorys=[supp]|Keywords=[key]");
  used.ClearFields();
  EXPECT_EQ(describe(used), "");
  EXPECT_EQ(describe(fresh), "");
  // Zero is also a real day, 30 December 1899, so a cleared date and that day read the same
  // through DateCreated().
  EXPECT_EQ(used.DateCreated(), 0);
  EXPECT_EQ(used.Keywords(), keywords);
  EXPECT_EQ(used.SupplementalCategorys(), supplemental);
}

TEST(Record, PropertiesInDeclarationOrder) {
  TPicMetaData d;
  const QMetaObject *mo = d.metaObject();
  std::vector<std::string> names;
  // Starting at propertyOffset() skips the properties inherited from QObject, such as objectName,
  // which are not part of the order checked here.
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i)
    names.emplace_back(mo->property(i).name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Caption", "Headline", "CaptionWriter", "SpecialInstructions", "ByLine",
                       "ByLineTitle", "Credit", "Source", "ObjectName", "DateCreated", "City",
                       "State", "Country", "TransmissionReference", "Priority", "CopyrightNotice",
                       "Category", "SupplementalCategorys", "Keywords"}));

  TPicMeta meta;
  mo = meta.metaObject();
  names.clear();
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i)
    names.emplace_back(mo->property(i).name());
  EXPECT_EQ(names, (std::vector<std::string>{"Filename", "JPEGQuality", "IPTCData"}));
}

// The field table and the record's properties describe the same fields, in
// the same order and of matching types: moc needs the properties written
// out, so this is what keeps the two from drifting apart.
TEST(Record, FieldTableMatchesTheProperties) {
  const QMetaObject &mo = TPicMetaData::staticMetaObject;
  // The loop below uses one index for both the table and the properties, so the test must stop
  // here if their counts differ.
  ASSERT_EQ(static_cast<std::size_t>(mo.propertyCount() - mo.propertyOffset()),
            picmeta::field_count);
  for (std::size_t i = 0; i < picmeta::field_count; ++i) {
    const picmeta::FieldInfo &f = picmeta::field_table[i];
    const QMetaProperty p = mo.property(mo.propertyOffset() + static_cast<int>(i));
    EXPECT_EQ(std::string(p.name()), std::string(f.name)) << i;
    // Maps the field's kind to the type that moc should have registered for the property. The
    // return after the switch gives an invalid QMetaType, which equals no real property type, so a
    // kind without a case makes the comparison fail.
    const QMetaType expected = [&] {
      switch (f.kind) {
        case picmeta::FieldKind::text: return QMetaType::fromType<std::string>();
        case picmeta::FieldKind::list: return QMetaType::fromType<picmeta::TStringList *>();
        case picmeta::FieldKind::date: return QMetaType::fromType<picmeta::TDate>();
        case picmeta::FieldKind::number: return QMetaType::fromType<qint32>();
      }
      return QMetaType();
    }();
    EXPECT_EQ(p.metaType(), expected) << f.name;
    // Compares addresses, not contents: the lookup by dataset number must lead back to this very
    // row. Two rows with the same dataset number would also show up here, because one slot can
    // point to just one of them.
    EXPECT_EQ(picmeta::field_by_dataset[f.dataset], &f) << f.name;
  }
}

// Reading and writing by field reaches the same values as the named
// accessors, and Assign copies every field into the record's own lists.
TEST(Record, FieldAccessAndAssign) {
  TPicMetaData a;
  a.setText(picmeta::Field::City, "Ulm");
  // Access by field checks the kind. Writing text to a number field does nothing, reading text
  // from a list field gives an empty string, and asking a text field for its list gives null.
  a.setText(picmeta::Field::Priority, "ignored: not a text field");
  a.list(picmeta::Field::Keywords)->Add("sky");
  a.setPriority(3);
  a.setDateCreated(36529);
  EXPECT_EQ(a.City(), "Ulm");
  EXPECT_EQ(a.text(picmeta::Field::Keywords), "");
  EXPECT_EQ(a.list(picmeta::Field::City), nullptr);

  TPicMetaData b;
  picmeta::TStringList *keywords = b.Keywords();
  b.Assign(a);
  EXPECT_EQ(describe(b), describe(a));
  EXPECT_EQ(b.Keywords(), keywords);
  // Changing the source after Assign shows that the entries were copied: b still has its one
  // keyword while a now has two.
  a.Keywords()->Add("sea");
  EXPECT_EQ(b.Keywords()->Count(), 1u);
}

TEST(Record, PropertiesWrittenAndReadByName) {
  TPicMeta meta;
  // IPTCData.Priority, reached through the component as a form loader would.
  auto *record = meta.property("IPTCData").value<QObject *>();
  // An assertion and not an expectation, because record is dereferenced from here on and would be
  // null if the variant did not hold a QObject pointer.
  ASSERT_EQ(record, meta.IPTCData());
  EXPECT_TRUE(record->setProperty("Priority", 3));
  EXPECT_EQ(meta.IPTCData()->Priority(), 3);

  // A QString reaches the record as UTF-8, so the single character ü becomes the two bytes C3 BC.
  EXPECT_TRUE(record->setProperty("City", QStringLiteral("Zürich")));
  EXPECT_EQ(meta.IPTCData()->City(), "Z\xC3\xBCrich");
  // Text with a zero byte goes through QByteArray with its length given. Without the 3, the
  // literal would end after the first letter.
  EXPECT_TRUE(record->setProperty("Caption", QByteArray("a\0b", 3)));
  EXPECT_EQ(meta.IPTCData()->Caption(), std::string("a\0b", 3));
  EXPECT_EQ(record->property("Caption").toByteArray(), QByteArray("a\0b", 3));
  EXPECT_TRUE(record->setProperty("DateCreated", jan_4_2000));
  EXPECT_EQ(meta.IPTCData()->DateCreated(), jan_4_2000);

  EXPECT_TRUE(meta.setProperty("Filename", QStringLiteral("a b.jpg")));
  EXPECT_EQ(meta.Filename(), "a b.jpg");
  // Writing by name runs through the same range rule as setJPEGQuality, so 0 is stored as 100.
  EXPECT_TRUE(meta.setProperty("JPEGQuality", 0));
  EXPECT_EQ(meta.property("JPEGQuality").toInt(), 100);

  // Writing a list copies its entries; the record keeps its own list object.
  picmeta::TStringList words;
  words.Add("sky");
  picmeta::TStringList *held = meta.IPTCData()->Keywords();
  // The variant carries just a pointer to a list on the stack. The record must copy the entries,
  // since keeping the pointer would leave it dangling once this test returns.
  EXPECT_TRUE(record->setProperty("Keywords", QVariant::fromValue(&words)));
  EXPECT_EQ(meta.IPTCData()->Keywords(), held);
  EXPECT_EQ(held->items(), std::vector<std::string>{"sky"});
}

TEST(Record, ListsKeepOrderAndDuplicates) {
  TPicMetaData d;
  // The two datasets are filled independently, neither sorted nor stripped of repeats, and a
  // record of length zero still counts as an entry.
  scan(cat({iim(25, "sky"), iim(25, "sea"), iim(25, "sky"), iim(25, ""), iim(20, "b"),
            iim(20, "a")}),
       d);
  EXPECT_EQ(d.Keywords()->items(), (std::vector<std::string>{"sky", "sea", "sky", ""}));
  EXPECT_EQ(d.SupplementalCategorys()->items(), (std::vector<std::string>{"b", "a"}));
}

// --- the component's object model ------------------------------------------

TEST(Component, OwnerFreesComponentAndRecord) {
  auto *owner = new QObject;
  auto *meta = new TPicMeta(owner);
  // A QPointer turns null when its object is destroyed, so it can be asked after the delete, where
  // a plain pointer could not. The chain is owner, component, record: deleting the first must take
  // the other two with it.
  QPointer<TPicMeta> watch_meta(meta);
  QPointer<TPicMetaData> watch_record(meta->IPTCData());
  EXPECT_EQ(meta->parent(), owner);
  EXPECT_EQ(meta->IPTCData()->parent(), meta);
  delete owner;
  EXPECT_TRUE(watch_meta.isNull());
  EXPECT_TRUE(watch_record.isNull());
}

TEST(Component, NewComponentState) {
  TPicMeta meta;
  EXPECT_EQ(meta.Filename(), "");
  // The starting quality of 60 differs from 100, the value that stands in for settings out of
  // range.
  EXPECT_EQ(meta.JPEGQuality(), 60);
  ASSERT_NE(meta.IPTCData(), nullptr);
  EXPECT_EQ(describe(*meta.IPTCData()), "");
}

TEST(Component, JPEGQualityKeptInRange) {
  // A value outside 1 to 100 becomes 100 on either side, not the nearest bound: 0 and -5 give 100,
  // not 1. The two extreme integers check that the comparison holds at the ends of the type.
  const std::pair<int, int> cases[] = {{0, 100},   {-5, 100}, {101, 100},       {1, 1},
                                       {100, 100}, {59, 59},  {INT32_MIN, 100}, {INT32_MAX, 100}};
  TPicMeta meta;
  for (auto [in, out] : cases) {
    meta.setJPEGQuality(in);
    EXPECT_EQ(meta.JPEGQuality(), out) << in;
  }
}

TEST(Component, ReplacedRecordIsAdoptedAndNullRefused) {
  TPicMeta meta;
  QPointer<TPicMetaData> first(meta.IPTCData());
  // Created without a parent, which is what lets the component adopt it. A record that already
  // belongs to another component is copied instead, as the next test shows.
  auto *second = new TPicMetaData;
  meta.setIPTCData(second);
  EXPECT_EQ(meta.IPTCData(), second);
  EXPECT_EQ(second->parent(), &meta);
  EXPECT_FALSE(first.isNull());  // still owned, freed with the component
  // Null is ignored and leaves the current record in place, so IPTCData() can be dereferenced
  // without a check after this call.
  meta.setIPTCData(nullptr);
  EXPECT_EQ(meta.IPTCData(), second);
}

// Another component's record is copied, not taken: taking it would leave
// the other component pointing at a record freed with this one.
TEST(Component, RecordOfAnotherComponentIsCopiedNotTaken) {
  TPicMeta b;
  b.IPTCData()->setCity("Ulm");
  TPicMetaData *own;
  {
    TPicMeta a;
    own = a.IPTCData();
    // Since b owns the record passed in, a keeps its own record object and takes over the values.
    // The pointer and the parent are both checked, because a matching City alone would not tell a
    // copy from a takeover.
    a.setIPTCData(b.IPTCData());
    EXPECT_EQ(a.IPTCData(), own);
    EXPECT_EQ(a.IPTCData()->City(), "Ulm");
    EXPECT_EQ(b.IPTCData()->parent(), &b);
  }
  EXPECT_EQ(b.IPTCData()->City(), "Ulm");  // still alive after `a` is gone
}

// --- the scanner ------------------------------------------------------------

struct ScanCase {
  const char *name;
  Bytes data;
  std::string fields;  // describe() of the record afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. It prints the row's name in place of a dump of the struct's bytes.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

// A record is 1C, the record number, the dataset, two length bytes with the high one first, then
// the data. In the first row 78 is dataset 120 and 00 05 announces five bytes. A CR gets an LF
// unless an LF follows it, and for a CR that ends the data the byte after the record decides:
// "A\r" before "\n" stays as it is, before "x" it becomes "A\r\n". The length is unsigned, so 80
// 00 means 32768 bytes. Strings with zero bytes carry an explicit length.
const ScanCase scan_cases[] = {
    {"single_caption", bytes({0x1C, 0x02, 0x78, 0x00, 0x05, 'H', 'e', 'l', 'l', 'o'}),
     "Caption=Hello"},
    {"last_headline_wins", cat({iim(105, "first"), iim(105, "second")}), "Headline=second"},
    {"lone_cr_gets_lf", iim(120, "A\rB"), "Caption=A\r\nB"},
    {"cr_lf_kept", iim(120, "A\r\nB"), "Caption=A\r\nB"},
    {"lone_lf_kept", iim(120, "A\nB"), "Caption=A\nB"},
    {"cr_ending_data_looks_at_next_byte", cat({iim(120, "A\r"), bytes("\n")}), "Caption=A\r"},
    {"cr_ending_data_before_other_byte", cat({iim(120, "A\r"), bytes("x")}), "Caption=A\r\n"},
    {"cr_as_last_byte_read_gets_lf", iim(120, "A\r"), "Caption=A\r\n"},
    {"zero_byte_kept", iim(90, std::string_view("U\0m", 3)), std::string("City=U\0m", 8)},
    {"length_zero_empties_text_and_adds_entry", cat({iim(90, "Ulm"), iim(90, ""), iim(25, "")}),
     "Keywords=[]"},
    {"record_one_and_unknown_dataset_ignored",
     cat({iim(90, "x", 1), iim(7, "y"), iim(0, "z"), iim(90, "Ulm", 3)}), ""},
    {"nested_record_taken_too", iim(120, str(cat({bytes("pre "), iim(90, "Ulm")}))),
     "Caption=pre " + str(iim(90, "Ulm")) + "|City=Ulm"},
    {"header_past_end_passed_over", bytes({0x1C, 0x02, 0x5A, 0x00}), ""},
    {"data_past_end_passed_over", cat({iim(105, "ok"), bytes({0x1C, 0x02, 0x5A, 0x00, 0x05, 'U'})}),
     "Headline=ok"},
    {"length_ffff_in_ten_bytes", bytes({0x1C, 0x02, 0x78, 0xFF, 0xFF, 1, 2, 3, 4, 5}), ""},
    {"garbage_around_records", cat({bytes("\x1C\x1C junk"), iim(95, "ZH"), bytes("\x1C\x02")}),
     "State=ZH"},
    {"high_bit_length_is_plain_count",
     cat({bytes({0x1C, 0x02, 0x78, 0x80, 0x00}), Bytes(0x8000, 'a')}),
     "Caption=" + std::string(0x8000, 'a')},
    {"envelope_before_application_record",
     cat({iim(90, "\x1B%G", 1), iim(0, std::string_view("\0\4", 2)), iim(80, "Anna")}),
     "ByLine=Anna"},
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, Fills) {
  TPicMetaData d;
  scan(GetParam().data, d);
  EXPECT_EQ(describe(d), GetParam().fields);
}

// The row's name becomes the end of the test's name, so names must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scanner, ScanTable, ::testing::ValuesIn(scan_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Scanner, NestedRecordFoundInsideOuterData) {
  // The outer record keeps its whole text even though a record starts inside.
  TPicMetaData d;
  const Bytes inner = bytes({0x1C, 0x02, 0x5A, 0x00, 0x03, 'U', 'l', 'm'});
  // The inner record is eight bytes long and is the whole data of the outer one. Scanning has to
  // go on right behind the outer header; jumping over the data just taken would lose City.
  scan(iim(120, str(inner)), d);
  EXPECT_EQ(d.City(), "Ulm");
  EXPECT_EQ(d.Caption(), str(inner));
}

struct ConversionCase {
  std::string text;
  // Empty means that the text is refused, which must stay distinct from a converted 0.
  std::optional<std::int32_t> value;
};

TEST(Scanner, UrgencyConversion) {
  // Leading spaces and one sign are accepted, trailing characters are not, and a zero byte ends
  // the number. A leading $ means hexadecimal without a sign; its 32 bits are taken as they are,
  // so $FFFFFFFF is -1. Leading zeros do not count towards the limit: $000000001 is 1, while
  // $123456789 needs more than 32 bits and is refused. Decimal values must fit a signed 32-bit
  // integer, with both ends included.
  const ConversionCase cases[] = {
      {"5", 5},
      {"   5", 5},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"$ff", 255},
      {"$FFFFFFFF", -1},
      {"$000000001", 1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {std::string("7\0junk", 6), 7},
      {"x", {}},
      {"5 ", {}},
      {"5\r", {}},
      {"5\n", {}},
      {"", {}},
      {" ", {}},
      {"+", {}},
      {"$", {}},
      {"-$5", {}},
      {"+$5", {}},
      {"$123456789", {}},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"\t5", {}},
      {"0x10", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(picmeta::detail::text_to_int(c.text), c.value) << c.text;
}

TEST(Scanner, UrgencyThatFailsKeepsPreviousValue) {
  TPicMetaData d;
  d.setPriority(7);
  // Three failing values in a row, with trailing blank and empty text among them, must each leave
  // the 7 in place.
  scan(cat({iim(10, "x"), iim(10, "5 "), iim(10, "")}), d);
  EXPECT_EQ(d.Priority(), 7);
  scan(iim(10, " 5"), d);
  EXPECT_EQ(d.Priority(), 5);
}

TEST(Scanner, DateCreatedConversion) {
  // Refusal is an empty optional because 0 is a valid result, the day the count starts from.
  // Earlier days are negative, down to -693593 for 1 January of year 1. For 29 February 2000, 4
  // January is 36529, so 1 January is 36526, and 59 days later gives 36585. The year 1900 is
  // divisible by 100 but not by 400, so it has no such day.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"20000104", jan_4_2000},
      {"2000010412", jan_4_2000},  // characters after the eighth do not matter
      {"18991230", 0},
      {"18991231", 1},
      {"00010101", -693593},
      {"99991231", 2958465},
      {"20000229", 36585},  // leap year
      {"19000229", {}},     // no leap year
      {"20001301", {}},
      {"20000001", {}},
      {"20000100", {}},
      {"20000431", {}},
      {"00000101", {}},
      {"2000-01-04", {}},
      {"2000010", {}},
      {"", {}},
      {"2000 104", {}},
  };
  for (const auto &[text, value] : cases) EXPECT_EQ(picmeta::detail::iim_date(text), value) << text;

  TPicMetaData d;
  // Starts from 1 and not 0, so that a date reset by a failed conversion would differ from one
  // left unchanged.
  d.setDateCreated(1);
  scan(cat({iim(55, "20001301"), iim(55, "")}), d);
  EXPECT_EQ(d.DateCreated(), 1);
}

TEST(Scanner, DatePartsRoundTrip) {
  for (const char *text : {"00010101", "18991230", "20000104", "20240229", "99991231"}) {
    const auto date = picmeta::detail::iim_date(text);
    // Stops here on failure because the optional is dereferenced next; the same holds for ymd
    // below.
    ASSERT_TRUE(date) << text;
    const auto ymd = picmeta::calendar_date(*date);
    ASSERT_TRUE(ymd) << text;
    char back[16];
    std::snprintf(back, sizeof back, "%04d%02u%02u", static_cast<int>(ymd->year()),
                  static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
    EXPECT_STREQ(back, text);
    // The ISO form written by hand says the same day.
    const std::string iso = picmeta::iso_date(*date);
    // Cuts the hyphens out again: the pieces of "2000-01-04" at 0, 5 and 8 join to "20000104".
    EXPECT_EQ(iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2), text);
    EXPECT_EQ(iso.size(), 10u);
    EXPECT_EQ(iso[4], '-');
    EXPECT_EQ(iso[7], '-');
  }
  // These are the days just before 1 January of year 1 and just after 31 December 9999.
  // calendar_date answers with an empty optional, iso_date with an empty string.
  EXPECT_FALSE(picmeta::calendar_date(-693594));
  EXPECT_FALSE(picmeta::calendar_date(2958466));
  EXPECT_EQ(picmeta::iso_date(2958466), "");
}

TEST(Scanner, HexToInt) {
  // This conversion has no way to report failure, so bad input still gives a number. "1G" yields
  // 16, which is 1 * 16 with the G counted as zero, and nine digits yield 0. Eight digits fill all
  // 32 bits, so 80000000 is the smallest negative value.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"", 0},
      {"0", 0},
      {"ff", 255},
      {"FF", 255},
      {"1G", 16},
      {"g", 0},
      {"123456789", 0},
      {"FFFFFFFF", -1},
      {"7FFFFFFF", INT32_MAX},
      {"80000000", INT32_MIN},
      {"00ff", 255},
  };
  for (const auto &[text, value] : cases) EXPECT_EQ(picmeta::HexToInt(text), value) << text;
  // The record length written as four hex digits reads back as 256*hi + lo.
  for (int hi = 0; hi < 256; ++hi)
    for (int lo = 0; lo < 256; ++lo) {
      // Four digits and the terminating zero. Four hex digits reach at most 65535, so the result
      // cannot turn negative.
      char digits[5];
      std::snprintf(digits, sizeof digits, "%02X%02X", hi, lo);
      ASSERT_EQ(picmeta::HexToInt(digits), hi * 256 + lo) << digits;
    }
}

TEST(Text, EightBitValuesBecomeUtf8) {
  // The choice is made for the whole text: if it is valid UTF-8 it stays, otherwise each byte is
  // converted as Windows-1252. The five bytes that have no character there become the control
  // codes of the same number, so 81 turns into U+0081, written C2 81.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},  // valid UTF-8 stays
      {"Z\xFCrich", "Z\xC3\xBCrich"},      // Windows-1252 ü
      {"\x80", "\xE2\x82\xAC"},            // euro sign
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                  // overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // surrogate is not UTF-8
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},  // above U+10FFFF
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {std::string("a\0\r\n", 4), std::string("a\0\r\n", 4)},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},  // camera emoji
      {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A"},      // cut short
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(picmeta::to_utf8(in), out) << in;
}

// is_utf8 (Qt's check) and utf8_sequence (the decoder the tool's escaping
// uses) must agree on what valid UTF-8 is, or a text would be shown one way
// and written another.  Every sequence of up to three bytes that starts a
// multi-byte form, and a spread of four-byte ones.
bool decoder_says(std::string_view s) {
  std::uint32_t cp;
  while (!s.empty()) {
    const std::size_t n = picmeta::utf8_sequence(s, cp);
    // Zero means that no valid sequence starts here. Returning at once also keeps the loop from
    // running forever, since removing zero bytes would never empty the text.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

TEST(Text, Utf8CheckAgreesWithTheDecoder) {
  std::string s(4, '\0');
  int differ = 0;
  for (unsigned a = 0x80; a < 0x100; ++a)
    for (unsigned b = 0; b < 0x100; ++b)
      for (unsigned c = 0; c < (a >= 0xE0 ? 0x100u : 1u); ++c) {
        s.assign({char(a), char(b), char(c)});
        if (a < 0xE0) s.resize(2);
        // The count goes up on each disagreement but only the first four are reported, so a broad
        // mismatch does not flood the log. The check of differ at the end still fails for all of
        // them.
        if (picmeta::is_utf8(s) != decoder_says(s) && ++differ < 5)
          ADD_FAILURE() << std::hex << a << " " << b << " " << c;
      }
  // Runs past F4, the last lead byte of valid UTF-8, to F7. The third and fourth bytes take the
  // two ends of the continuation range, 80 and BF, and their neighbours outside it, 7F and C0.
  for (unsigned a = 0xF0; a < 0xF8; ++a)
    for (unsigned b = 0x80; b < 0xC0; ++b)
      for (unsigned c : {0x7Fu, 0x80u, 0xBFu, 0xC0u})
        for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
          s.assign({char(a), char(b), char(c), char(d)});
          if (picmeta::is_utf8(s) != decoder_says(s) && ++differ < 5)
            ADD_FAILURE() << std::hex << a << " " << b;
        }
  EXPECT_EQ(differ, 0);
}

// The check takes ASCII sixteen bytes at a time: a sequence, valid or not,
// after an ASCII run of any length, across a block's end, and ASCII after it.
TEST(Text, Utf8CheckAfterAsciiRunsOfAnyLength) {
  const std::string tails[] = {
      "",         "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x93\xB7",    "\x80", "\xC3", "\xE2\x82",
      "\xC0\xAF", "\xED\xA0\x80", "\xFF",         std::string(1, '\x7F')};
  // Forty covers two whole blocks and part of a third. With a run of 15, the two bytes of C3 A9
  // fall on either side of the first block's end, at offsets 15 and 16.
  for (std::size_t run = 0; run <= 40; ++run)
    for (const std::string &tail : tails)
      for (const std::string after : {"", "x", "0123456789abcdefg"}) {
        const std::string s = std::string(run, 'a') + tail + after;
        EXPECT_EQ(picmeta::is_utf8(s), decoder_says(s))
            << run << " " << testing::PrintToString(tail);
      }
}

// --- ReadIPTC ---------------------------------------------------------------

TEST(SidecarName, CutAtFirstDot) {
  // The first dot of the file name counts, not the last, and dots in folder names are skipped.
  // "a.b.c.jpg" therefore gives "a.tag", and a name that starts with a dot, or has none, gives
  // plain ".tag".
  const std::pair<std::string, std::string> cases[] = {
      {"pic.jpg", "pic.tag"},
      {"/photos.2000/pic.jpg", "/photos.2000/pic.tag"},
      {"/home/john.smith/Pictures/pic.jpg", "/home/john.smith/Pictures/pic.tag"},
      {"../shared/samples/a.jpg", "../shared/samples/a.tag"},
      {"pic", ".tag"},
      {".hidden.jpg", ".tag"},
      {"a.b.c.jpg", "a.tag"},
      {"", ".tag"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(TPicMeta::SidecarName(in), out) << in;
}

class ReadIPTC : public ::testing::Test {
 protected:
  // A component whose extractor is a fake: it counts its calls and, when
  // `sidecar_content` is set, writes that as the sidecar file.
  void SetUp() override {
    image = dir / "photo.jpg";
    sidecar = dir / "photo.tag";
    write_file(image, jpeg({}));
    meta.setFilename(image);
    // A leftover value in the record lets the tests tell a read that found nothing from one that
    // never cleared the fields.
    meta.IPTCData()->setCity("stale");
  }

  // Hands over the whole set of seams, so a test that replaces open, read or close assigns those
  // first and calls this last. The extractor looks at sidecar_content when it runs, not when it is
  // installed.
  void use_fake_extractor(std::int32_t result) {
    seams.extract = [this, result](const char *name, std::int32_t size) {
      ++extract_calls;
      EXPECT_EQ(std::string(name), meta.Filename());
      // The size passed to the extractor includes the terminating zero, hence one more than the
      // length of the name.
      EXPECT_EQ(size, static_cast<std::int32_t>(meta.Filename().size() + 1));
      if (sidecar_content) write_file(sidecar, *sidecar_content);
      return result;
    };
    picmeta::detail::set_read_seams(meta, seams);
  }

  TempDir dir;
  std::string image, sidecar;
  TPicMeta meta;
  picmeta::detail::ReadSeams seams;
  int extract_calls = 0;
  // Unset means that the extractor writes no file at all; set but empty means that it creates a
  // file of no bytes. ReadIPTC has to cope with both.
  std::optional<std::string> sidecar_content;
};

TEST_F(ReadIPTC, RealExtractorReadsAndRemovesSidecar) {
  // No fake is installed in this test, so the IPTC data must sit where the real extractor looks
  // for it: resource 0404 inside an APP13 segment.
  write_file(image, jpeg({app13(resource(0x0404, cat({iim(90, "Ulm"), iim(25, "sky")})))}));
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "City=Ulm|Keywords=[sky]");
  EXPECT_FALSE(std::filesystem::exists(sidecar));

  // A second read of a file without IPTC empties what the first one filled.
  write_file(dir / "plain.jpg", jpeg({}));
  meta.setFilename(dir / "plain.jpg");
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "");
}

TEST_F(ReadIPTC, FolderNamesWithDotsDoNotMatter) {
  // Absolute and relative paths through folders named with a '.': the
  // sidecar sits beside the image, so the read works and nothing is left.
  std::filesystem::create_directories(dir / "john.smith/Pictures");
  const std::string path = dir / "john.smith/Pictures/pic.2024.jpg";
  write_file(path, jpeg({app13(resource(0x0404, iim(90, "Ulm")))}));
  meta.setFilename(path);
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "City=Ulm");
  EXPECT_FALSE(std::filesystem::exists(dir / "john.smith/Pictures/pic.tag"));
  // This would be the sidecar's name if the dot in the folder name were taken for the one in the
  // file name.
  EXPECT_FALSE(std::filesystem::exists(dir / "john.tag"));
}

TEST_F(ReadIPTC, NoFileMeansNoExtractorCall) {
  use_fake_extractor(0);
  std::filesystem::create_directory(dir / "folder.jpg");
  // The last name has a zero byte after the path of an existing image. Passed on as a C string it
  // would end there and open photo.jpg, so the full name must be found not to exist.
  for (std::string name : {std::string(), dir / "missing.jpg", dir / "folder.jpg",
                           image + std::string(1, '\0') + "x"}) {
    meta.setFilename(name);
    meta.IPTCData()->setCity("stale");
    meta.ReadIPTC();
    EXPECT_EQ(describe(*meta.IPTCData()), "") << name;
  }
  EXPECT_EQ(extract_calls, 0);
}

TEST_F(ReadIPTC, QuietWhenNothingToRead) {
  // The extractor fails, or succeeds but writes no sidecar file.
  for (std::int32_t result : {0, 1, int{PIXMARK_NO_IPTC}, -1}) {
    use_fake_extractor(result);
    meta.IPTCData()->setCity("stale");
    EXPECT_NO_THROW(meta.ReadIPTC()) << result;
    EXPECT_EQ(describe(*meta.IPTCData()), "") << result;
  }
  // One call for each result shows that the fields came out empty after asking the extractor, not
  // because the read stopped earlier.
  EXPECT_EQ(extract_calls, 4);
}

TEST_F(ReadIPTC, SidecarNotReadWhenExtractorFails) {
  sidecar_content = str(iim(90, "Ulm"));
  use_fake_extractor(PIXMARK_NO_IPTC);
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "");
  // A sidecar is removed after it has been read; when the extractor reports failure, the file is
  // left untouched.
  EXPECT_TRUE(std::filesystem::exists(sidecar));
}

TEST_F(ReadIPTC, EmptySidecarIsReadAndRemoved) {
  sidecar_content = "";
  use_fake_extractor(0);
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "");
  EXPECT_FALSE(std::filesystem::exists(sidecar));
}

TEST_F(ReadIPTC, OnlyFirst65536BytesOfSidecarAreScanned) {
  // A record that ends exactly at the limit is taken; one that crosses it,
  // and one beyond it, are not.
  const Bytes city = iim(90, "Ulm");
  // The city record takes 5 header bytes and 3 data bytes, so 65528 blanks in front make it end
  // exactly at byte 65536.
  std::string content(65536 - city.size(), ' ');
  content += str(city);
  content += str(iim(80, "beyond"));
  Bytes crossing = iim(105, "crossing");
  // Leaves room for four bytes of the record's header. The low length byte already lies past the
  // limit, so the record must be passed over.
  std::string content2(65536 - 4, ' ');
  content2 += str(crossing);
  for (const auto &[data, fields] :
       {std::pair{content, std::string("City=Ulm")}, std::pair{content2, std::string()}}) {
    sidecar_content = data;
    use_fake_extractor(0);
    meta.ReadIPTC();
    EXPECT_EQ(describe(*meta.IPTCData()), fields);
    EXPECT_FALSE(std::filesystem::exists(sidecar));
  }
}

TEST_F(ReadIPTC, SidecarFailuresRaiseIOErrorAndCloseTheFile) {
  struct Row {
    const char *name;
    bool fail_open, fail_read, fail_close;
    int errnum;
    const char *what;
  } rows[] = {
      {"open", true, false, false, EACCES, "cannot open sidecar file"},
      {"read", false, true, false, EIO, "cannot read sidecar file"},
      {"close", false, false, true, EIO, "cannot close sidecar file"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Opens count when they succeed, closes when they are attempted. The totals must match: none
    // for the failed open, one each for the failed read and the failed close.
    int opened = 0, closed = 0;
    sidecar_content = str(iim(90, "Ulm"));
    seams.open = [&](const char *path, int flags) {
      if (r.fail_open) return errno = r.errnum, -1;
      ++opened;
      // The file is opened for reading and writing but without O_CREAT, so a missing sidecar is
      // not created by the attempt to read it.
      EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
      EXPECT_EQ(flags & O_CREAT, 0);
      return ::open(path, flags);
    };
    // The return type is spelled out because -1 is an int and ::read returns a wider type, from
    // which a lambda cannot deduce one common type.
    seams.read = [&](int fd, void *buf, unsigned long n) -> long {
      if (r.fail_read) return errno = r.errnum, -1;
      return ::read(fd, buf, n);
    };
    seams.close = [&](int fd) {
      ++closed;
      ::close(fd);
      // The descriptor is really closed even when failure is simulated, so the test leaks none.
      // errno is set after that call, which could otherwise overwrite it.
      if (r.fail_close) return errno = r.errnum, -1;
      return 0;
    };
    use_fake_extractor(0);
    meta.IPTCData()->setCity("stale");
    try {
      meta.ReadIPTC();
      ADD_FAILURE() << "no exception";
    } catch (const picmeta::IOError &e) {
      EXPECT_EQ(e.code(), std::error_code(r.errnum, std::generic_category()));
      EXPECT_EQ(e.path(), sidecar);
      EXPECT_NE(std::string(e.what()).find(std::string(r.what) + ": " + sidecar), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(opened, closed);
    // Holds for the failed close as well, where the bytes had already been read: an error leaves
    // an empty record, never the old values or the new ones.
    EXPECT_EQ(describe(*meta.IPTCData()), "");
    EXPECT_TRUE(std::filesystem::exists(sidecar));  // left for the user to see
    // Frees the name so that the next row starts without a sidecar.
    std::filesystem::remove(sidecar);
  }
}

TEST_F(ReadIPTC, SidecarNameTakenRaisesAndKeepsTheFile) {
  write_file(image, jpeg({app13(resource(0x0404, iim(90, "Ulm")))}));
  write_file(sidecar, std::string("the user's notes"));
  try {
    meta.ReadIPTC();
    ADD_FAILURE() << "no exception";
  } catch (const picmeta::IOError &e) {
    // The name is taken before the extractor runs, so the error has to be "file exists", and the
    // user's file must keep its content.
    EXPECT_EQ(e.errnum(), EEXIST);
    EXPECT_EQ(e.path(), sidecar);
  }
  EXPECT_EQ(read_file(sidecar), "the user's notes");
  EXPECT_EQ(describe(*meta.IPTCData()), "");

  // Once the name is free again the file reads normally.
  std::filesystem::remove(sidecar);
  // The same component is used again, which shows that the exception left it fit for another read.
  meta.ReadIPTC();
  EXPECT_EQ(describe(*meta.IPTCData()), "City=Ulm");
}

TEST_F(ReadIPTC, SymlinkAtSidecarNameIsNeverFollowed) {
  write_file(dir / "target", std::string("keep"));
  std::filesystem::create_symlink(dir / "target", sidecar);
  // With sidecar_content unset this extractor reports success without writing, so the link is
  // still there when ReadIPTC comes to open the sidecar. It must raise an error and leave both the
  // link and its target in place.
  use_fake_extractor(0);  // even a careless extractor cannot make it read there
  EXPECT_THROW(meta.ReadIPTC(), picmeta::IOError);
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(sidecar));
}

}  // namespace
