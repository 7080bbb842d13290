// The whole standard as CSV (written, read, made edits) and the checks of
// a file against the standard, on files built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jpeg_builder.hpp"
#include "picmeta/batch/csv.hpp"
#include "picmeta/check.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "test_support.hpp"

namespace {

using namespace picmeta;
using namespace picmeta::batch;
using namespace testing_jpeg;
using test_support::samples_dir;
using test_support::samples_required;

// Wraps the given properties in one rdf:Description and puts the packet in an APP1 segment (0xE1).
// Only the prefixes declared here (dc, photoshop, xmp, Iptc4xmpCore, Iptc4xmpExt, plus rdf and x)
// can be used in the properties; another one would be undeclared XML.
Bytes xmp_segment(std::string_view properties) {
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' "
      "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
      "xmlns:Iptc4xmpCore='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/' "
      "xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/'>" +
      std::string(properties) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // The length is given because the NUL belongs to the header: 28 characters of the URI plus the
  // NUL make 29. A string_view built from the literal alone would stop before the NUL.
  return segment(
      0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), bytes(packet)}));
}

// The values of a reading of `image` in the merged mode.
struct Read {
  // Callers pass on the address of reader.iptc(), so the Read must outlive every use of those
  // values.
  MetadataReader reader;
  // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used in
  // a constructor. After a failed read the test runs on and reports more failures. The checks are
  // set before the read, as findings_of needs them for check_reading.
  explicit Read(const Bytes &image, bool checks = false) {
    reader.set_checks(checks);
    EXPECT_FALSE(reader.read_memory(image));
  }
};

// One value for each shape a CSV column can take: plain text, a text in two languages, a list, a
// number, a list of structures and a single structure. The caption has a comma and quotes to force
// CSV quoting, the second keyword looks like a formula, and only the second location has a country
// code, so the two list entries fill different columns.
const Bytes rich_xmp = xmp_segment(
    "<photoshop:Headline>Harbour</photoshop:Headline>"
    "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>A, \"quoted\" caption</rdf:li>"
    "<rdf:li xml:lang='de'>Hafen</rdf:li></rdf:Alt></dc:description>"
    "<dc:subject><rdf:Bag><rdf:li>boat</rdf:li><rdf:li>=cmd|' /C calc'!A0</rdf:li>"
    "</rdf:Bag></dc:subject>"
    "<xmp:Rating>4</xmp:Rating>"
    "<Iptc4xmpExt:LocationShown><rdf:Bag>"
    "<rdf:li rdf:parseType='Resource'><Iptc4xmpExt:City>Oslo</Iptc4xmpExt:City></rdf:li>"
    "<rdf:li rdf:parseType='Resource'><Iptc4xmpExt:City>Bergen</Iptc4xmpExt:City>"
    "<Iptc4xmpExt:CountryCode>NO</Iptc4xmpExt:CountryCode></rdf:li>"
    "</rdf:Bag></Iptc4xmpExt:LocationShown>"
    "<Iptc4xmpCore:CreatorContactInfo rdf:parseType='Resource'>"
    "<Iptc4xmpCore:CiAdrCity>Tromsø</Iptc4xmpCore:CiAdrCity>"
    "</Iptc4xmpCore:CreatorContactInfo>");

// Builds a table from the rows and returns the whole output. A null row stands for a file that
// could not be read and becomes an error row. Files are named f1.jpg, f2.jpg and so on by
// position, null rows included. The memory default is 16 MiB; a tiny value makes the table spill
// its rows.
std::string table_of(const std::vector<const IptcValues *> &rows, bool spreadsheet,
                     std::size_t memory = std::size_t{16} << 20) {
  CsvTable table(spreadsheet, memory);
  std::string encoded;
  int n = 0;
  for (const IptcValues *v : rows) {
    // The buffer is shared by all rows, so it must be empty before each one is encoded.
    encoded.clear();
    if (v)
      encode_csv_row("f" + std::to_string(++n) + ".jpg", *v, encoded);
    else
      encode_csv_error("f" + std::to_string(++n) + ".jpg", "cannot open file", encoded);
    EXPECT_TRUE(table.add(encoded));
  }
  std::string out;
  // The output may come in several pieces, so each is appended.
  EXPECT_TRUE(table.finish([&](std::string_view s) {
    out += s;
    return true;
  }));
  return out;
}

TEST(Csv, FlattensTheStandardInItsOrderWithOneRowPerFile) {
  Read a(jpeg({rich_xmp}));
  Read b(jpeg({xmp_segment("<photoshop:City>Ulm</photoshop:City>")}));
  // The columns are those filled in by at least one file: there is no
  // locationsShown[1].countryCode, because only Bergen has a code. The file column comes first and
  // the error column last, 12 in all, so the Ulm row has 11 commas. The formula-like keyword stays
  // unguarded, since this is not the spreadsheet form.
  const std::string expected =
      "file,cityName,creatorContactInfo.city,description,description[de],headline,imageRating,"
      "keywords,locationsShown[1].city,locationsShown[2].city,locationsShown[2].countryCode,"
      "error\n"
      "f1.jpg,,Tromsø,\"A, \"\"quoted\"\" caption\",Hafen,Harbour,4,\"boat\n"
      "=cmd|' /C calc'!A0\",Oslo,Bergen,NO,\n"
      "f2.jpg,Ulm,,,,,,,,,,\n"
      "f3.jpg,,,,,,,,,,,cannot open file\n";
  EXPECT_EQ(table_of({&a.reader.iptc(), &b.reader.iptc(), nullptr}, false), expected);
  // Rows spilled to a temporary file read back the same.
  EXPECT_EQ(table_of({&a.reader.iptc(), &b.reader.iptc(), nullptr}, false, 10), expected);
  // For spreadsheet programs: a byte order mark, CR LF between rows (a
  // line break inside a cell stays as it is).
  const std::string sheet = table_of({&b.reader.iptc()}, true);
  // With a single good file the table shrinks to the one property it has, and no error column
  // appears because no row failed.
  EXPECT_EQ(sheet,
            "\xEF\xBB\xBF"
            "file,cityName\r\nf1.jpg,Ulm\r\n");
}

TEST(Csv, GuardsFormulasAndTakesTheGuardOffAgain) {
  // The guard must be reversible. A text that already starts with an apostrophe and a formula
  // character gets a second apostrophe ('=x becomes ''=x), or taking the guard off would turn it
  // into =x. An apostrophe before anything else, as in 'quoted', is neither guarded nor stripped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=1+1", "'=1+1"}, {"+49 30", "'+49 30"}, {"-x", "'-x"},    {"@SUM(A1)", "'@SUM(A1)"},
      {"'=x", "''=x"},   {"plain", "plain"},    {"it's", "it's"}, {"'quoted'", "'quoted'"},
  };
  for (const auto &[text, cell] : cases) {
    std::string out;
    put_csv_cell(text, true, out);
    EXPECT_EQ(out, cell) << text;
    EXPECT_EQ(csv_unguard(out), text) << text;
  }
  // Numbers are never guarded: -5 stays a number.
  std::string out;
  put_csv_cell("-5", false, out);
  EXPECT_EQ(out, "-5");
}

// Runs the parser over a text in memory. Returns the good rows, header included, and collects the
// text of each error in order.
std::vector<std::vector<std::string>> parse_all(std::string_view text,
                                                std::vector<std::string> *errors) {
  std::size_t at = 0;
  CsvParser parser([&](char *buffer, std::size_t size) {
    // Never copies past the end of the text; once all is consumed this gives 0, which tells the
    // parser that the input is over.
    const std::size_t n = std::min(size, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> cells;
  CsvError error;
  bool header = true;
  for (;;) {
    // A false return means either an error or the end of the input; an empty message marks the
    // end. After an error in one row, reading goes on with the next row unless the parser says it
    // cannot recover.
    if (!parser.next(cells, error)) {
      if (error.message.empty()) break;
      errors->push_back(error.text());
      if (!parser.recoverable()) break;
      continue;
    }
    // The first good row sets up the parser for the rest: its names appear in later errors
    // ("column headline") and its size is the most cells a row may have. Both must be set before
    // the next row is read.
    if (header) {
      parser.set_names(cells);
      parser.set_max_cells(cells.size());
      header = false;
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(Csv, ParsesWhatSpreadsheetsSaveAndNamesTheRowAndColumnOfWhatItCannot) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> errors;
  };
  // One byte over the limit, the shortest cell that must be refused.
  const std::string long_cell(csv_cell_limit + 1, 'x');
  // The second case covers several rules at once: the byte order mark is dropped, a doubled quote
  // becomes one, the CR LF inside a quoted cell is kept, the blank line gives no row, and b.jpg
  // stays a row of one cell, not padded to the header's two. Row numbers in errors count the
  // header as row 1. Where b.jpg follows a row with too many cells or an overlong cell, it must
  // still be read.
  const std::vector<Case> cases = {
      {"file,headline\na.jpg,x\n", {{"file", "headline"}, {"a.jpg", "x"}}, {}},
      {"\xEF\xBB\xBF"
       "file,headline\r\na.jpg,\"x,\"\"y\"\"\r\nz\"\r\n\r\nb.jpg\r\n",
       {{"file", "headline"}, {"a.jpg", "x,\"y\"\r\nz"}, {"b.jpg"}},
       {}},
      {"file,headline\na.jpg,x", {{"file", "headline"}, {"a.jpg", "x"}}, {}},
      {"file,headline\na.jpg,x,y\nb.jpg,z\n",
       {{"file", "headline"}, {"b.jpg", "z"}},
       {"row 2, column 3: more cells than the header has columns"}},
      {"file,headline\na.jpg,\"\xC3\x28\"\n",
       {{"file", "headline"}},
       {"row 2, column headline: not UTF-8"}},
      {"file,headline\na.jpg,\"x\"y\n",
       {{"file", "headline"}},
       {"row 2, column headline: text after a quoted cell's closing quote"}},
      {"file,headline\na.jpg,\"open\n",
       {{"file", "headline"}},
       {"row 2: a quoted cell is not closed before the end of the file"}},
      {"file,headline\na.jpg," + long_cell + "\nb.jpg,y\n",
       {{"file", "headline"}, {"b.jpg", "y"}},
       {"row 2, column headline: a cell longer than 1 MiB"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> errors;
    // The label is cut to 60 bytes because one case holds a cell of more than 1 MiB.
    EXPECT_EQ(parse_all(c.text, &errors), c.rows) << c.text.substr(0, 60);
    EXPECT_EQ(errors, c.errors) << c.text.substr(0, 60);
  }
}

TEST(Csv, RefusesColumnsByName) {
  // An empty message means the header is accepted. The first case includes the error column, which
  // is no property of the standard but is written by the export, so an exported table can be read
  // back.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"file", "headline", "description[de]", "locationsShown[2].city",
        "imageRegion[1].regionBoundary.rbX", "creatorContactInfo.city", "error"},
       ""},
      {{"headline"}, "row 1: no column \"file\": each row needs the path of its file"},
      {{"file", "headlin"}, "row 1, column headlin: not a column of the IPTC standard"},
      {{"file", "headline", "headline"}, "row 1, column headline: the column is there twice"},
      {{"file", "locationsShown.city"},
       "row 1, column locationsShown.city: not a column of the IPTC standard (a list of "
       "structures takes [n] then a field, a structure .field, a text in several languages "
       "[lang])"},
      {{"file", "headline[de]"},
       "row 1, column headline[de]: not a column of the IPTC standard (a list of structures "
       "takes [n] then a field, a structure .field, a text in several languages [lang])"},
      {{"file", "locationsShown[1].town"},
       "row 1, column locationsShown[1].town: not a column of the IPTC standard (a list of "
       "structures takes [n] then a field, a structure .field, a text in several languages "
       "[lang])"},
  };
  for (const auto &[header, message] : cases) {
    CsvColumns columns;
    CsvError error;
    // The result of parse must agree with the message: true exactly when none is expected.
    EXPECT_EQ(columns.parse(header, error), message.empty()) << header.back();
    EXPECT_EQ(error.message.empty() ? "" : error.text(), message);
  }
}

TEST(Csv, RowsBecomeEditsOfWhatTheyChange) {
  // Edits are worked out against these current values, so a cell equal to what the file has yields
  // no change.
  Read now(jpeg({rich_xmp}));
  const std::vector<std::string> header = {"file",
                                           "headline",
                                           "description",
                                           "description[de]",
                                           "keywords",
                                           "locationsShown[1].city",
                                           "imageRating",
                                           "creatorContactInfo.city",
                                           "locationsShown[2].countryCode"};
  CsvColumns columns;
  CsvError error;
  ASSERT_TRUE(columns.parse(header, error));
  // The expected JSON holds only changed properties, but each of them whole. Changing the city of
  // location 1 repeats Bergen with its code, and removing it leaves location 1 empty, so Bergen
  // becomes the only entry. Removing description[de] keeps the x-default text, and removing the
  // only contact field sets the structure to null. Cells missing at the end of a short row count
  // as empty. In the keywords cell, CR LF and LF both separate items and the blank item is
  // dropped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      // The row as exported: nothing to change; empty cells keep values.
      {{"a.jpg", "Harbour", "A, \"quoted\" caption", "Hafen", "boat\n=cmd|' /C calc'!A0", "Oslo",
        "4", "Tromsø", "NO"},
       "{}"},
      {{"a.jpg", "", "", "", "", "", "", "", ""}, "{}"},
      {{"a.jpg", "Quay"}, R"({"headline":"Quay"})"},
      {{"a.jpg", "<remove>"}, R"({"headline":null})"},
      {{"a.jpg", "", "", "<remove>"}, R"({"description":{"x-default":"A, \"quoted\" caption"}})"},
      // Only a cell's start is guarded: the items after it are as given.
      {{"a.jpg", "", "", "", "'=a\r\nb\n\n'=c"}, R"({"keywords":["=a","b","'=c"]})"},
      {{"a.jpg", "", "", "", "", "Trondheim"},
       R"({"locationsShown":[{"city":"Trondheim"},{"city":"Bergen","countryCode":"NO"}]})"},
      {{"a.jpg", "", "", "", "", "<remove>"},
       R"({"locationsShown":[{"city":"Bergen","countryCode":"NO"}]})"},
      {{"a.jpg", "", "", "", "", "", "2.5"}, R"({"imageRating":2.5})"},
      {{"a.jpg", "", "", "", "", "", "", "<remove>"}, R"({"creatorContactInfo":null})"},
  };
  for (const auto &[row, expected] : cases) {
    std::string json;
    // The row number is passed in by the caller and is used for the messages; here 2 is the first
    // row below the header.
    ASSERT_TRUE(csv_edit(columns, row, 2, now.reader.iptc(), json, error)) << error.text();
    EXPECT_EQ(json, expected);
  }
  // Cells not of their column's type: the row and column named.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"a.jpg", "", "", "", "", "", "five"}, "row 7, column imageRating: not a number: \"five\""},
  };
  for (const auto &[row, message] : bad) {
    std::string json;
    EXPECT_FALSE(csv_edit(columns, row, 7, now.reader.iptc(), json, error));
    EXPECT_EQ(error.text(), message);
  }
  CsvColumns typed;
  ASSERT_TRUE(typed.parse({"file", "dateCreated", "maxAvailWidth", "webstatementRights"}, error));
  for (const auto &[row, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"a", "2024-13-01"},
            "row 3, column dateCreated: not a date-time (YYYY-MM-DDThh:mm:ss+hh:mm, or a part): "
            "\"2024-13-01\""},
           {{"a", "", "12.5"}, "row 3, column maxAvailWidth: not a whole number: \"12.5\""},
           {{"a", "", "", "www.example.com"},
            "row 3, column webstatementRights: not a URI (such as https://...): "
            "\"www.example.com\""},
       }) {
    std::string json;
    EXPECT_FALSE(csv_edit(typed, row, 3, now.reader.iptc(), json, error));
    EXPECT_EQ(error.text(), message);
  }
}

// The kinds of the findings, with their properties.
std::vector<std::string> findings_of(const Bytes &image) {
  // The reading has to be made with the checks on, for check_reading to work from.
  Read r(image, true);
  std::vector<CheckFinding> found;
  check_reading(r.reader, found);
  std::vector<std::string> out;
  for (const CheckFinding &f : found) {
    // Each finding becomes one string, such as "differs headline iim=Old xmp=New", or just
    // "digest" when it has no property and no values. The message is left out, so its wording is
    // not tested here.
    std::string s = check_kind_name(f.kind);
    if (!f.property.empty()) s += " " + f.property;
    for (const auto &[source, value] : f.values) s += " " + source + "=" + value;
    out.push_back(s);
  }
  return out;
}

TEST(Check, FindsEachDefectInAFileMadeToHaveIt) {
  // Dataset 1:90 with the escape sequence ESC % G, which declares the IIM text to be UTF-8.
  const Bytes utf8 = iim(90, "\x1b%G", 1);
  struct Case {
    const char *what;
    Bytes image;
    std::vector<std::string> findings;
  };
  // The plain "digest" finding appears in every case that has an IIM block (resource 0x0404), as
  // none of them adds a digest resource. The length cases sit on both sides of 32 bytes: dataset
  // 2:80 with 32 letters agrees with an XMP creator of 40 that starts the same, while 33 letters
  // in 2:90 are too long. A byte that is not UTF-8 is still reported as readable text, \xfc as ü.
  const std::vector<Case> cases = {
      {"clean: IIM and XMP agree, the digest none in a container without one",
       jpeg({xmp_segment("<photoshop:Headline>Same</photoshop:Headline>")}),
       {}},
      {"IIM and XMP differ; no digest",
       jpeg({app13(resource(0x0404, cat({utf8, iim(105, "Old")}))),
             xmp_segment("<photoshop:Headline>New</photoshop:Headline>")}),
       {"differs headline iim=Old xmp=New", "digest"}},
      {"a long XMP caption cut in IIM agrees",
       jpeg({app13(resource(0x0404, cat({utf8, iim(80, std::string(32, 'a'))}))),
             xmp_segment("<dc:creator><rdf:Seq><rdf:li>" + std::string(40, 'a') +
                         "</rdf:li></rdf:Seq></dc:creator>")}),
       {"digest"}},
      {"an IIM value past its dataset's length",
       jpeg({app13(resource(0x0404, cat({utf8, iim(90, std::string(33, 'c'))})))}),
       {"digest", "iim_length 2:90 (cityName) value=" + std::string(33, 'c')}},
      {"IIM not UTF-8 without 1:90",
       jpeg({app13(resource(0x0404, iim(90, "Z\xfcrich")))}),
       {"digest", "iim_charset 2:90 (cityName) value=Zürich"}},
      {"IIM not UTF-8 though 1:90 says so",
       jpeg({app13(resource(0x0404, cat({utf8, iim(90, "Z\xfcrich")})))}),
       {"digest", "iim_charset 2:90 (cityName) value=Zürich"}},
      {"values of the wrong type, languages without x-default, an unknown field",
       jpeg({xmp_segment(
           "<xmp:Rating>five</xmp:Rating>"
           "<Iptc4xmpExt:MaxAvailWidth>12.5</Iptc4xmpExt:MaxAvailWidth>"
           "<photoshop:DateCreated>2024-02-30</photoshop:DateCreated>"
           "<Iptc4xmpExt:DigitalSourceType>camera</Iptc4xmpExt:DigitalSourceType>"
           "<dc:title><rdf:Alt><rdf:li xml:lang='de'>Titel</rdf:li></rdf:Alt></dc:title>"
           "<Iptc4xmpCore:CreatorContactInfo rdf:parseType='Resource'>"
           "<Iptc4xmpCore:CiAdrTown>Ulm</Iptc4xmpCore:CiAdrTown>"
           "</Iptc4xmpCore:CreatorContactInfo>")}),
       {"type dateCreated value=2024-02-30", "type digitalSourceType value=camera",
        "type imageRating value=five", "type maxAvailWidth value=12.5", "no_x_default title",
        "unknown_field creatorContactInfo.CiAdrTown"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> found = findings_of(c.image);
    std::vector<std::string> expected = c.findings;
    // Both sides are sorted, so the order in which the checks report is not part of the test.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.what;
  }
}

// The samples whose digest ExifTool calls "not current" (exiftool -j
// -Warning over every JPEG, PSD, TIFF and PNG of the samples): the check
// says the digest is stale in exactly these.
TEST(Check, TheStaleDigestsOfTheSamplesAreExifToolsOnes) {
  // Without the samples the test is skipped, unless they are required, in which case it fails.
  // Both macros return from the test.
  const std::filesystem::path dir = samples_dir();
  if (!std::filesystem::is_directory(dir)) {
    if (samples_required()) FAIL() << "no samples at " << dir;
    GTEST_SKIP() << "no samples at " << dir;
  }
  const std::set<std::string> exiftool = {
      "containers/synthetic/digest_after_other_block.jpg",
      "containers/synthetic/digest_mismatch.jpg",
      "containers/synthetic/digest_short.jpg",
      "containers/synthetic/psd_digest_mismatch.psd",
      "exifr/RangeError_Invalid_typed_array_length.jpg",
      "exiftool/ExifTool.jpg",
      "exiftool/IPTC.jpg",
      "exiv2/FurnaceCreekInn.jpg",
      "exiv2/exiv2-bug937.jpg",
      "exiv2/iptc-psAPP13-noIPTC-psAPP13-wIPTC.jpg",
      "exiv2/iptc-psAPP13-wIPTC-psAPP13-noIPTC.jpg",
      "exiv2/iptc-psAPP13-wIPTC1-psAPP13-wIPTC2.jpg",
      "exiv2/iptc-psAPP13-wIPTCbeg.jpg",
      "exiv2/iptc-psAPP13-wIPTCempty-psAPP13-wIPTC.jpg",
      "exiv2/iptc-psAPP13-wIPTCempty.jpg",
      "exiv2/iptc-psAPP13-wIPTCend.jpg",
      "exiv2/iptc-psAPP13-wIPTCmid.jpg",
      "exiv2/iptc-psAPP13-wIPTCmid1-wIPTCempty-wIPTCmid2.jpg",
      "metadata-extractor/Issue 80.jpg",
  };
  // A set, so the order in which the directories are walked does not matter and a file counts
  // once. Paths are relative to the samples directory, to match the list above.
  std::set<std::string> stale;
  MetadataReader reader;
  reader.set_checks(true);
  std::vector<CheckFinding> found;
  std::size_t files = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".psd" && ext != ".tif" && ext != ".tiff" &&
        ext != ".png")
      continue;
    // A file that cannot be read is passed over, not counted as a failure; the count below covers
    // only files that were read.
    if (reader.read_file(e.path().c_str())) continue;
    ++files;
    // The vector is shared by all files, so findings of the file before must not be left to count
    // under this path.
    found.clear();
    check_reading(reader, found);
    // The kind alone is not enough: a missing digest is reported as the same kind, and only the
    // message tells a stale one apart. A change to that wording would empty the set and fail the
    // test.
    for (const CheckFinding &f : found)
      if (f.kind == CheckKind::digest && f.message.find("not current") != std::string::npos)
        stale.insert(std::filesystem::relative(e.path(), dir).string());
  }
  // The comparison should rest on a broad set of files, so more than 100 must have been read.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(stale, exiftool);
}

}  // namespace
