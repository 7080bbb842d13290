// Writing the whole standard: paths and values checked, edits of every
// kind on the reference image and on a sample of each container, read
// back by picmeta, ExifTool and Exiv2, every other property as it was.
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include "iptc/edit.hpp"
#include "oracles.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/picmeta.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::WriteOptions;

namespace {

// A namespace-scope constant, so samples_dir() runs during static initialization and must not
// depend on anything set up in main. The tests copy this image before writing, because the sample
// itself must keep its bytes for the next run.
const fs::path reference =
    test_support::samples_dir() / "iptc-reference" / "IPTC-PhotometadataRef-Std2024.1.jpg";

// The reading's "iptc" object of a file.
nlohmann::json iptc_of(const std::string &path, const std::string &sidecar = {}) {
  MetadataReader reader;
  // The error object converts to true on failure. GoogleTest's ASSERT macros can't be used in a
  // function that returns a value, so a failed read throws, which fails the calling test instead
  // of letting it compare an empty reading.
  if (picmeta::ReadError e = sidecar.empty() ? reader.read_file(path.c_str())
                                             : reader.read_file(path.c_str(), sidecar.c_str()))
    throw std::runtime_error(e.message);
  return nlohmann::json::parse(picmeta::to_json(reader.iptc()));
}

std::string exiv2(const std::string &path) {
  // Only the output text is returned, so a failed run shows up as expected text not being found.
  // Callers check first that which("exiv2") isn't empty, since its result is the command to run.
  return testing_process::run({{oracles::which("exiv2"), "-pa", path}, {}, {}, {}, {}}).out;
}

TEST(IptcEditPaths, CheckedAgainstTheStandard) {
  struct Case {
    std::string path, value;
    std::string error;  // a part of the message, empty when accepted
  };
  // No file is involved: a row tests only what the path and value show by themselves. That is why
  // locationsShown[2].city passes here, whatever a file's list holds, while item 0 is refused at
  // once. Among the bad values, 1e999 is beyond the range of a double, and in C3 28 the first byte
  // announces a two-byte character that 28 can't continue. The z after \x01 isn't a hex digit, so
  // it ends the escape; a letter from a to f would become part of it.
  const std::vector<Case> cases = {
      {"altTextAccessibility", "A lake", ""},
      {"ALTTEXTACCESSIBILITY[de]", "Ein See", ""},
      {"altTextAccessibility[x-default]", "A lake", ""},
      {"locationsShown[2].city", "Paris", ""},
      {"locationsShown[+].city", "Paris", ""},
      {"imageRegion[1].regionBoundary.rbX", "0.5", ""},
      {"imageRegion[1].personInImageNames", "Ana", ""},  // a property inside a region
      {"personsShown", R"({"name":{"x-default":"Ana"}})", ""},
      {"personsShown", R"([{"name":{"x-default":"Ana"}},{"identifiers":["u"]}])", ""},
      {"dateCreated", "2024-03-22T10:11:12.5+02:00", ""},
      {"dateCreated", "2024", ""},
      {"maxAvailWidth", "4000", ""},
      {"nosuch", "x", "unknown property 'nosuch'"},
      {"locationsShown[1].town", "x",
       "a Location has no field 'town' (its fields: identifiers, name,"},
      {"locationsShown[0].city", "x", "counted from 1"},
      {"locationsShown.city", "x", "locationsShown is not a structure"},
      {"headline[de]", "x", "not a text in several languages"},
      {"altTextAccessibility[de_DE]", "x", "'de_DE' is not a language tag"},
      {"altTextAccessibility[de", "x", "'[' without ']'"},
      {"maxAvailWidth", "1.5", "must be a whole number"},
      {"maxAvailWidth", "wide", "not a number"},
      {"imageRating", "1e999", "not a number"},
      {"dateCreated", "2024-13-01", "must be a date"},
      {"dateCreated", "2024-03-22T25:00", "must be a date"},
      {"headline", "a\x01z", "control character"},
      {"headline", "\xC3\x28", "not valid UTF-8"},
      {"personsShown", "{bad", "not JSON"},
      {"personsShown", R"({"nom":"Ana"})", "has no field 'nom'"},
      {"personsShown", R"({"name":"Ana"})", "must be a text in languages"},
      {"altTextAccessibility", R"({"de":1})", "must be a text"},
      {"altTextAccessibility", R"({"e n":"x"})", "'e n' is not a language tag"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " = " + c.value);
    // A fresh Edit for each row, so a change accepted from one row can't affect how the next is
    // judged.
    Edit e;
    if (c.error.empty()) {
      EXPECT_NO_THROW(e.set_iptc(c.path, c.value));
      continue;
    }
    // ADD_FAILURE is reached only when set_iptc returns normally. It isn't fatal, so the remaining
    // rows still run. An exception of another type isn't caught here and ends the test as a
    // failure.
    try {
      e.set_iptc(c.path, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &x) {
      // A substring match: the table holds just the telling part of each message, and the full
      // text is printed on a mismatch.
      EXPECT_NE(std::string(x.what()).find(c.error), std::string::npos) << x.what();
    }
  }
  Edit e;
  EXPECT_THROW(e.add_iptc("headline", "x"), std::invalid_argument);  // not a list
  // [+] stands for an item yet to be appended, so a removal has nothing to point at.
  EXPECT_THROW(e.remove_iptc("keywords[+]"), std::invalid_argument);
  // Stricter than set_iptc, which takes ALTTEXTACCESSIBILITY in the table above: keys in a JSON
  // reading must match the id's case exactly.
  EXPECT_THROW(e.apply_iptc(R"({"Headline":"x"})"), std::invalid_argument);  // ids as written
  EXPECT_THROW(e.apply_iptc(R"({"modelAges":[1.5]})"), std::invalid_argument);
  EXPECT_THROW(e.apply_iptc(R"([1])"), std::invalid_argument);
  // Null is a valid value here and asks for the property's removal. The whole numbers 3 and 4 pass
  // where 1.5 was refused.
  EXPECT_NO_THROW(e.apply_iptc(R"({"headline":null,"modelAges":[3,4]})"));
}

TEST(IptcEditPaths, ChangesAppliedToAReading) {
  QJsonObject root = QJsonDocument::fromJson(R"({"keywords":["a","b"],
      "locationsShown":[{"city":"A"},{"city":"B"}],
      "altTextAccessibility":{"x-default":"x","de":"y"}})")
                         .object();
  using picmeta::detail::IptcOp;
  // root is captured by reference, so each call works on the result of the one before and the
  // order of the calls matters. Removals leave v at its default, a JSON null.
  const auto apply = [&](IptcOp op, const char *path, QJsonValue v = {}) {
    picmeta::detail::apply_change(root, op, picmeta::detail::parse_iptc_path(path), v);
  };
  // Removing the first location moves B into its place, so locationsShown[1] in the next call
  // means B. That is why the expected text has FR beside B.
  apply(IptcOp::remove, "locationsShown[1]");
  apply(IptcOp::set, "locationsShown[1].countryCode", "FR");
  apply(IptcOp::add, "keywords", "c");
  apply(IptcOp::remove, "altTextAccessibility[de]");
  // personsShown isn't in the object yet: [+] creates the list, its first item and the name inside
  // it.
  apply(IptcOp::set, "personsShown[+].name[x-default]", "Ana");
  // QJsonObject keeps its keys sorted, so the compact text has one fixed order and can be compared
  // as a string.
  EXPECT_EQ(QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString(),
            R"({"altTextAccessibility":{"x-default":"x"},"keywords":["a","b","c"],)"
            R"("locationsShown":[{"city":"B","countryCode":"FR"}],)"
            R"("personsShown":[{"name":{"x-default":"Ana"}}]})");
  apply(IptcOp::remove, "altTextAccessibility[x-default]");  // the last language: gone
  EXPECT_FALSE(root.contains("altTextAccessibility"));
  // One location is left by now, so item 3 is past the end. It is refused; the list isn't padded
  // with empty items to reach it.
  EXPECT_THROW(apply(IptcOp::set, "locationsShown[3].city", "C"), std::invalid_argument);
}

// The edits of the issue, at once, on the reference image (IIM and XMP):
// picmeta, ExifTool and Exiv2 read them; every other property is as it was.
TEST(IptcWrite, ReferenceImageReadsBackInAllThree) {
  test_support::TempDir dir;
  const std::string path = dir / "ref.jpg";
  fs::copy_file(reference, path);
  const nlohmann::json before = iptc_of(path);
  // Taken from the untouched sample and compared after the write, so warnings the image already
  // causes are accepted but a new or lost one fails.
  const auto warned = oracles::warnings(reference.string());

  Edit edit;
  edit.set_iptc("altTextAccessibility", "A lake at dawn");
  edit.set_iptc("altTextAccessibility[de]", "Ein See");
  // Paths count from 1 and JSON arrays from 0, so item 2 here is index 1 in the expected values
  // below.
  edit.set_iptc("locationsShown[2].city", "Paris");
  edit.add_iptc("personsShown", R"({"name":{"x-default":"Ana"}})");
  edit.remove_iptc("digitalSourceType");
  edit.remove_iptc("locationCreated[1]");
  // Setting a list property replaces the whole list with this one name, and the add then appends
  // the second. In the opposite order the set would discard Bob Stone.
  edit.set_iptc("creatorNames", "Ana Lopez");
  edit.add_iptc("creatorNames", "Bob Stone");
  edit.set_iptc("dateCreated", "2024-05-01T09:30:00+01:00");
  edit.set_iptc("sublocationName", "Altstadt");
  edit.set_iptc("imageRegion[1].regionBoundary.rbX", "0.5");
  MetadataWriter writer;
  ASSERT_FALSE(writer.write(path, edit)) << writer.write(path, edit).message;
  ASSERT_TRUE(writer.changed());

  const nlohmann::json after = iptc_of(path);
  // The expectation starts as the full earlier reading and takes on just the edits, so an
  // unintended change to any other property in the reading fails the comparison too.
  nlohmann::json want = before;
  want["altTextAccessibility"] = {{"x-default", "A lake at dawn"}, {"de", "Ein See"}};
  want["locationsShown"][1]["city"] = "Paris";
  want["personsShown"].push_back({{"name", {{"x-default", "Ana"}}}});
  want.erase("digitalSourceType");
  // The edit removed only item 1, yet the whole property is expected to go: a list left without
  // items isn't kept as an empty one.
  want.erase("locationCreated");
  want["creatorNames"] = {"Ana Lopez", "Bob Stone"};
  want["dateCreated"] = "2024-05-01T09:30:00+01:00";
  want["sublocationName"] = "Altstadt";
  want["imageRegion"][0]["regionBoundary"]["rbX"] = 0.5;
  EXPECT_EQ(after, want) << nlohmann::json::diff(want, after).dump();
  // IIM alone reads the same where it maps.
  MetadataReader iim(picmeta::ReadMode::iim);
  // Reading IIM alone keeps the XMP values from hiding an IIM value that the write failed to
  // update.
  ASSERT_FALSE(iim.read_file(path.c_str()));
  const auto from_iim = nlohmann::json::parse(picmeta::to_json(iim.iptc()));
  EXPECT_EQ(from_iim["creatorNames"], want["creatorNames"]);
  EXPECT_EQ(from_iim["dateCreated"], want["dateCreated"]);
  EXPECT_EQ(from_iim["sublocationName"], want["sublocationName"]);

  // GTEST_SKIP returns from the test, so it stands after the picmeta checks, which need no outside
  // tool.
  if (oracles::which("exiftool").empty()) GTEST_SKIP() << "no exiftool";
  const auto x = oracles::exiftool_json({"-struct", "-XMP:all", "-IPTC:all"}, path);
  EXPECT_EQ(x["XMP-iptcCore:AltTextAccessibility"], "A lake at dawn");
  EXPECT_EQ(x["XMP-iptcCore:AltTextAccessibility-de"], "Ein See");
  EXPECT_EQ(x["XMP-iptcExt:LocationShown"][1]["City"], "Paris");
  EXPECT_EQ(x["XMP-iptcExt:LocationShown"][1]["GPSAltitudeRef"], 0);  // another schema's field
  EXPECT_EQ(x["XMP-iptcExt:PersonInImageWDetails"].back()["PersonName"], "Ana");
  EXPECT_FALSE(x.contains("XMP-iptcExt:DigitalSourceType"));
  EXPECT_EQ(x["XMP-dc:Creator"], nlohmann::json({"Ana Lopez", "Bob Stone"}));
  EXPECT_EQ(x["IPTC:By-line"], nlohmann::json({"Ana Lopez", "Bob Stone"}));
  // IIM keeps date and time in separate datasets, so the one dateCreated value
  // 2024-05-01T09:30:00+01:00 must be split, and this one holds the time with its offset.
  EXPECT_EQ(x["IPTC:TimeCreated"], "09:30:00+01:00");
  EXPECT_EQ(x["IPTC:Sub-location"], "Altstadt");
  EXPECT_EQ(x["XMP-iptcExt:ImageRegion"][0]["RegionBoundary"]["RbX"], 0.5);
  EXPECT_EQ(oracles::warnings(path), warned);
  // A plain return, not a skip: without Exiv2 the test still counts as run on the strength of the
  // checks above.
  if (oracles::which("exiv2").empty()) return;
  const std::string e = exiv2(path);
  EXPECT_NE(e.find(R"(lang="x-default" A lake at dawn, lang="de" Ein See)"), std::string::npos);
  // The match includes Exiv2's column spacing and the value's length, 5 for Paris, so a change in
  // its print layout would fail here too.
  EXPECT_NE(e.find("Xmp.iptcExt.LocationShown[2]/Iptc4xmpExt:City XmpText     5  Paris"),
            std::string::npos);
  EXPECT_NE(e.find("Iptc.Application2.TimeCreated                Time       11  09:30:00+01:00"),
            std::string::npos);
}

// A reading applied back unedited changes nothing; a property given in the
// reading's form replaces the file's, null removes it.
TEST(IptcWrite, TheReadingAppliedBackIsUnchanged) {
  test_support::TempDir dir;
  const std::string path = dir / "ref.jpg";
  fs::copy_file(reference, path);
  const std::string bytes = test_support::read_file(path);
  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  Edit same;
  same.apply_iptc(picmeta::to_json(reader.iptc()));
  MetadataWriter writer;
  ASSERT_FALSE(writer.write(path, same));
  // Success and change are reported separately: the write returns no error, yet changed() is false
  // and the bytes are identical.
  EXPECT_FALSE(writer.changed());
  EXPECT_EQ(test_support::read_file(path), bytes);

  Edit edit;
  edit.apply_iptc(R"({"licensors":[{"licensorName":"ACME","licensorUrl":"https://a.example"}],
                      "modelAges":null,"maxAvailWidth":4000})");
  ASSERT_FALSE(writer.write(path, edit));
  const nlohmann::json after = iptc_of(path);
  EXPECT_EQ(
      after["licensors"],
      nlohmann::json::parse(R"([{"licensorName":"ACME","licensorUrl":"https://a.example"}])"));
  EXPECT_FALSE(after.contains("modelAges"));
  EXPECT_EQ(after["maxAvailWidth"], 4000);
}

// Refused at the file: nothing is written, the property is named.
TEST(IptcWrite, AnItemPastTheEndIsRefusedAndTheFileKept) {
  test_support::TempDir dir;
  const std::string path = dir / "ref.jpg";
  fs::copy_file(reference, path);
  const std::string bytes = test_support::read_file(path);
  Edit edit;
  // This call succeeds, since the path is well formed. How long the list is becomes known only
  // when the edit meets the file, so the refusal comes from write.
  edit.set_iptc("locationsShown[9].city", "Paris");
  MetadataWriter writer;
  const picmeta::WriteError e = writer.write(path, edit);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message.find("locationsShown[9].city: there is no item 9 (the list has 2"),
            std::string::npos)
      << e.message;
  EXPECT_EQ(test_support::read_file(path), bytes);
}

// One sample of each kind of container (and a raw file's sidecar): the
// edit reads back in picmeta and ExifTool, the other properties as they were.
TEST(IptcWrite, EveryContainer) {
  const std::vector<std::string> samples = {
      "exiftool/PNG.png",          "exiftool/BigTIFF.btf",
      "exiftool/Nikon.nef",        "exiftool/GIF.gif",
      "exiftool/JXL.jxl",          "exiftool/QuickTime.heic",
      "synthetic/webp_xmp.webp",   "synthetic/extended_xmp.jpg",
      "synthetic/jp2_iim_xmp.jp2", "synthetic/psd_digest_mismatch.psd",
      "synthetic/iim_in_exif.jpg"};
  const bool exiftool = !oracles::which("exiftool").empty();
  for (const std::string &sample : samples) {
    SCOPED_TRACE(sample);
    // A directory for each sample, so a sidecar written for one can't be picked up with another.
    test_support::TempDir dir;
    const std::string name = fs::path(sample).filename().string();
    const std::string path = dir / name;
    fs::copy_file(test_support::samples_dir() / "containers" / sample, path);
    const nlohmann::json before = iptc_of(path);
    Edit edit;
    edit.set_iptc("altTextAccessibility", "A lake at dawn");
    edit.set_iptc("altTextAccessibility[de]", "Ein See");
    edit.set_iptc("locationsShown[+].city", "Paris");
    // A single object given for a list property becomes a list of one, as the expected value below
    // shows.
    edit.set_iptc("licensors", R"({"licensorName":"ACME"})");
    edit.set_iptc("maxAvailWidth", "4000");
    MetadataWriter writer;
    const picmeta::WriteError e = writer.write(path, edit);
    // Fatal, so a failed write ends the whole loop and later samples aren't tried; the trace names
    // the one that failed.
    ASSERT_FALSE(e) << e.message;
    nlohmann::json want = before;
    want["altTextAccessibility"] = {{"x-default", "A lake at dawn"}, {"de", "Ein See"}};
    // Works whether or not the sample had locations: operator[] creates a missing key as null, and
    // push_back turns null into an array.
    want["locationsShown"].push_back({{"city", "Paris"}});
    want["licensors"] = nlohmann::json::parse(R"([{"licensorName":"ACME"}])");
    want["maxAvailWidth"] = 4000;
    // When the edit went to a sidecar, the reading must combine it with the image; the image alone
    // wouldn't show the changes. An empty string makes iptc_of read just the file.
    EXPECT_EQ(iptc_of(path, writer.to_sidecar() ? writer.written_path() : std::string()), want);
    if (!exiftool) continue;
    // written_path() is used, not path, so ExifTool looks at whichever file received the edit.
    const auto x = oracles::exiftool_json({"-struct", "-XMP:all"}, writer.written_path());
    EXPECT_EQ(x["XMP-iptcCore:AltTextAccessibility-de"], "Ein See");
    EXPECT_EQ(x["XMP-iptcExt:LocationShown"].back()["City"], "Paris");
    EXPECT_EQ(x["XMP-plus:Licensor"][0]["LicensorName"], "ACME");
    EXPECT_EQ(x["XMP-iptcExt:MaxAvailWidth"], 4000);
  }
}

// Files whose reading an edit of another property must not change: a date
// created with its time only in IIM (the XMP gains the day from the
// fields), and a stale digest (IIM's values read, XMP's once the digest is
// current).  Each is written with a new headline and reads as before but
// for it.
TEST(IptcWrite, AnEditLeavesTheRestOfTheReading) {
  const std::vector<std::string> samples = {"containers/exiv2/exiv2-bug922.png",
                                            "metadata-extractor/Issue 80.jpg",
                                            "exiv2/FurnaceCreekInn.jpg"};
  for (const std::string &sample : samples) {
    SCOPED_TRACE(sample);
    test_support::TempDir dir;
    const std::string path = dir / fs::path(sample).filename().string();
    fs::copy_file(test_support::samples_dir() / sample, path);
    // Read before the write, so it records how the sample's sources were resolved then. The final
    // comparison fails if writing the headline shifts which source wins for another property.
    nlohmann::json want = iptc_of(path);
    Edit edit;
    edit.set_iptc("headline", "A new headline");
    MetadataWriter writer;
    const picmeta::WriteError e = writer.write(path, edit);
    ASSERT_FALSE(e) << e.message;
    want["headline"] = "A new headline";
    EXPECT_EQ(iptc_of(path), want);
  }
}

}  // namespace
