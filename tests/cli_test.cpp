// The picmeta command-line tool, run as a user runs it: a built binary,
// arguments, standard input, and what it prints and returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "container_builder.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/TPicMeta.hpp"
#include "picmeta/batch/csv.hpp"
#include "picmeta/batch/format.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/sidecars.hpp"
#include "picmeta/text.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_jpeg::app13;
using testing_jpeg::Bytes;
using testing_jpeg::cat;
using testing_jpeg::iim;
using testing_jpeg::jpeg;
using testing_jpeg::resource;
using testing_process::Finished;
using testing_process::Launch;

namespace {

const fs::path samples_dir = PICMETA_SAMPLES_DIR;

using test_support::TempDir;
using test_support::write_file;

Bytes with_iptc(const Bytes &records) { return jpeg({app13(resource(0x0404, records))}); }

// Runs picmeta in `cwd` with a fixed locale, outside CI's environment.
Finished picmeta_whole(std::vector<std::string> args, const fs::path &cwd, std::string input = {}) {
  Launch launch;
  launch.argv.push_back(PICMETA_CLI);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.input = std::move(input);
  launch.cwd = cwd;
  launch.env = {{"LC_ALL", "en_US.UTF-8"}};
  return testing_process::run(launch);
}

// The end of the JSON value that starts at `at` (an object or array).
std::size_t json_value_end(const std::string &s, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// The output without what reading the whole IPTC standard adds to it (the
// "iptc" and "warnings" members of a JSON line, the "IPTC Photo Metadata:"
// block of the text), which iptc_cli tests below check on their own: the
// tests of the nineteen fields see the output they always saw.
std::string without_iptc(std::string out) {
  for (const char *member : {",\"iptc\":", ",\"warnings\":"})
    for (std::size_t at; (at = out.find(member)) != std::string::npos;)
      out.erase(at, json_value_end(out, at + std::strlen(member)) - at);
  for (std::size_t at; (at = out.find("IPTC Photo Metadata:\n")) != std::string::npos;) {
    if (at != 0 && out[at - 1] != '\n') break;
    std::size_t end = out.find('\n', at) + 1;
    while (end < out.size() && out.compare(end, 2, "  ") == 0) end = out.find('\n', end) + 1;
    out.erase(at, end - at);
  }
  return out;
}

Finished picmeta(std::vector<std::string> args, const fs::path &cwd, std::string input = {}) {
  Finished f = picmeta_whole(std::move(args), cwd, std::move(input));
  f.out = without_iptc(std::move(f.out));
  return f;
}

Finished picmeta_read(std::vector<std::string> args, const fs::path &cwd) {
  Launch launch;
  launch.argv.push_back(PICMETA_READ);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = cwd;
  launch.env = {{"LC_ALL", "en_US.UTF-8"}};
  return testing_process::run(launch);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Values that would drive a terminal if printed raw: an escape sequence
// that sets the window title, a right-to-left override that makes
// "ab<RLO>gpj.exe" show as "abexe.jpg", a 0 byte that would cut the value.
Bytes hostile_values() {
  return with_iptc(
      cat({iim(25, "\x1B]0;pwned\x07"), iim(120, "ab\xE2\x80\xAEgpj.exe"),
           iim(90, std::string_view("U\0lm", 4)), iim(95, "\xE2\x81\xA6x\xE2\x80\x8F")}));
}

const std::string hostile_text =
    "Caption: ab\\u202Egpj.exe\nCity: U\\x00lm\nState: \\u2066x\\u200F\n\nKeywords:\n"
    "  \\x1B]0;pwned\\x07\n";

// The files that the table's command lines read; each proves one thing.
class Fixture {
 public:
  Fixture() {
    const fs::path &d = dir_.path();
    const Bytes city = with_iptc(iim(90, "Ulm"));
    write_file(d / "photo.jpg",
               test_support::read_bytes(PICMETA_DATA_DIR "/sample.jpg"));  // every field
    write_file(d / "city.jpg", city);
    write_file(d / "sky.jpg", with_iptc(cat({iim(25, "sky"), iim(25, "sea")})));
    write_file(d / "plain.JPEG", jpeg({}));                         // a JPEG without IPTC
    write_file(d / "notjpeg.jpg", testing_jpeg::bytes("hello\n"));  // no JPEG at all
    write_file(d / "album/A.JPG", city);  // upper case sorts first, in byte order
    write_file(d / "album/a.jpeg", with_iptc(iim(90, "a")));
    write_file(d / "album/b.jpg", jpeg({}));
    write_file(d / "album/c.txt", city);  // not an image name: skipped in folders
    write_file(d / "album/jpg", city);    // no extension at all
    write_file(d / "album/sub/d.jpg", with_iptc(iim(90, "d")));
    fs::create_directories(d / "album/empty");
    write_file(d / "nest/inner/x.jpg", city);  // only a subfolder holds images
    write_file(d / "with space.jpg", city);
    write_file(d / "new\nline.jpg", city);
    write_file(d / "latin1-\xE9.jpg", city);  // a name that is not UTF-8
    write_file(d / "-dash.jpg", city);
    write_file(d / "hostile.jpg", hostile_values());
    // Nested records that would make 430 MB of keywords.
    write_file(d / "dense.jpg", testing_jpeg::jpeg_with_resources(
                                    resource(0x0404, testing_jpeg::dense_nested_records(65520))));
    // Other containers, picked in folders by their extension in any case.
    using namespace testing_containers;
    const Bytes ulm = iim(90, "Ulm"), germany = iim(101, "Germany");
    const Bytes tif =
        tiff({{33723, 7, ulm.size(), ulm},
              {34377, 7, resource(0x0404, germany).size(), resource(0x0404, germany)}});
    write_file(d / "shelf/a.TIF", tif);
    write_file(d / "shelf/b.png",
               png({ztxt_chunk("Raw profile type iptc", raw_profile("iptc", iim(90, "Bonn")))}));
    // Texts that inflate past the limit of a stream, 64 MB in all, then a
    // good one, which the file's budget passes over.
    {
      const Bytes past_limit = ztxt_chunk("Raw profile type iptc", Bytes((8u << 20) + 1, '0'));
      Bytes texts;
      for (int i = 0; i < 24; ++i) texts = cat({texts, past_limit});
      write_file(d / "budget.png",
                 png({texts, ztxt_chunk("Raw profile type iptc", raw_profile("iptc", ulm))}));
    }
    write_file(d / "shelf/c.HEIC", cat({heif_ftyp(), box("mdat", Bytes(16, 0))}));
    write_file(d / "shelf/d.txt", tif);  // not an image name
    write_file(d / "shelf/e.jpe", city);
    write_file(d / "image.dat", tif);  // named on the command line: read by content
    // IIM only in the EXIF segment.
    const Bytes exif_iim = cat({iim(90, "Ulm"), iim(25, "k1")});
    write_file(
        d / "exif.jpg",
        jpeg({testing_jpeg::segment(0xE1, cat({testing_jpeg::bytes(std::string_view("Exif\0\0", 6)),
                                               tiff({{33723, 7, exif_iim.size(), exif_iim}})}))}));
    // IIM and an XMP packet that disagree on the city; the same with a
    // stored digest that is not the IIM's.
    const Bytes both_iim = cat({iim(90, "Ulm"), iim(25, "k1")});
    const Bytes xmp = testing_jpeg::segment(
        0xE1, cat({testing_jpeg::bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)),
                   testing_jpeg::bytes(
                       "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                       "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
                       "photoshop:City='Bonn' photoshop:Headline='h'/></rdf:RDF></x:xmpmeta>")}));
    write_file(d / "both.jpg", jpeg({xmp, app13(resource(0x0404, both_iim))}));
    write_file(
        d / "stale.jpg",
        jpeg({xmp, app13(cat({resource(0x0404, both_iim), resource(0x0425, Bytes(16, 0))}))}));
    ::mkfifo((d / "fifo.jpg").c_str(), 0600);  // must be refused, not waited on
    fs::create_symlink("nowhere.jpg", d / "dangling.jpg");
  }
  const fs::path &dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

const std::string photo_text =
    "======== photo.jpg\n"
    "Caption: Mist over the lake just before sunrise.\\r\\nSecond line of the caption.\n"
    "Headline: Calm morning on the lake\n"
    "Caption writer: picmeta\n"
    "By-line: Anna Muster\n"
    "By-line title: Photographer\n"
    "Credit: picmeta project\n"
    "Object name: Lake at dawn\n"
    "Date created: 2024-05-21\n"
    "City: Zürich\n"
    "State: ZH\n"
    "Country: Switzerland\n"
    "Priority: 3\n"
    "Copyright notice: (c) 2024 picmeta project, free to use\n"
    "Category: NAT\n"
    "Supplemental categories:\n"
    "  Landscape\n"
    "Keywords:\n"
    "  lake\n"
    "  dawn\n"
    "  Zürich\n";

const std::string photo_json =
    R"({"file":"photo.jpg","container":"jpeg","fields":{"Caption":"Mist over the lake just before sunrise.\r\nSecond line of the caption.",)"
    R"("Headline":"Calm morning on the lake","CaptionWriter":"picmeta","ByLine":"Anna Muster",)"
    R"("ByLineTitle":"Photographer","Credit":"picmeta project","ObjectName":"Lake at dawn",)"
    R"("DateCreated":"2024-05-21","City":"Zürich","State":"ZH","Country":"Switzerland","Priority":3,)"
    R"("CopyrightNotice":"(c) 2024 picmeta project, free to use","Category":"NAT",)"
    R"("SupplementalCategorys":["Landscape"],"Keywords":["lake","dawn","Zürich"]}})"
    "\n";

const std::string usage_hint = "Try 'picmeta --help' for more information.\n";

// The default output of files that carry no XMP: the --iim lines, each
// followed by sources that name IIM when it gave fields.  (Error lines stay
// as they are.)
std::string with_sources(const std::string &iim_lines) {
  std::string out;
  std::istringstream in(iim_lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("fields":)") != std::string::npos) {
      const bool iim = line.find(R"("fields":{})") == std::string::npos;
      line.insert(line.size() - 1, std::string(R"(,"sources":{"iim":)") + (iim ? "true" : "false") +
                                       R"(,"xmp":false,"digest":"none"})");
    }
    out += line + '\n';
  }
  return out;
}

struct CliCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;  // standard input
  int status;
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly
};

const std::string shelf_json =
    R"({"file":"shelf/a.TIF","container":"tiff","fields":{"City":"Ulm"},)"
    R"("fields_elsewhere":{"IFD0/34377/8BIM-0404":{"Country":"Germany"}}})"
    "\n"
    R"({"file":"shelf/b.png","container":"png","fields":{"City":"Bonn"}})"
    "\n"
    R"({"file":"shelf/c.HEIC","container":"heif","fields":{}})"
    "\n"
    R"({"file":"shelf/e.jpe","container":"jpeg","fields":{"City":"Ulm"}})"
    "\n";

const std::vector<CliCase> cli_cases = {
    {"TextListsEveryFieldUnderItsLabel", {"photo.jpg"}, "", 0, photo_text, ""},
    {"FolderGivesTheFilesOfEveryImageFormat", {"--json", "--iim", "shelf"}, "", 0, shelf_json, ""},
    {"DefaultOutputAddsTheSources", {"--json", "shelf"}, "", 0, with_sources(shelf_json), ""},
    // IIM and XMP disagree: without a stored digest XMP wins where it has
    // the field, IIM gives the rest.
    {"DefaultOutputIsTheReconciledRead",
     {"--json", "both.jpg"},
     "",
     0,
     R"({"file":"both.jpg","container":"jpeg","fields":{"Headline":"h","City":"Bonn",)"
     R"("Keywords":["k1"]},"sources":{"iim":true,"xmp":true,"digest":"none"}})"
     "\n",
     ""},
    // A digest that is not that of the IIM: the IIM was edited after the
    // XMP, so IIM alone counts.
    {"StaleDigestGivesIimAlone",
     {"--json", "stale.jpg"},
     "",
     0,
     R"({"file":"stale.jpg","container":"jpeg","fields":{"City":"Ulm","Keywords":["k1"]},)"
     R"("sources":{"iim":true,"xmp":true,"digest":"mismatch"}})"
     "\n",
     ""},
    {"IimAloneAsBeforeXmp",
     {"--json", "--iim", "both.jpg"},
     "",
     0,
     R"({"file":"both.jpg","container":"jpeg","fields":{"City":"Ulm","Keywords":["k1"]}})"
     "\n",
     ""},
    {"XmpAlone",
     {"--json", "--xmp", "both.jpg"},
     "",
     0,
     R"({"file":"both.jpg","container":"jpeg","fields":{"Headline":"h","City":"Bonn"}})"
     "\n",
     ""},
    {"TextOfTheReconciledRead",
     {"both.jpg"},
     "",
     0,
     "======== both.jpg\nHeadline: h\nCity: Bonn\nKeywords:\n  k1\n",
     ""},
    {"TextOfXmpAlone",
     {"--xmp", "city.jpg"},
     "",
     0,
     "======== city.jpg\nno IPTC information found in this file\n",
     ""},
    {"IimAndXmpExcludeEachOther",
     {"--iim", "--xmp", "city.jpg"},
     "",
     2,
     "",
     "picmeta: options '--iim' and '--xmp' exclude each other\n" + usage_hint},
    {"TextShowsEachOtherPlaceUnderItsHeading",
     {"--iim", "shelf/a.TIF"},
     "",
     0,
     "======== shelf/a.TIF\nCity: Ulm\nIIM in IFD0/34377/8BIM-0404:\n  Country: Germany\n",
     ""},
    // "No IPTC information found" would deny the fields found elsewhere.
    {"TextOfIimFoundOnlyElsewhere",
     {"exif.jpg"},
     "",
     0,
     "======== exif.jpg\nIIM in APP1-Exif/IFD0/33723:\n  City: Ulm\n  Keywords:\n    k1\n",
     ""},
    {"FileNamedIsReadByContentWhateverItsName",
     {"--json", "--iim", "image.dat"},
     "",
     0,
     R"({"file":"image.dat","container":"tiff","fields":{"City":"Ulm"},)"
     R"("fields_elsewhere":{"IFD0/34377/8BIM-0404":{"Country":"Germany"}}})"
     "\n",
     ""},
    {"TextOfOneField", {"city.jpg"}, "", 0, "======== city.jpg\nCity: Ulm\n", ""},
    {"TextOfAFileWithoutIptcIsTheNotice",
     {"plain.JPEG"},
     "",
     0,
     "======== plain.JPEG\nno IPTC information found in this file\n",
     ""},
    {"JsonOfAFileOfNoKnownContainer",
     {"--json", "notjpeg.jpg"},
     "",
     0,
     with_sources(R"({"file":"notjpeg.jpg","container":"other","fields":{}})"
                  "\n"),
     ""},
    {"FileThatIsNoJpegReadsAsEmptyNotAsError",
     {"notjpeg.jpg"},
     "",
     0,
     "======== notjpeg.jpg\nno IPTC information found in this file\n",
     ""},
    {"TextListUnderHeading", {"sky.jpg"}, "", 0, "======== sky.jpg\nKeywords:\n  sky\n  sea\n", ""},
    {"JsonOfEveryField", {"--json", "photo.jpg"}, "", 0, with_sources(photo_json), ""},
    {"JsonOfAFileWithoutIptcHasEmptyFields",
     {"--json", "plain.JPEG"},
     "",
     0,
     with_sources(R"({"file":"plain.JPEG","container":"jpeg","fields":{}})"
                  "\n"),
     ""},
    {"JsonKeepsListOrder",
     {"--json", "sky.jpg"},
     "",
     0,
     with_sources(R"({"file":"sky.jpg","container":"jpeg","fields":{"Keywords":["sky","sea"]}})"
                  "\n"),
     ""},
    {"FilesInTheOrderGiven",
     {"--json", "sky.jpg", "city.jpg"},
     "",
     0,
     with_sources(R"({"file":"sky.jpg","container":"jpeg","fields":{"Keywords":["sky","sea"]}})"
                  "\n"
                  R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"MissingFileIsNamedAndTheBatchGoesOn",
     {"--json", "missing.jpg", "city.jpg"},
     "",
     1,
     with_sources(R"({"file":"missing.jpg","error":"cannot open file: No such file or directory"})"
                  "\n"
                  R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     "picmeta: missing.jpg: cannot open file: No such file or directory\n"},
    {"MissingFileInTextPrintsOnlyTheError",
     {"missing.jpg", "city.jpg"},
     "",
     1,
     "======== city.jpg\nCity: Ulm\n",
     "picmeta: missing.jpg: cannot open file: No such file or directory\n"},
    {"FifoIsRefusedWithoutWaiting",
     {"fifo.jpg"},
     "",
     1,
     "",
     "picmeta: fifo.jpg: cannot open file: not a regular file\n"},
    {"DanglingLinkIsAnError",
     {"dangling.jpg"},
     "",
     1,
     "",
     "picmeta: dangling.jpg: cannot open file: No such file or directory\n"},
    {"FolderGivesItsJpegFilesSortedWithoutSubfolders",
     {"--json", "album"},
     "",
     0,
     with_sources(R"({"file":"album/A.JPG","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"
                  R"({"file":"album/a.jpeg","container":"jpeg","fields":{"City":"a"}})"
                  "\n"
                  R"({"file":"album/b.jpg","container":"jpeg","fields":{}})"
                  "\n"),
     ""},
    {"RecursiveWalksSubfoldersInNameOrder",
     {"-r", "--json", "album/"},
     "",
     0,
     with_sources(R"({"file":"album/A.JPG","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"
                  R"({"file":"album/a.jpeg","container":"jpeg","fields":{"City":"a"}})"
                  "\n"
                  R"({"file":"album/b.jpg","container":"jpeg","fields":{}})"
                  "\n"
                  R"({"file":"album/sub/d.jpg","container":"jpeg","fields":{"City":"d"}})"
                  "\n"),
     ""},
    {"PathsFromStandardInput",
     {"--json", "-"},
     "city.jpg\n\nsky.jpg\n",
     0,
     with_sources(R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"
                  R"({"file":"sky.jpg","container":"jpeg","fields":{"Keywords":["sky","sea"]}})"
                  "\n"),
     ""},
    {"StandardInputTakesItsPlaceAmongThePaths",
     {"--json", "sky.jpg", "-", "plain.JPEG"},
     "city.jpg",
     0,
     with_sources(R"({"file":"sky.jpg","container":"jpeg","fields":{"Keywords":["sky","sea"]}})"
                  "\n"
                  R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"
                  R"({"file":"plain.JPEG","container":"jpeg","fields":{}})"
                  "\n"),
     ""},
    {"FolderFromStandardInputIsWalked",
     {"--json", "-"},
     "album/sub\n",
     0,
     with_sources(R"({"file":"album/sub/d.jpg","container":"jpeg","fields":{"City":"d"}})"
                  "\n"),
     ""},
    {"NulSeparatedInputCarriesLineBreaksInNames",
     {"--json", "-0", "-"},
     "new\nline.jpg\0with space.jpg\0"s,
     0,
     with_sources(R"({"file":"new\nline.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"
                  R"({"file":"with space.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"NameThatIsNotUtf8HasItsBytesInBase64",
     {"--json", "latin1-\xE9.jpg"},
     "",
     0,
     with_sources(
         R"({"file":"latin1-�.jpg","file_bytes":"bGF0aW4xLekuanBn","container":"jpeg","fields":{"City":"Ulm"}})"
         "\n"),
     ""},
    {"OddNamesStayOneLineInText",
     {"new\nline.jpg", "latin1-\xE9.jpg"},
     "",
     0,
     "======== new\\nline.jpg\nCity: Ulm\n======== latin1-\\xE9.jpg\nCity: Ulm\n",
     ""},
    {"ErrorMessageShowsOddNamesEscaped",
     {"no\nsuch.jpg"},
     "",
     1,
     "",
     "picmeta: no\\nsuch.jpg: cannot open file: No such file or directory\n"},
    {"PathWithANulByteFromInputIsAnError",
     {"--json", "-"},
     "a\0b.jpg\ncity.jpg\n"s,
     1,
     with_sources(R"({"file":"a\u0000b.jpg","error":"invalid path: it holds a NUL byte"})"
                  "\n"
                  R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     "picmeta: a\\x00b.jpg: invalid path: it holds a NUL byte\n"},
    {"ControlAndBidiCharactersAreEscapedInText",
     {"hostile.jpg"},
     "",
     0,
     "======== hostile.jpg\n"
     "Caption: ab\\u202Egpj.exe\nCity: U\\x00lm\nState: \\u2066x\\u200F\nKeywords:\n"
     "  \\x1B]0;pwned\\x07\n",
     ""},
    {"NestedRecordsPastTheLimitAreAnErrorAndTheBatchGoesOn",
     {"--json", "dense.jpg", "city.jpg"},
     "",
     1,
     with_sources(
         R"({"file":"dense.jpg","error":"IPTC data too large: its keywords and categories exceed 1 MiB"})"
         "\n"
         R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
         "\n"),
     "picmeta: dense.jpg: IPTC data too large: its keywords and categories exceed 1 MiB\n"},
    {"FileThatReachedTheInflateBudgetSaysSoAndTheBatchGoesOn",
     {"--json", "budget.png", "city.jpg"},
     "",
     0,
     R"({"file":"budget.png","container":"png","fields":{},)"
     R"("sources":{"iim":false,"xmp":false,"digest":"none"},"limits":["inflate"]})"
     "\n" +
         with_sources(R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                      "\n"),
     ""},
    {"InflateBudgetInEveryMode",
     {"--json", "--iim", "budget.png"},
     "",
     0,
     R"({"file":"budget.png","container":"png","fields":{},"limits":["inflate"]})"
     "\n",
     ""},
    {"NestedRecordsPastTheLimitInText",
     {"dense.jpg"},
     "",
     1,
     "",
     "picmeta: dense.jpg: IPTC data too large: its keywords and categories exceed 1 MiB\n"},
    {"LineLongerThanAnyPathIsAnErrorAndTheListGoesOn",
     {"--json", "-"},
     std::string(5000, 'a') + "\ncity.jpg\n",
     1,
     with_sources(
         R"({"file":")" + std::string(64, 'a') +
         R"(...","error":"path too long: more than 4095 bytes, skipped to the next separator"})"
         "\n"
         R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
         "\n"),
     "picmeta: " + std::string(64, 'a') +
         "...: path too long: more than 4095 bytes, skipped to the next separator\n"},
    {"OptionsMayFollowPaths",
     {"city.jpg", "--json"},
     "",
     0,
     with_sources(R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"DoubleDashEndsOptions",
     {"--json", "--", "-dash.jpg"},
     "",
     0,
     with_sources(R"({"file":"-dash.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"ThreadsAsAttachedValue",
     {"-j3", "--json", "city.jpg"},
     "",
     0,
     with_sources(R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"ThreadsAsLongOption",
     {"--threads=1", "--progress=never", "city.jpg"},
     "",
     0,
     "======== city.jpg\nCity: Ulm\n",
     ""},
    {"LongOptionPrefix",
     {"--js", "city.jpg"},
     "",
     0,
     with_sources(R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
                  "\n"),
     ""},
    {"VersionPrintsTheVersion", {"--version"}, "", 0, "picmeta " PICMETA_VERSION "\n", ""},
    {"NoPathIsAUsageError", {}, "", 2, "", "picmeta: no PATH given\n" + usage_hint},
    // find ... | picmeta --json: the paths piped in are read only with "-".
    {"NoPathWithPathsPipedInSaysToGiveDash",
     {"--json"},
     "city.jpg\n",
     2,
     "",
     "picmeta: no PATH given\npicmeta: to read the paths on standard input, give - as a PATH: "
     "... | picmeta [OPTION]... -\n" +
         usage_hint},
    // --progress takes a value only after "=": a word of its values next
    // to it, with no such file, was meant as the value.
    {"ProgressValueApartIsNamed",
     {"--progress", "never", "city.jpg"},
     "",
     2,
     "",
     "picmeta: 'never' after '--progress' would be read as a file, and there is none (did you "
     "mean '--progress=never'?)\n" +
         usage_hint},
    {"UnknownShortOption",
     {"-x", "city.jpg"},
     "",
     2,
     "",
     "picmeta: invalid option '-x'\n" + usage_hint},
    {"UnknownLongOption",
     {"--colour", "city.jpg"},
     "",
     2,
     "",
     "picmeta: unrecognized option '--colour'\n" + usage_hint},
    {"ThreadsWithoutValue",
     {"city.jpg", "-j"},
     "",
     2,
     "",
     "picmeta: option '-j' needs a value\n" + usage_hint},
    {"ThreadsNotANumber",
     {"-j", "many", "city.jpg"},
     "",
     2,
     "",
     "picmeta: invalid thread count 'many' (a number from 0 to 1024)\n" + usage_hint},
    {"ThreadsNegative",
     {"--threads=-1", "city.jpg"},
     "",
     2,
     "",
     "picmeta: invalid thread count '-1' (a number from 0 to 1024)\n" + usage_hint},
    {"ProgressBadValue",
     {"--progress=sometimes", "city.jpg"},
     "",
     2,
     "",
     "picmeta: invalid value 'sometimes' for --progress (auto, always or never)\n" + usage_hint},
    {"FlagWithValue",
     {"--json=yes", "city.jpg"},
     "",
     2,
     "",
     "picmeta: option '--json' takes no value\n" + usage_hint},
    // ExifTool's habit of one dash: -json would be -j with the value "son".
    {"LongOptionWithOneDashIsNamed",
     {"-json", "city.jpg"},
     "",
     2,
     "",
     "picmeta: unknown option '-json' (did you mean '--json'?)\n" + usage_hint},
    {"LongOptionWithOneDashAndValue",
     {"city.jpg", "-threads=2"},
     "",
     2,
     "",
     "picmeta: unknown option '-threads=2' (did you mean '--threads=2'?)\n" + usage_hint},
    {"ShortOptionsTogetherStayShortOptions",
     {"-rj1", "--json", "--iim", "album/sub"},
     "",
     0,
     R"({"file":"album/sub/d.jpg","container":"jpeg","fields":{"City":"d"}})"
     "\n",
     ""},
    {"ProgressAloneTakesNoPath",
     {"--progress", "--json", "--iim", "city.jpg"},
     "",
     0,
     R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
     "\n",
     ""},
    {"PathListWithCrLf",
     {"--json", "--iim", "-"},
     "city.jpg\r\nsky.jpg\r\n\r\n",
     0,
     R"({"file":"city.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
     "\n"
     R"({"file":"sky.jpg","container":"jpeg","fields":{"Keywords":["sky","sea"]}})"
     "\n",
     ""},
    {"FolderWithoutImagesIsReported",
     {"album/empty", "city.jpg"},
     "",
     1,
     "======== city.jpg\nCity: Ulm\n",
     "picmeta: album/empty: no image files in this folder\n"},
    {"FolderWithOnlySubfoldersHintsAtRecursion",
     {"--json", "--iim", "nest"},
     "",
     1,
     R"x({"file":"nest","error":"no image files in this folder (it has 1 subfolder: -r reads them)"})x"
     "\n",
     "picmeta: nest: no image files in this folder (it has 1 subfolder: -r reads them)\n"},
    {"RecursionReadsWhatTheHintNamed",
     {"-r", "--json", "--iim", "nest"},
     "",
     0,
     R"({"file":"nest/inner/x.jpg","container":"jpeg","fields":{"City":"Ulm"}})"
     "\n",
     ""},
    {"CsvHasAColumnPerPropertyOfTheBatch",
     {"--csv", "city.jpg", "sky.jpg", "plain.JPEG"},
     "",
     0,
     "file,cityName,keywords\ncity.jpg,Ulm,\nsky.jpg,,\"sky\nsea\"\nplain.JPEG,,\n",
     ""},
    {"CsvForSpreadsheetsWithErrors",
     {"--csv=spreadsheet", "city.jpg", "missing.jpg"},
     "",
     1,
     "\xEF\xBB\xBF"
     "file,cityName,error\r\ncity.jpg,Ulm,\r\n"
     "missing.jpg,,cannot open file: No such file or directory\r\n",
     "picmeta: missing.jpg: cannot open file: No such file or directory\n"},
    {"CsvAndJsonExcludeEachOther",
     {"--csv", "--json", "city.jpg"},
     "",
     2,
     "",
     "picmeta: options '--json' and '--csv' exclude each other\n"
     "Try 'picmeta --help' for more information.\n"},
    {"CsvAppliedAsEdits",
     {"--csv", "--apply", "-", "--dry-run"},
     "\xEF\xBB\xBF"
     "keywords,file,cityName\r\n,city.jpg,Bonn\r\n\"a\nb\",sky.jpg,\r\n"
     "\"sky\nsea\",sky.jpg,<remove>\r\n",
     0,
     "city.jpg: would be written\n  IIM City: \"Ulm\" -> \"Bonn\"\n"
     "  XMP cityName: \"Ulm\" -> \"Bonn\"\n"
     "sky.jpg: would be written\n  IIM Keywords: [\"sky\",\"sea\"] -> [\"a\",\"b\"]\n"
     "  XMP keywords: [\"sky\",\"sea\"] -> [\"a\",\"b\"]\nsky.jpg: unchanged\n",
     ""},
    {"CsvAppliedRefusesWhatItCannotUse",
     {"--csv", "--apply", "-", "--dry-run"},
     "file,imageRating\ncity.jpg,five\nnone.jpg,3\ncity.jpg,4,5\ncity.jpg,4\n",
     1,
     "city.jpg: would be written\n  XMP City: null -> \"Ulm\"\n  XMP imageRating: null -> 4\n",
     "picmeta: -: city.jpg: row 2, column imageRating: not a number: \"five\"\n"
     "picmeta: -: row 3: none.jpg: cannot open file: No such file or directory\n"
     "picmeta: -: row 4, column 3: more cells than the header has columns\n"},
    {"CsvAppliedRefusesAnUnknownColumn",
     {"--csv", "--apply", "-", "--dry-run"},
     "file,town\ncity.jpg,Ulm\n",
     1,
     "",
     "picmeta: -: row 1, column town: not a column of the IPTC standard\n"},
    {"CheckSaysWhatItFindsWithItsExitStatus",
     {"--check", "city.jpg", "plain.JPEG"},
     "",
     3,
     "city.jpg: 1 finding\n  digest: no IPTC digest: readers cannot tell whether the IIM or the "
     "XMP is current\nplain.JPEG: clean\n",
     ""},
    {"CheckAsJson",
     {"--check", "--json", "plain.JPEG", "missing.jpg"},
     "",
     1,
     R"({"file":"plain.JPEG","container":"jpeg","findings":[]})"
     "\n"
     R"({"file":"missing.jpg","error":"cannot open file: No such file or directory"})"
     "\n",
     "picmeta: missing.jpg: cannot open file: No such file or directory\n"},
    {"CheckComparesTheSources",
     {"--check", "--iim", "city.jpg"},
     "",
     2,
     "",
     "picmeta: --check compares IIM, XMP and EXIF: not with --iim or --xmp\n"
     "Try 'picmeta --help' for more information.\n"},
    {"TreeWithoutImagesIsReported",
     {"-r", "album/empty"},
     "",
     1,
     "",
     "picmeta: album/empty: no image files in this folder or its subfolders\n"},
};

class Cli : public testing::TestWithParam<CliCase> {
 protected:
  static void SetUpTestSuite() { fixture_ = new Fixture; }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static Fixture *fixture_;
};
Fixture *Cli::fixture_ = nullptr;

TEST_P(Cli, Runs) {
  const CliCase &c = GetParam();
  // One thread and several must print the same.
  for (const char *threads : {"-j1", "-j4"}) {
    std::vector<std::string> args = c.args;
    if (c.status != 2 && c.args != std::vector<std::string>{"--version"})
      args.insert(args.begin(), threads);
    const Finished f = picmeta(args, fixture_->dir(), c.input);
    EXPECT_EQ(f.status, c.status) << threads;
    EXPECT_EQ(f.out, c.out) << threads;
    EXPECT_EQ(f.err, c.err) << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(cli_cases),
                         [](const testing::TestParamInfo<CliCase> &row) { return row.param.name; });

// picmeta-read prints what the component reads, escaped as the tool does.
TEST(PicmetaRead, EscapesWhatCouldDriveTheTerminal) {
  TempDir dir;
  write_file(dir.path() / "hostile.jpg", hostile_values());
  const Finished f = picmeta_read({"hostile.jpg"}, dir.path());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, hostile_text);
}

// A name that cannot be read is an error naming the file, not an empty
// listing; the options a user tries first work.
TEST(PicmetaRead, SaysWhatItCouldNotRead) {
  TempDir dir;
  write_file(dir.path() / "good.jpg", hostile_values());
  fs::create_directory(dir.path() / "folder");
  write_file(dir.path() / "-dash.jpg", jpeg({}));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  } cases[] = {
      {{"missing.jpg"}, 1, "", "picmeta-read: missing.jpg: cannot open file: No such file"},
      {{"folder"}, 1, "", "picmeta-read: folder: is a folder"},
      {{"missing.jpg", "good.jpg"}, 1, "good.jpg\n", "missing.jpg: cannot open file"},
      {{"--", "-dash.jpg"}, 0, "no IPTC information found", ""},
      {{"-dash.jpg"}, 2, "", "unknown option '-dash.jpg'"},
      {{"--version"}, 0, "picmeta-read " PICMETA_VERSION "\n", ""},
      {{"-V"}, 0, "picmeta-read " PICMETA_VERSION "\n", ""},
      {{"--help"}, 0, "--version", ""},
      {{}, 2, "", "usage: picmeta-read"},
  };
  for (const Case &c : cases) {
    const Finished f = picmeta_read(c.args, dir.path());
    const std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(f.status, c.status) << name << f.err;
    EXPECT_NE(f.out.find(c.out_has), std::string::npos) << name << f.out;
    EXPECT_NE(f.err.find(c.err_has), std::string::npos) << name << f.err;
    if (c.err_has.empty()) {
      EXPECT_EQ(f.err, "") << name;
    }
  }
}

TEST(CliHelp, ListsEveryOptionWithAnExample) {
  TempDir dir;
  const Finished f = picmeta({"--help"}, dir.path());
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "");
  for (const char *option :
       {"-r, --recursive", "--json", "--csv[=FORM]", "--check", "--iim", "--xmp", "sources",
        "-j, --threads=N", "-0, --null", "--progress[=WHEN]", "-h, --help", "-V, --version",
        "Exit status", "file_bytes", "base64"})
    EXPECT_NE(f.out.find(option), std::string::npos) << option;
  // Every option comes with a command line that uses it.
  for (const char *example :
       {"picmeta -r ", "picmeta --json ", "picmeta -j 8", "picmeta -0 -",
        "picmeta --progress=never", "picmeta --set ", "picmeta --add ", "picmeta --remove ",
        "picmeta --apply -", "picmeta --dry-run ", "picmeta --csv ", "picmeta --check ",
        "picmeta --in-place ", "picmeta --keep-time "})
    EXPECT_NE(f.out.find(example), std::string::npos) << example;
  // The walk takes every raw format that the sidecar pairing knows.
  for (const char *raw : {".dng", ".nef", ".nrw", ".cr2", ".cr3", ".arw", ".srf", ".sr2", ".orf",
                          ".rw2", ".raf", ".pef", ".srw"}) {
    const std::string word = std::string(" ") + raw;
    EXPECT_TRUE(f.out.find(word + " ") != std::string::npos ||
                f.out.find(word + "\n") != std::string::npos)
        << raw;
    EXPECT_TRUE(picmeta::is_image_name(std::string("a") + raw)) << raw;
  }
  EXPECT_EQ(picmeta({"-h"}, dir.path()).out, f.out);
}

// An XMP sidecar file whose only field is the city.
std::string sidecar_with_city(const std::string &city) {
  return "<?xml version=\"1.0\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" photoshop:City=\"" +
         city + "\"/></rdf:RDF></x:xmpmeta>\n";
}

// Raw workflows: the walk pairs images with sidecars from its listing, a
// named image finds its own, and the sidecar's fields win; --iim reads none.
TEST(CliSidecars, PairedInWalksAndForNamedImages) {
  TempDir dir;
  const fs::path d = dir.path() / "raw";
  const auto city = [](const char *c) { return with_iptc(iim(90, c)); };
  write_file(d / "a.NEF", city("Ulm"));
  write_file(d / "a.xmp", sidecar_with_city("Lightroom"));  // NAME.xmp of a raw file
  write_file(d / "b.jpg", city("Ulm"));
  write_file(d / "b.jpg.XMP", sidecar_with_city("darktable"));  // NAME.EXT.xmp, any case
  write_file(d / "c.CR2", city("Ulm"));
  write_file(d / "c.jpg", city("Ulm"));
  write_file(d / "c.xmp", sidecar_with_city("raw only"));  // RAW+JPEG: the raw file's
  write_file(d / "d.jpg", city("Ulm"));
  fs::create_directory(d / "d.jpg.xmp");                    // a folder is no sidecar
  write_file(d / "lone.xmp", sidecar_with_city("Orphan"));  // read as itself
  write_file(d / "e.jpg", city("Ulm"));
  write_file(d / "e.xmp", "not XML at all");  // refused: the image reads alone
  const auto line = [](const std::string &file, const char *container, const std::string &value,
                       const std::string &sidecar = "") {
    return R"({"file":"raw/)" + file + R"(","container":")" + container + "\"" +
           (sidecar.empty() ? "" : R"(,"sidecar":"raw/)" + sidecar + "\"") +
           (value.empty() ? R"(,"fields":{}})" : R"(,"fields":{"City":")" + value + "\"}}") + "\n";
  };
  const std::string walked = line("a.NEF", "jpeg", "Lightroom", "a.xmp") +
                             line("b.jpg", "jpeg", "darktable", "b.jpg.XMP") +
                             line("c.CR2", "jpeg", "raw only", "c.xmp") +
                             line("c.jpg", "jpeg", "Ulm") + line("d.jpg", "jpeg", "Ulm") +
                             line("e.jpg", "jpeg", "Ulm") + line("lone.xmp", "xmp", "Orphan");
  const auto without_sources = [](const Finished &f) {
    std::string out;
    for (std::string l : lines_of(f.out)) {
      const std::size_t at = l.find(R"(,"sources")");
      if (at != std::string::npos) l = l.substr(0, at) + "}";
      out += l + "\n";
    }
    return out;
  };
  const Finished merged = picmeta({"--json", "-j1", "raw"}, dir.path());
  EXPECT_EQ(without_sources(merged), walked);
  // sources say that a sidecar gave fields; a file without one keeps its line.
  const std::vector<std::string> merged_lines = lines_of(merged.out);
  ASSERT_EQ(merged_lines.size(), 7u);
  EXPECT_TRUE(merged_lines[0].ends_with(
      R"("sources":{"iim":true,"xmp":false,"digest":"none","sidecar":true}})"))
      << merged_lines[0];
  EXPECT_TRUE(merged_lines[3].ends_with(R"("sources":{"iim":true,"xmp":false,"digest":"none"}})"))
      << merged_lines[3];
  EXPECT_EQ(picmeta({"--json", "--xmp", "-j3", "raw"}, dir.path()).out,
            line("a.NEF", "jpeg", "Lightroom", "a.xmp") +
                line("b.jpg", "jpeg", "darktable", "b.jpg.XMP") +
                line("c.CR2", "jpeg", "raw only", "c.xmp") + line("c.jpg", "jpeg", "") +
                line("d.jpg", "jpeg", "") + line("e.jpg", "jpeg", "") +
                line("lone.xmp", "xmp", "Orphan"));
  // --iim lists the same files (a sidecar of an image is no file of its
  // own), and neither reads nor names the sidecars.
  EXPECT_EQ(picmeta({"--json", "--iim", "raw"}, dir.path()).out,
            line("a.NEF", "jpeg", "Ulm") + line("b.jpg", "jpeg", "Ulm") +
                line("c.CR2", "jpeg", "Ulm") + line("c.jpg", "jpeg", "Ulm") +
                line("d.jpg", "jpeg", "Ulm") + line("e.jpg", "jpeg", "Ulm") +
                line("lone.xmp", "xmp", ""));
  EXPECT_EQ(picmeta({"--iim", "raw/a.NEF"}, dir.path()).out, "======== raw/a.NEF\nCity: Ulm\n");
  // Named on the command line (and in a path list): the same pairing.
  EXPECT_EQ(picmeta({"--json", "--xmp", "raw/a.NEF", "raw/c.jpg", "raw/lone.xmp"}, dir.path()).out,
            line("a.NEF", "jpeg", "Lightroom", "a.xmp") + line("c.jpg", "jpeg", "") +
                line("lone.xmp", "xmp", "Orphan"));
  EXPECT_EQ(picmeta({"--json", "--xmp", "-"}, dir.path(), "raw/b.jpg\n").out,
            line("b.jpg", "jpeg", "darktable", "b.jpg.XMP"));
  // --no-sidecars: every .xmp file is a file of its own.
  const Finished off = picmeta({"--json", "--xmp", "--no-sidecars", "raw"}, dir.path());
  EXPECT_EQ(lines_of(off.out).size(), 11u) << off.out;
  EXPECT_EQ(off.out.find("\"sidecar\""), std::string::npos);
  // Text names the sidecar under the file's line.
  EXPECT_EQ(picmeta({"--xmp", "raw/a.NEF"}, dir.path()).out,
            "======== raw/a.NEF\nSidecar: raw/a.xmp\nCity: Lightroom\n");
}

// Files whose fields name their position: any reordering shows.
TEST(CliOrder, OutputOrderIsInputOrderForAnyThreadCount) {
  TempDir dir;
  std::string expected, list;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.jpg", i);
    // Every 7th file is big in IPTC, so reads take uneven times.
    std::string city = std::to_string(i);
    if (i % 7 == 0) city += std::string(20000, 'x');
    write_file(dir.path() / "many" / name, with_iptc(iim(90, city)));
    expected += with_sources(R"({"file":"many/)" + std::string(name) +
                             R"(","container":"jpeg","fields":{"City":")" + city + "\"}}\n");
    list += "many/" + std::string(name) + "\n";
  }
  for (const char *threads : {"-j1", "-j2", "-j8", "-j64"}) {
    EXPECT_EQ(picmeta({"--json", threads, "many"}, dir.path()).out, expected) << threads;
    EXPECT_EQ(picmeta({"--json", threads, "-"}, dir.path(), list).out, expected) << threads;
  }
}

// --- all sample files -----------------------------------------------------

std::vector<std::string> key_order(const nlohmann::ordered_json &object) {
  std::vector<std::string> keys;
  for (const auto &item : object.items()) keys.push_back(item.key());
  return keys;
}

const std::vector<std::string> field_order = {"Caption",       "Headline",
                                              "CaptionWriter", "SpecialInstructions",
                                              "ByLine",        "ByLineTitle",
                                              "Credit",        "Source",
                                              "ObjectName",    "DateCreated",
                                              "City",          "State",
                                              "Country",       "TransmissionReference",
                                              "Priority",      "CopyrightNotice",
                                              "Category",      "SupplementalCategorys",
                                              "Keywords"};

// Keys from the known set, in the fixed order, with the right value types.
void expect_schema(const nlohmann::ordered_json &fields, const std::string &file) {
  ASSERT_TRUE(fields.is_object()) << file;
  std::size_t at = 0;
  for (const auto &item : fields.items()) {
    const auto pos = std::find(field_order.begin() + static_cast<std::ptrdiff_t>(at),
                               field_order.end(), item.key());
    ASSERT_NE(pos, field_order.end()) << file << ": unknown or misplaced key " << item.key();
    at = static_cast<std::size_t>(pos - field_order.begin()) + 1;
    const auto &v = item.value();
    if (item.key() == "Priority") {
      EXPECT_TRUE(v.is_number_integer() && v.get<long long>() != 0) << file;
    } else if (item.key() == "SupplementalCategorys" || item.key() == "Keywords") {
      ASSERT_TRUE(v.is_array() && !v.empty()) << file;
      for (const auto &entry : v) EXPECT_TRUE(entry.is_string()) << file;
    } else if (item.key() == "DateCreated") {
      ASSERT_TRUE(v.is_string()) << file;
      EXPECT_EQ(v.get<std::string>().size(), 10u) << file;
    } else {
      EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << file;
    }
  }
}

std::set<std::string> listing(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

// Each sample in a test of its own, so that a failing file is named.
class CliSample : public testing::TestWithParam<test_support::SampleRow> {};

TEST_P(CliSample, JsonIsValidAndEqualsExpected) {
  PICMETA_REQUIRE_SAMPLE(samples_dir / "expected.jsonl");
  const auto expected = nlohmann::ordered_json::parse(GetParam().json);
  const Finished f = picmeta({"--json", "--iim", GetParam().file}, samples_dir);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  const std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 1u);
  // Parsing is strict: invalid UTF-8 or a stray control byte throws.
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys{"file", "container", "fields"};
  if (line.contains("fields_elsewhere")) keys.push_back("fields_elsewhere");
  EXPECT_EQ(key_order(line), keys);
  EXPECT_EQ(line["file"], GetParam().file);
  expect_schema(line["fields"], GetParam().file);
  EXPECT_EQ(line["fields"], expected["fields"]);
  EXPECT_EQ(key_order(line["fields"]), key_order(expected["fields"]));
}

TEST_P(CliSample, FieldsEqualReadIptc) {
  PICMETA_REQUIRE_SAMPLE(samples_dir / "expected.jsonl");
  // A copy in a folder of its own: ReadIPTC writes a sidecar file beside it.
  TempDir dir;
  fs::copy_file(samples_dir / GetParam().file, dir.path() / "image.jpg");
  const Finished f = picmeta({"--json", "--iim", "image.jpg"}, dir.path());
  const std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  picmeta::TPicMeta meta;
  meta.setFilename(dir / "image.jpg");
  meta.ReadIPTC();
  const auto from_component =
      nlohmann::ordered_json::parse(picmeta::batch::fields_json(*meta.IPTCData()));
  EXPECT_EQ(line["fields"], from_component);
  EXPECT_EQ(key_order(line["fields"]), key_order(from_component));
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CliSample,
    testing::ValuesIn(test_support::sample_rows(samples_dir / "expected.jsonl")),
    [](const auto &row_info) { return test_support::row_name(row_info.param); });

// --iim over every file of both expected files with containers: the JPEG
// samples (expected-v2.jsonl) and the other containers
// (containers/expected.jsonl).  Each line's container, fields and
// fields_elsewhere, in the keys' order; fields_elsewhere only when it has a
// place.
struct ConformanceRow {
  fs::path folder;  // the file's path is relative to it
  test_support::SampleRow row;
};

std::vector<ConformanceRow> conformance_rows() {
  std::vector<ConformanceRow> rows;
  for (const fs::path &expected :
       {samples_dir / "expected-v2.jsonl", samples_dir / "containers" / "expected.jsonl"}) {
    const std::string prefix = expected.parent_path() == samples_dir ? "v2_" : "containers_";
    for (test_support::SampleRow &row : test_support::sample_rows(expected)) {
      row.name = prefix + row.name;
      rows.push_back({expected.parent_path(), std::move(row)});
    }
  }
  return rows;
}

class CliConformance : public testing::TestWithParam<ConformanceRow> {
 protected:
  // The one line that picmeta prints for the row's file with `mode` ("" for
  // the default), with the keys expected in their order.
  nlohmann::ordered_json read(const char *mode, std::vector<std::string> keys) {
    const ConformanceRow &c = GetParam();
    std::vector<std::string> args{"--json", c.row.file};
    if (*mode) args.insert(args.begin() + 1, mode);
    const Finished f = picmeta(args, c.folder);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    const std::vector<std::string> lines = lines_of(f.out);
    if (lines.size() != 1u) {
      ADD_FAILURE() << mode << ": " << lines.size() << " lines";
      return {};
    }
    auto line = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(key_order(line), keys) << mode;
    EXPECT_EQ(line["container"], expected()["container"]) << mode;
    expect_schema(line["fields"], c.row.file);
    return line;
  }
  nlohmann::ordered_json expected() const {
    return nlohmann::ordered_json::parse(GetParam().row.json);
  }
  // The fields of `line` are `want`, in the same key order.
  static void expect_fields(const nlohmann::ordered_json &got, const nlohmann::ordered_json &want,
                            const char *mode) {
    EXPECT_EQ(got, want) << mode;
    EXPECT_EQ(key_order(got), key_order(want)) << mode;
  }
};

TEST_P(CliConformance, IimGivesTheExpectedPlaces) {
  const ConformanceRow &c = GetParam();
  PICMETA_REQUIRE_SAMPLE(c.folder / c.row.file);
  const bool elsewhere = !expected()["fields_elsewhere"].empty();
  std::vector<std::string> keys{"file", "container", "fields"};
  if (elsewhere) keys.push_back("fields_elsewhere");
  const auto line = read("--iim", keys);
  expect_fields(line["fields"], expected()["fields"], "--iim");
  if (!elsewhere) return;
  EXPECT_EQ(line["fields_elsewhere"], expected()["fields_elsewhere"]);
  EXPECT_EQ(key_order(line["fields_elsewhere"]), key_order(expected()["fields_elsewhere"]));
  for (const auto &[location, fields] : line["fields_elsewhere"].items())
    expect_schema(fields, c.row.file + " " + location);
}

TEST_P(CliConformance, XmpGivesTheXmpFields) {
  const ConformanceRow &c = GetParam();
  PICMETA_REQUIRE_SAMPLE(c.folder / c.row.file);
  expect_fields(read("--xmp", {"file", "container", "fields"})["fields"], expected()["xmp_fields"],
                "--xmp");
}

// The default: the reconciled fields, the places elsewhere as --iim gives
// them, and the sources.
TEST_P(CliConformance, DefaultGivesTheReconciledFields) {
  const ConformanceRow &c = GetParam();
  PICMETA_REQUIRE_SAMPLE(c.folder / c.row.file);
  const bool elsewhere = !expected()["fields_elsewhere"].empty();
  std::vector<std::string> keys{"file", "container", "fields"};
  if (elsewhere) keys.push_back("fields_elsewhere");
  keys.push_back("sources");
  const auto line = read("", keys);
  expect_fields(line["fields"], expected()["merged"], "default");
  if (elsewhere) {
    EXPECT_EQ(line["fields_elsewhere"], expected()["fields_elsewhere"]);
  }
  const auto &sources = line["sources"];
  EXPECT_EQ(key_order(sources), (std::vector<std::string>{"iim", "xmp", "digest"}));
  // Fields in IIM or XMP prove that the source was found.
  if (!expected()["fields"].empty()) {
    EXPECT_EQ(sources["iim"], true);
  }
  if (!expected()["xmp_fields"].empty()) {
    EXPECT_EQ(sources["xmp"], true);
  }
  EXPECT_TRUE(sources["digest"] == "none" || sources["digest"] == "match" ||
              sources["digest"] == "mismatch");
}

INSTANTIATE_TEST_SUITE_P(Samples, CliConformance, testing::ValuesIn(conformance_rows()),
                         [](const auto &row_info) { return row_info.param.row.name; });

TEST(CliConformanceSet, ListsAllContainerSamples) {
  PICMETA_REQUIRE_SAMPLE(samples_dir / "containers" / "expected.jsonl");
  EXPECT_GT(test_support::sample_rows(samples_dir / "containers" / "expected.jsonl").size(), 80u);
  EXPECT_GT(test_support::sample_rows(samples_dir / "expected-v2.jsonl").size(), 170u);
}

// All samples in one run, as a list on one and on three threads and as a
// folder of copies: every line in input order, nothing written.
TEST(CliSamples, WholeRunsKeepOrderAndWriteNothing) {
  PICMETA_REQUIRE_SAMPLE(samples_dir / "expected.jsonl");
  const auto rows = test_support::sample_rows(samples_dir / "expected.jsonl");
  std::string list;
  for (const auto &row : rows) list += row.file + "\n";
  for (const char *threads : {"-j1", "-j3"}) {
    const Finished f = picmeta({"--json", "--iim", threads, "-"}, samples_dir, list);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    const std::vector<std::string> lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto line = nlohmann::ordered_json::parse(lines[i]);
      EXPECT_EQ(line["file"], rows[i].file) << threads;
      EXPECT_EQ(line["fields"], nlohmann::ordered_json::parse(rows[i].json)["fields"]) << threads;
    }
  }
  TempDir dir;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%03zu.jpg", i);
    fs::copy_file(samples_dir / rows[i].file, dir.path() / name);
  }
  const std::set<std::string> before = listing(dir.path());
  const Finished walked = picmeta({"--json", "-r", dir.path().string()}, dir.path());
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_EQ(lines_of(walked.out).size(), rows.size());
  EXPECT_EQ(listing(dir.path()), before) << "picmeta wrote into the folder it read";
}

// --- JSON of any bytes -----------------------------------------------------

std::string random_bytes(std::mt19937 &rng) {
  std::string bytes(rng() % 48, '\0');
  // Mostly the bytes that need care (controls, quotes, backslashes,
  // 8-bit), or, in every other string, mostly plain letters around them,
  // so that runs longer than the writer's sixteen-byte steps occur.
  const unsigned spread = rng() % 2 == 0 ? 8 : 48;
  for (char &c : bytes) {
    const unsigned pick = rng() % spread;
    if (pick >= 8) {
      c = static_cast<char>('a' + pick % 26);
      continue;
    }
    c = static_cast<char>(pick == 0   ? '"'
                          : pick == 1 ? '\\'
                          : pick < 4  ? rng() % 0x20
                                      : rng() % 256);
  }
  return bytes;
}

std::string base64_decode(const std::string &text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8));
  }
  return out;
}

// Any bytes in a path or a field give a line that a strict parser takes
// (valid JSON, valid UTF-8), whose texts read back as the bytes decoded,
// and whose file_bytes give the path's bytes back exactly.
// An allocation that fails is an exception that the file's reader turns
// into an error line, never a null pointer written through.  (Under ASan a
// huge request aborts by design, so this runs in the other builds.)
TEST(CliJson, AllocatorThrowsWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
#else
  picmeta::batch::CheckedAllocator allocator;
  const std::size_t impossible = std::numeric_limits<std::ptrdiff_t>::max();
  EXPECT_THROW(allocator.Malloc(impossible), std::bad_alloc);
  void *p = allocator.Malloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_THROW(allocator.Realloc(p, 16, impossible), std::bad_alloc);
  picmeta::batch::CheckedAllocator::Free(p);  // still valid after the failed Realloc
#endif
}

TEST(CliJson, AnyBytesGiveValidJsonThatRoundTrips) {
  std::mt19937 rng(7);
  picmeta::TPicMetaData record;
  for (int round = 0; round < 5000; ++round) {
    const std::string path = random_bytes(rng), caption = random_bytes(rng) + "x",
                      keyword = random_bytes(rng);
    record.ClearFields();
    record.setCaption(caption);
    record.Keywords()->Add(keyword);
    picmeta::batch::JsonBuffer buffer;
    picmeta::batch::JsonWriter json(buffer);
    json.StartObject();
    picmeta::batch::write_path(path, json);
    json.Key("fields");
    json.Fields(record);
    json.EndObject();
    const auto line = nlohmann::json::parse(buffer.GetString());  // throws on anything invalid
    if (picmeta::is_utf8(path)) {
      EXPECT_EQ(line["file"], path);
      EXPECT_FALSE(line.contains("file_bytes"));
    } else {
      EXPECT_EQ(line["file"], picmeta::batch::lossy_utf8(path));
      EXPECT_EQ(base64_decode(line["file_bytes"]), path);
    }
    EXPECT_EQ(line["fields"]["Caption"], picmeta::to_utf8(caption));
    EXPECT_EQ(line["fields"]["Keywords"][0], picmeta::to_utf8(keyword));
  }
}

// Texts of every length up to 40 with one byte that needs care at every
// place: the writer looks at short texts a word at a time and at the end of
// longer ones in steps that overlap, so a stop must be seen wherever it is.
TEST(CliJson, EveryStopIsSeenWhereverItStands) {
  const std::vector<std::string> stops = {"\"",       "\\",   "\x01"s, "\x1F", "\n",
                                          "\xC3\xA9", "\xE9", "\x7F",  " "};
  picmeta::TPicMetaData record;
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const std::string &stop : stops) {
        std::string caption(length, 'a');
        caption.replace(at, 1, stop);
        record.ClearFields();
        record.setCaption(caption);
        picmeta::batch::JsonBuffer buffer;
        picmeta::batch::JsonWriter json(buffer);
        json.Fields(record);
        const auto line = nlohmann::json::parse(buffer.GetString());
        ASSERT_EQ(line["Caption"], picmeta::to_utf8(caption)) << length << " " << at;
      }
}

TEST(CliJson, Base64) {
  using picmeta::batch::base64;
  for (const auto &[in, out] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"\xFF\xE9\x00"s, "/+kA"}})
    EXPECT_EQ(base64(in), out) << in;
}

// --- progress bar ---------------------------------------------------------

// Runs a shell command line in the fixture folder; `script` gives it a
// terminal when asked, whose screen is what comes back.
Finished shell(const std::string &command, const fs::path &cwd, bool terminal,
               std::vector<std::pair<std::string, std::string>> env = {}) {
  Launch launch;
  launch.argv = {"/bin/sh", "-c",
                 terminal ? "exec script -qec \"$0\" /dev/null </dev/null" : command};
  if (terminal) launch.argv.push_back(command);
  launch.cwd = cwd;
  launch.env = std::move(env);
  launch.env.emplace_back("TERM", "xterm");
  launch.unset_env = {"CI"};
  Finished f = testing_process::run(launch);
  f.out = without_iptc(std::move(f.out));
  return f;
}

// A path list that cannot be read is reported, not taken for an empty one,
// and so is output that cannot be written.
TEST(CliInput, ReadAndWriteErrorsAreReported) {
  Fixture fixture;
  struct Case {
    const char *command;
    const char *message;
  } cases[] = {
      {PICMETA_CLI " - < .", "picmeta: -: cannot read the list of paths: Is a directory\n"},
      {PICMETA_CLI " - <&-", "picmeta: -: cannot read the list of paths: Bad file descriptor\n"},
      {PICMETA_CLI " --help > /dev/full", "picmeta: write error: No space left on device\n"},
  };
  for (const Case &c : cases) {
    const Finished f = shell(c.command, fixture.dir(), false, {{"LC_ALL", "C"}});
    EXPECT_EQ(f.status, 1) << c.command;
    EXPECT_EQ(f.err, c.message) << c.command;
  }
}

// A batch that lasts over a second: the second path comes late.
std::string slow_batch(const std::string &options) {
  return "(echo city.jpg; sleep 1.5; echo sky.jpg) | " PICMETA_CLI " " + options + " - >/dev/null";
}

// `script` needs a pseudo-terminal; a sandbox without one cannot run these.
bool have_terminal() {
  static const bool have = shell("true", fs::temp_directory_path(), true).status == 0;
  return have;
}

TEST(CliProgress, ShownOnATerminalForALongRun) {
  if (!have_terminal()) GTEST_SKIP() << "no pseudo-terminal for script(1)";
  Fixture fixture;
  for (const char *threads : {"-j1", "-j2"}) {
    const Finished f = shell(slow_batch(threads), fixture.dir(), true);
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.out.find("1 files"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("files/s"), std::string::npos) << f.out;
    // Erased at the end.
    EXPECT_NE(f.out.rfind("\r\x1b[K"), std::string::npos);
  }
}

// On a terminal the run ends with one line that counts what it did; the
// screen has nothing else when there is no progress bar.
const std::string two_read = "picmeta: 2 files read (2 with fields, 0 without)\r\n";

TEST(CliProgress, NeverInCiNorWhenRedirectedNorWhenOff) {
  if (!have_terminal()) GTEST_SKIP() << "no pseudo-terminal for script(1)";
  Fixture fixture;
  EXPECT_EQ(shell(slow_batch("-j1"), fixture.dir(), true, {{"CI", "true"}}).out, two_read);
  EXPECT_EQ(shell(slow_batch("--progress=never"), fixture.dir(), true).out, two_read);
  const Finished redirected = shell(slow_batch("-j2") + " 2>err", fixture.dir(), true);
  EXPECT_EQ(redirected.out, "");
  EXPECT_EQ(fs::file_size(fixture.dir() / "err"), 0u);
}

TEST(CliProgress, ShortRunsShowNone) {
  if (!have_terminal()) GTEST_SKIP() << "no pseudo-terminal for script(1)";
  Fixture fixture;
  EXPECT_EQ(shell(PICMETA_CLI " photo.jpg city.jpg >/dev/null", fixture.dir(), true).out, two_read);
}

TEST(CliSummary, CountsFilesWithAndWithoutFieldsAndErrors) {
  if (!have_terminal()) GTEST_SKIP() << "no pseudo-terminal for script(1)";
  Fixture fixture;
  const Finished f = shell(PICMETA_CLI " city.jpg plain.JPEG missing.jpg >/dev/null", fixture.dir(),
                           true, {{"LC_ALL", "C"}});
  EXPECT_EQ(f.out,
            "picmeta: missing.jpg: cannot open file: No such file or directory\r\n"
            "picmeta: 2 files read (1 with fields, 1 without), 1 error\r\n");
}

// Ctrl-C (SIGINT) mid-run at a terminal: the bar is wiped from its line and
// the summary counts what was read; the run still dies of the signal.
TEST(CliSummary, CtrlCClearsTheBarAndCounts) {
  if (!have_terminal()) GTEST_SKIP() << "no pseudo-terminal for script(1)";
  TempDir dir;
  write_file(dir.path() / "city.jpg", with_iptc(iim(90, "Ulm")));
  // The signal comes once the first file's lines are out, while picmeta
  // waits for more paths.
  const Finished f = shell(
      "(echo city.jpg; while [ ! -s out ]; do sleep 0.02; done; kill -INT $(cat pid); "
      "sleep 0.3) | sh -c 'echo $$ > pid; exec " PICMETA_CLI
      " --progress=always - > out'; "
      "echo \" status $?\"",
      dir.path(), true);
  EXPECT_EQ(f.out,
            "\r\x1b[Kpicmeta: interrupted: 1 file read (1 with fields, 0 without)\r\n"
            " status 130\r\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "out"),
            "======== city.jpg\nCity: Ulm\nIPTC Photo Metadata:\n  City: Ulm\n");
}

}  // namespace

// --- folder walks -----------------------------------------------------------

namespace {

std::string city_line(const std::string &file, const std::string &city) {
  return with_sources(R"({"file":")" + file + R"(","container":"jpeg","fields":{"City":")" + city +
                      "\"}}\n");
}

// A link to a folder, met in a folder, is passed over as a folder is, with
// -r too: links to folders are never followed.  A link to a file is read.
TEST(CliWalk, LinksToFoldersAreSkippedAsFoldersAre) {
  TempDir dir;
  const fs::path &d = dir.path();
  write_file(d / "pics/a.jpg", with_iptc(iim(90, "a")));
  write_file(d / "pics/sub.jpg/b.jpg", with_iptc(iim(90, "b")));  // a folder with a JPEG name
  write_file(d / "other/c.jpg", with_iptc(iim(90, "c")));
  fs::create_symlink("../other", d / "pics/link.jpg");
  fs::create_symlink("../other", d / "pics/link");
  fs::create_symlink("a.jpg", d / "pics/same.jpg");
  fs::create_symlink("nowhere", d / "pics/dangling.jpg");
  const std::string dangling =
      R"({"file":"pics/dangling.jpg","error":"cannot open file: No such file or directory"})"
      "\n";
  const std::string err =
      "picmeta: pics/dangling.jpg: cannot open file: No such file or directory\n";
  const std::string flat =
      city_line("pics/a.jpg", "a") + dangling + city_line("pics/same.jpg", "a");
  for (const char *threads : {"-j1", "-j4"}) {
    SCOPED_TRACE(threads);
    const Finished f = picmeta({threads, "--json", "pics"}, d);
    EXPECT_EQ(f.out, flat);
    EXPECT_EQ(f.err, err);
    EXPECT_EQ(f.status, 1);
    const Finished r = picmeta({threads, "--json", "-r", "pics"}, d);
    EXPECT_EQ(r.out, flat + city_line("pics/sub.jpg/b.jpg", "b"));
    EXPECT_EQ(r.err, err);
    // A link named as a PATH is followed: the user chose it.
    EXPECT_EQ(picmeta({threads, "--json", "pics/link.jpg"}, d).out,
              city_line("pics/link.jpg/c.jpg", "c"));
  }
}

// Folders are opened through their parent's descriptor, so a tree deeper
// than PATH_MAX is walked to its bottom, and with fewer descriptors than
// levels: those further up are let go and found again on the way back.
TEST(CliWalk, DeepTreeBeyondPathMaxWithFewDescriptors) {
  TempDir dir;
  const std::string folder(250, 'n');
  const std::string file = std::string(246, 'f') + ".jpg";  // 250 bytes
  constexpr int depth = 40;
  std::string expected;
  std::string path = "top";
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "top", 0700), 0);
  for (int level = 0; level <= depth; ++level) {
    const int next =
        ::openat(fd, level == 0 ? "top" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << level;
    ::close(fd);
    fd = next;
    if (level > 0) path += "/" + folder;
    if (level % 7 == 3 || level == depth) {
      const Bytes jpeg = with_iptc(iim(90, std::to_string(level)));
      const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      ASSERT_EQ(::write(out, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
      ::close(out);
      // The file's name sorts before the folder's: it comes first.
      expected += city_line(path + "/" + file, std::to_string(level));
    }
    if (level < depth) {
      ASSERT_EQ(::mkdirat(fd, folder.c_str(), 0700), 0);
    }
  }
  ::close(fd);
  ASSERT_GT(path.size(), 4096u);

  const Finished plenty = picmeta({"-j4", "--json", "-r", "top"}, dir.path());
  EXPECT_EQ(plenty.status, 0) << plenty.err.substr(0, 300);
  EXPECT_TRUE(plenty.out == expected) << "the deep files, in order";

  Launch few;
  few.argv = {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" -j1 --json -r top", PICMETA_CLI};
  few.cwd = dir.path();
  const Finished limited = testing_process::run(few);
  EXPECT_EQ(limited.status, 0) << limited.err.substr(0, 300);
  EXPECT_TRUE(without_iptc(limited.out) == expected)
      << "the deep files, in order, with 24 descriptors";
  // The tree is removed through descriptors too: its paths are too long.
  EXPECT_EQ(std::system(("cd '" + dir.path().string() + "' && rm -rf top").c_str()), 0);
}

std::vector<std::string> walk(const fs::path &top, std::size_t budget) {
  picmeta::batch::PathSource source({top.string()}, true, '\n', -1);
  if (budget) source.set_names_budget(budget);
  std::vector<std::string> paths;
  picmeta::batch::Entry entry;
  while (source.next(entry)) paths.push_back(entry.path);
  return paths;
}

long long count(const fs::path &top, std::size_t budget) {
  picmeta::batch::PathSource source({top.string()}, true, '\n', -1);
  if (budget) source.set_names_budget(budget);
  return source.count([] { return false; });
}

// A folder with more names than a listing keeps is listed in parts, each
// the next names in order: the walk is the same, only memory differs.
TEST(CliWalk, HugeFolderIsListedInPartsInTheSameOrder) {
  TempDir dir;
  const fs::path top = dir.path() / "top";
  for (int i = 0; i < 300; ++i) {
    const std::string name =
        std::string(static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26)) +
        std::to_string(i) + (i % 3 ? ".jpg" : ".JPEG");
    write_file(top / name, Bytes{});
  }
  // Bytes of 0x80 and above sort after ASCII, also past the sixteenth byte.
  for (const char *name : {"\x80.jpg", "\xC3\xA9t\xC3\xA9.jpg", "\xFFz.jpg",
                           "bbbbbbbbbbbbbbbb\xC3\xA9.jpg", "bbbbbbbbbbbbbbbb.jpg"})
    write_file(top / name, Bytes{});
  for (const char *sub : {"sub5", "m.jpg", "zz"}) write_file(top / sub / "in.jpg", Bytes{});
  for (int i = 0; i < 50; ++i) fs::create_directories(top / ("empty" + std::to_string(i)));
  write_file(top / "x.txt", Bytes{});

  const std::vector<std::string> whole = walk(top, 0);
  ASSERT_EQ(whole.size(), 308u);
  EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end() - 1)) << "names in byte order";
  for (std::size_t budget : {1024, 4000, 100000}) {
    SCOPED_TRACE(budget);
    EXPECT_EQ(walk(top, budget), whole);
    EXPECT_EQ(count(top, budget), 308);
  }
  EXPECT_EQ(count(top, 0), 308);
}

// The count for the progress bar is the number of entries the walk gives,
// errors included, without keeping the names of files.
TEST(CliWalk, CountIsTheNumberOfEntries) {
  TempDir dir;
  const fs::path &d = dir.path();
  write_file(d / "a/x.jpg", Bytes{});
  write_file(d / "a/b/y.jpeg", Bytes{});
  write_file(d / "a/b/c/z.JPG", Bytes{});
  fs::create_symlink("..", d / "a/b/up.jpg");  // a link to a folder: skipped
  fs::create_symlink("nowhere", d / "a/b/dangling.jpg");
  ::mkfifo((d / "a/fifo.jpg").c_str(), 0600);
  picmeta::batch::PathSource source({(d / "a").string(), (d / "missing.jpg").string()}, true, '\n',
                                    -1);
  picmeta::batch::Entry entry;
  long long n = 0;
  while (source.next(entry)) ++n;
  EXPECT_EQ(n, 6);
  picmeta::batch::PathSource counter({(d / "a").string(), (d / "missing.jpg").string()}, true, '\n',
                                     -1);
  EXPECT_EQ(counter.count([] { return false; }), n);
  picmeta::batch::PathSource with_input({"-"}, true, '\n', -1);
  EXPECT_EQ(with_input.count([] { return false; }), -1);
}

}  // namespace

namespace {

// Writing: --set, --add, --remove, --apply, --dry-run; one line per file,
// errors on standard error and status 1.
TEST(CliWrite, SetAddRemoveApplyAndDryRun) {
  const fs::path sample = test_support::samples_dir() / "exiftool" / "IPTC.jpg";
  if (!fs::exists(sample)) GTEST_SKIP() << "samples missing";
  TempDir dir;
  fs::copy_file(sample, dir.path() / "a.jpg");
  Finished f =
      picmeta({"--set", "Caption=Hafen", "--set", "Keywords=eins", "--set", "Keywords=zwei",
               "--remove", "City", "--add", "SupplementalCategorys=neu", "a.jpg", "none.jpg"},
              dir.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "a.jpg: written\n");
  EXPECT_EQ(f.err, "picmeta: none.jpg: cannot open file: No such file or directory\n");
  f = picmeta({"--json", "a.jpg"}, dir.path());
  const auto json = nlohmann::json::parse(f.out);
  EXPECT_EQ(json["fields"]["Caption"], "Hafen");
  EXPECT_EQ(json["fields"]["Keywords"], nlohmann::json({"eins", "zwei"}));
  EXPECT_FALSE(json["fields"].contains("City"));
  EXPECT_EQ(json["fields"]["SupplementalCategorys"].back(), "neu");
  EXPECT_EQ(json["sources"]["digest"], "match");

  const std::string before = test_support::read_file(dir.path() / "a.jpg");
  f = picmeta({"--dry-run", "--set", "Caption=anders", "a.jpg"}, dir.path());
  EXPECT_EQ(f.out,
            "a.jpg: would be written\n  IIM Caption: \"Hafen\" -> \"anders\"\n  XMP Caption: "
            "\"Hafen\" -> \"anders\"\n");
  f = picmeta({"--set", "Caption=Hafen", "a.jpg"}, dir.path());
  EXPECT_EQ(f.out, "a.jpg: unchanged\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "a.jpg"), before);

  f = picmeta({"--apply", "-"}, dir.path(),
              "{\"file\": \"a.jpg\", \"fields\": {\"Caption\": null, \"Priority\": 2, "
              "\"Keywords\": [\"x\"]}}\nnot json\n");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "a.jpg: written\n");
  EXPECT_EQ(f.err, "picmeta: -:2: not JSON: Invalid value.\n");
  const auto applied = nlohmann::json::parse(picmeta({"--json", "a.jpg"}, dir.path()).out);
  EXPECT_FALSE(applied["fields"].contains("Caption"));
  EXPECT_EQ(applied["fields"]["Priority"], 2);
  EXPECT_EQ(applied["fields"]["Keywords"], nlohmann::json({"x"}));

  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"--set", "Nope=1", "a.jpg"},
        std::vector<std::string>{"--add", "Caption=x", "a.jpg"},
        std::vector<std::string>{"--set", "Priority=12", "a.jpg"},
        std::vector<std::string>{"--dry-run", "a.jpg"}}) {
    f = picmeta(bad, dir.path());
    EXPECT_EQ(f.status, 2) << bad[0] << " " << bad[1];
  }
}

// A field goes by every name the tool shows: the JSON name, the text
// output's heading, the XMP property; case, spaces, hyphens and
// underscores do not count.
// The standard's properties by path, --dry-run saying what changes, a
// reading applied back unchanged, and the lines --apply refuses.
TEST(CliWrite, StandardPropertiesByPath) {
  const fs::path sample = test_support::samples_dir() / "exiftool" / "IPTC.jpg";
  if (!fs::exists(sample)) GTEST_SKIP() << "samples missing";
  TempDir dir;
  fs::copy_file(sample, dir.path() / "a.jpg");
  Finished f =
      picmeta_whole({"--set", "Alt Text (Accessibility)=A lake", "--set",
                     "altTextAccessibility[de]=Ein See", "--set", "locationsShown[+].city=Ulm",
                     "--add", R"(personsShown={"name":{"x-default":"Ana"}})", "--set",
                     "DATECREATED=2024-05-01T09:30:00+01:00", "a.jpg"},
                    dir.path());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "a.jpg: written\n");
  const std::string json = picmeta_whole({"--json", "a.jpg"}, dir.path()).out;
  const auto iptc = nlohmann::json::parse(json)["iptc"];
  EXPECT_EQ(iptc["altTextAccessibility"],
            nlohmann::json({{"x-default", "A lake"}, {"de", "Ein See"}}));
  EXPECT_EQ(iptc["locationsShown"], nlohmann::json::parse(R"([{"city":"Ulm"}])"));
  EXPECT_EQ(iptc["personsShown"], nlohmann::json::parse(R"([{"name":{"x-default":"Ana"}}])"));
  EXPECT_EQ(iptc["dateCreated"], "2024-05-01T09:30:00+01:00");

  const std::string before = test_support::read_file(dir.path() / "a.jpg");
  f = picmeta_whole({"--apply", "-"}, dir.path(), json);
  EXPECT_EQ(f.out, "a.jpg: unchanged\n");
  f = picmeta_whole({"--dry-run", "--remove", "altTextAccessibility[de]", "a.jpg"}, dir.path());
  EXPECT_EQ(f.out,
            "a.jpg: would be written\n  XMP altTextAccessibility: "
            "{\"de\":\"Ein See\",\"x-default\":\"A lake\"} -> {\"x-default\":\"A lake\"}\n");
  f = picmeta_whole({"--apply", "-"}, dir.path(),
                    "{\"file\":\"a.jpg\",\"iptc\":{\"headline\":\"H\"},\"feilds\":{}}\n"
                    "{\"file\":\"a.jpg\",\"iptc\":{\"locationsShown\":[{\"town\":\"U\"}]}}\n"
                    "{\"file\":\"a.jpg\",\"iptc\":{\"locationsShown[1]\":1}}\n");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("-:1: unknown member 'feilds'"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("-:2: locationsShown[1]: a Location has no field 'town'"), std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find("-:3: iptc: unknown property 'locationsShown[1]'"), std::string::npos)
      << f.err;
  EXPECT_EQ(test_support::read_file(dir.path() / "a.jpg"), before);

  // A file with IIM alone (a caption with a lone CR) read and applied back:
  // nothing edited, nothing written, though its XMP lacks the fields.
  const fs::path iim_only =
      test_support::samples_dir() / "containers" / "synthetic" / "iim_latin_undeclared.jpg";
  fs::copy_file(iim_only, dir.path() / "b.jpg");
  const std::string iim_bytes = test_support::read_file(dir.path() / "b.jpg");
  f = picmeta_whole({"--json", "b.jpg"}, dir.path());
  f = picmeta_whole({"--apply", "-"}, dir.path(), f.out);
  EXPECT_EQ(f.out, "b.jpg: unchanged\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "b.jpg"), iim_bytes);

  // --sync: the forms said as the reading says them, then nothing to do.
  fs::copy_file(test_support::samples_dir() / "containers" / "synthetic" / "digest_mismatch.jpg",
                dir.path() / "c.jpg");
  const std::string reads_as = picmeta_whole({"--json", "c.jpg"}, dir.path()).out;
  f = picmeta_whole({"--dry-run", "--sync", "c.jpg"}, dir.path());
  EXPECT_NE(f.out.find("  XMP headline: \"XMP headline\" -> \"IIM headline\"\n"), std::string::npos)
      << f.out;
  EXPECT_NE(f.out.find("  IIM digest: mismatch -> match\n"), std::string::npos) << f.out;
  EXPECT_EQ(picmeta_whole({"--sync", "c.jpg"}, dir.path()).out, "c.jpg: written\n");
  EXPECT_EQ(picmeta_whole({"--sync", "c.jpg"}, dir.path()).out, "c.jpg: unchanged\n");
  const auto synced = nlohmann::json::parse(picmeta_whole({"--json", "c.jpg"}, dir.path()).out);
  EXPECT_EQ(synced["iptc"], nlohmann::json::parse(reads_as)["iptc"]);
  EXPECT_EQ(synced["sources"]["digest"], "match");
  // Files that --sync must leave clean under --check, reading as before: a
  // JPEG with IIM and no digest, one whose XMP alone has a property that
  // IIM maps, and one whose IIM texts hold control characters (they stay
  // out of the XMP; this used to end the tool).
  for (const char *synced_sample :
       {"containers/synthetic/no_digest.jpg", "exifr/iptc-staff-photographer-example.jpg",
        "exiv2/issue_1847_poc.jpg"}) {
    SCOPED_TRACE(synced_sample);
    const fs::path path = dir.path() / fs::path(synced_sample).filename();
    fs::copy_file(test_support::samples_dir() / synced_sample, path);
    const std::string name = path.filename().string();
    const auto was = nlohmann::json::parse(picmeta_whole({"--json", name}, dir.path()).out);
    f = picmeta_whole({"--sync", name}, dir.path());
    ASSERT_TRUE(f.status == 0 || f.status == 1) << f.status << f.err;
    EXPECT_EQ(f.err.find("terminate"), std::string::npos) << f.err;
    if (f.status != 0) {
      // A file the writer refuses stays byte for byte.
      EXPECT_EQ(test_support::read_file(path),
                test_support::read_file(test_support::samples_dir() / synced_sample));
      continue;
    }
    EXPECT_EQ(picmeta_whole({"--sync", name}, dir.path()).out, name + ": unchanged\n");
    const auto now = nlohmann::json::parse(picmeta_whole({"--json", name}, dir.path()).out);
    EXPECT_EQ(now["iptc"], was["iptc"]);
    const auto check =
        nlohmann::json::parse(picmeta_whole({"--check", "--json", name}, dir.path()).out);
    for (const auto &finding : check.value("findings", nlohmann::json::array()))
      EXPECT_NE(finding["kind"], "digest") << finding;
  }

  f = picmeta_whole({"--set", "altTextAcessibility=x", "a.jpg"}, dir.path());
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("(did you mean 'altTextAccessibility'?)"), std::string::npos) << f.err;
  f = picmeta_whole({"--set", "locationsShown[9].city=x", "a.jpg"}, dir.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "picmeta: a.jpg: locationsShown[9].city: there is no item 9 (the list has 1; [+] "
            "adds one); the file is left as it is\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "a.jpg"), before);
}

TEST(CliWrite, FieldsByEveryNameTheToolShows) {
  TempDir dir;
  write_file(dir.path() / "a.jpg", with_iptc(cat({iim(90, "Ulm"), iim(95, "BW")})));
  Finished f = picmeta({"--set",    "By-line=Jane Doe",
                        "--set",    "city=Bern",
                        "--set",    "caption writer=ed",
                        "--set",    "BYLINETITLE=Photographer",
                        "--set",    "dc:title=Lake",
                        "--set",    "Supplemental categories=Nature",
                        "--set",    "photoshop:Urgency=3",
                        "--set",    "Date created=2024-05-01",
                        "--set",    "transmission_reference=T1",
                        "--add",    "keywords=lake",
                        "--remove", "STATE",
                        "a.jpg"},
                       dir.path());
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out, "a.jpg: written\n");
  f = picmeta({"--apply", "-"}, dir.path(),
              R"({"file": "a.jpg", "fields": {"country": "Schweiz", "Cred-it": "me"}})"
              "\n"
              R"({"file": "a.jpg", "fields": {"Citty": "Zug"}})"
              "\n");
  EXPECT_EQ(f.out, "a.jpg: written\n");
  EXPECT_EQ(f.err, "picmeta: -:2: unknown field 'Citty' (did you mean 'City'?)\n");
  EXPECT_EQ(nlohmann::json::parse(picmeta({"--json", "a.jpg"}, dir.path()).out)["fields"],
            nlohmann::json::parse(R"({"CaptionWriter": "ed", "ByLine": "Jane Doe",
                "ByLineTitle": "Photographer", "Credit": "me", "ObjectName": "Lake",
                "DateCreated": "2024-05-01", "City": "Bern", "Country": "Schweiz",
                "TransmissionReference": "T1", "Priority": 3,
                "SupplementalCategorys": ["Nature"], "Keywords": ["lake"]})"));
}

// An unknown name is refused with the field it most likely misspells (a
// slip of a key or two, or the start of one field's name) and every name.
TEST(CliWrite, UnknownFieldSaysTheNearestAndListsAll) {
  TempDir dir;
  const struct {
    const char *given;
    const char *meant;  // null: nothing is near
  } cases[] = {{"Citty", "City"},
               {"Keyword", "Keywords"},
               {"Captoin", "Caption"},
               {"date", "DateCreated"},
               {"supplemental", "SupplementalCategorys"},
               {"Zebra", nullptr}};
  for (const auto &c : cases) {
    const Finished f = picmeta({"--set", std::string(c.given) + "=x", "a.jpg"}, dir.path());
    EXPECT_EQ(f.status, 2) << c.given;
    const std::string first = "picmeta: unknown field '" + std::string(c.given) + "' for --set" +
                              (c.meant ? " (did you mean '" + std::string(c.meant) + "'?)" : "") +
                              "\n";
    EXPECT_TRUE(f.err.starts_with(first)) << f.err;
    EXPECT_TRUE(f.err.ends_with(usage_hint)) << f.err;
    for (const picmeta::FieldInfo &field : picmeta::field_table)
      EXPECT_NE(f.err.find(" " + std::string(field.name)), std::string::npos) << field.name;
  }
}

// The refusal of a file with several hard links names the option that
// writes it all the same.
TEST(CliWrite, HardLinkRefusalNamesInPlace) {
  TempDir dir;
  write_file(dir.path() / "a.jpg", with_iptc(iim(90, "Ulm")));
  fs::create_hard_link(dir.path() / "a.jpg", dir.path() / "b.jpg");
  Finished f = picmeta({"--set", "City=Bern", "a.jpg"}, dir.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "picmeta: a.jpg: the file has 2 hard links: replacing it would part them "
            "(--in-place writes into it and keeps them)\n");
  f = picmeta({"--in-place", "--set", "City=Bern", "a.jpg"}, dir.path());
  EXPECT_EQ(f.out, "a.jpg: written\n");
  EXPECT_EQ(picmeta({"b.jpg"}, dir.path()).out, "======== b.jpg\nCity: Bern\n");
}

// The walk takes every raw format whose NAME.xmp the pairing gives it.
TEST(CliWalk, RawNamesOfThePairingAreWalked) {
  TempDir dir;
  write_file(dir.path() / "raw/x.SRF", with_iptc(iim(90, "Ulm")));
  write_file(dir.path() / "raw/x.xmp", sidecar_with_city("Lightroom"));
  write_file(dir.path() / "raw/y.sr2", with_iptc(iim(90, "Ulm")));
  const Finished f = picmeta({"raw"}, dir.path());
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out,
            "======== raw/x.SRF\nSidecar: raw/x.xmp\nCity: Lightroom\n"
            "======== raw/y.sr2\nCity: Ulm\n");
}

}  // namespace

// --- the whole IPTC standard ----------------------------------------------

Bytes xmp_app1(std::string_view body) {
  return testing_jpeg::segment(
      0xE1, cat({testing_jpeg::bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)),
                 testing_jpeg::bytes(
                     std::string(
                         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                         "xmlns:dc='http://purl.org/dc/elements/1.1/' "
                         "xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/'>") +
                     std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>")}));
}

class CliIptc : public testing::Test {
 protected:
  void SetUp() override {
    write_file(
        dir_.path() / "std.jpg",
        jpeg({xmp_app1("<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Lake</rdf:li>"
                       "<rdf:li xml:lang='de'>See</rdf:li></rdf:Alt></dc:title>"
                       "<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType='Resource'>"
                       "<Iptc4xmpExt:City>Ulm</Iptc4xmpExt:City><Iptc4xmpExt:CountryCode>DE"
                       "</Iptc4xmpExt:CountryCode></rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>"),
              app13(resource(0x0404, cat({iim(90, "Bonn"), iim(4, "000:Actuality")})))}));
    // A packet cut short by a NUL byte.
    write_file(
        dir_.path() / "nul.jpg",
        jpeg({testing_jpeg::segment(
            0xE1, cat({testing_jpeg::bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)),
                       testing_jpeg::bytes(std::string_view(
                           "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\0</x:xmpmeta>", 49))}))}));
  }
  TempDir dir_;
};

TEST_F(CliIptc, JsonLinesGainTheStandardInEveryMode) {
  const std::string head = R"({"file":"std.jpg","container":"jpeg",)";
  EXPECT_EQ(
      picmeta_whole({"--json", "std.jpg"}, dir_.path()).out,
      head +
          R"("fields":{"ObjectName":"Lake","City":"Bonn"},"sources":{"iim":true,"xmp":true,"digest":"none"},)"
          R"("iptc":{"cityName":"Bonn","intellectualGenre":"Actuality","locationsShown":[{"city":"Ulm","countryCode":"DE"}],)"
          R"("title":{"x-default":"Lake","de":"See"}}})"
          "\n");
  EXPECT_EQ(
      picmeta_whole({"--json", "--xmp", "std.jpg"}, dir_.path()).out,
      head +
          R"("fields":{"ObjectName":"Lake"},"iptc":{"locationsShown":[{"city":"Ulm","countryCode":"DE"}],)"
          R"("title":{"x-default":"Lake","de":"See"}}})"
          "\n");
  EXPECT_EQ(
      picmeta_whole({"--json", "--iim", "std.jpg"}, dir_.path()).out,
      head +
          R"("fields":{"City":"Bonn"},"iptc":{"cityName":"Bonn","intellectualGenre":"Actuality"}})"
          "\n");
}

TEST_F(CliIptc, TextShowsLabelsStructuresAndLanguages) {
  const std::string fields = "======== std.jpg\nObject name: Lake\nCity: Bonn\n";
  const Finished f = picmeta_whole({"std.jpg"}, dir_.path());
  EXPECT_EQ(f.out, fields +
                       "IPTC Photo Metadata:\n"
                       "  City: Bonn\n"
                       "  Intellectual genre: Actuality\n"
                       "  Location shown:\n"
                       "    - City: Ulm\n"
                       "      Country ISO-Code: DE\n"
                       "  Title: [x-default] Lake\n"
                       "  Title: [de] See\n");
  EXPECT_EQ(f.err, "");
  const Finished de = picmeta_whole({"--lang", "de", "std.jpg"}, dir_.path());
  EXPECT_NE(de.out.find("  Title: [de] See\n"), std::string::npos);
  EXPECT_EQ(de.out.find("[x-default] Lake"), std::string::npos);
}

// A file whose IPTC is only in properties beyond the nineteen fields is
// not said to have none.
TEST_F(CliIptc, PropertiesBeyondTheFieldsAreFound) {
  write_file(dir_.path() / "alt.jpg",
             jpeg({xmp_app1(
                 "<Iptc4xmpExt:DigitalSourceType>http://cv.iptc.org/newscodes/"
                 "digitalsourcetype/trainedAlgorithmicMedia</Iptc4xmpExt:DigitalSourceType>")}));
  EXPECT_EQ(picmeta_whole({"alt.jpg"}, dir_.path()).out,
            "======== alt.jpg\nIPTC Photo Metadata:\n  Type of source for this photo: "
            "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia\n");
}

TEST_F(CliIptc, ARefusedPacketIsSaid) {
  const Finished json = picmeta_whole({"--json", "nul.jpg"}, dir_.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out,
      R"({"file":"nul.jpg","container":"jpeg","fields":{},"sources":{"iim":false,"xmp":false,"digest":"none"},)"
      R"("warnings":["XMP packet refused: cut short by a NUL byte"]})"
      "\n");
  const Finished text = picmeta_whole({"nul.jpg"}, dir_.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "======== nul.jpg\nno IPTC information found in this file\n");
  EXPECT_EQ(text.err, "picmeta: nul.jpg: warning: XMP packet refused: cut short by a NUL byte\n");
}

namespace {

// The cells of a CSV that --csv wrote, by file and column (empty cells
// left out).
std::map<std::string, std::map<std::string, std::string>> csv_cells(const std::string &text) {
  std::size_t at = 0;
  picmeta::batch::CsvParser parser([&](char *buffer, std::size_t size) {
    const std::size_t n = std::min(size, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
  std::vector<std::string> header, cells;
  picmeta::batch::CsvError error;
  EXPECT_TRUE(parser.next(header, error)) << error.text();
  std::map<std::string, std::map<std::string, std::string>> out;
  while (parser.next(cells, error))
    for (std::size_t i = 1; i < cells.size(); ++i)
      if (!cells[i].empty()) out[cells[0]][header[i]] = cells[i];
  EXPECT_EQ(error.message, "");
  return out;
}

// Export, edit in the table, apply: the files change in the edited cells
// and nowhere else, in every container the samples have here.
TEST(CliCsv, ExportEditApplyChangesExactlyTheEditedCells) {
  const fs::path samples = test_support::samples_dir();
  const std::vector<std::string> files = {
      "iptc-reference/IPTC-PhotometadataRef-Std2024.1.jpg",
      "containers/exiv2/Reagan.tiff",
      "containers/exiftool/PNG.png",
      "containers/exiv2/20110626_213900.psd",
      "containers/exiftool/GIF.gif",
      "containers/exiftool/JXL.jxl",
  };
  if (!fs::is_directory(samples)) {
    if (test_support::samples_required()) FAIL() << "no samples at " << samples;
    GTEST_SKIP() << "no samples at " << samples;
  }
  TempDir dir;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path from = samples / files[i];
    names.push_back("f" + std::to_string(i) + from.extension().string());
    fs::copy_file(from, dir.path() / names.back());
  }
  const Finished before = picmeta_whole({"--csv", "."}, dir.path());
  ASSERT_EQ(before.status, 0) << before.err;
  const auto cells = csv_cells(before.out);
  // The edit: a new headline everywhere, a formula-looking one in the first
  // file, a city in the reference image's second location removed.
  std::string edit = "file,headline,locationsShown[2].city\n";
  for (const std::string &n : names) {
    const std::string path = "./" + n;
    edit += path + ",";
    picmeta::batch::put_csv_cell(n == names[0] ? "=1+1" : "Edited, \"quoted\"", true, edit);
    edit += n == names[0] ? ",<remove>\n" : ",\n";
  }
  const Finished applied = picmeta_whole({"--apply", "-", "--csv"}, dir.path(), edit);
  EXPECT_EQ(applied.status, 0) << applied.err;
  const Finished after = picmeta_whole({"--csv", "."}, dir.path());
  auto expected = cells;
  for (const std::string &n : names) {
    const std::string path = "./" + n;
    expected[path]["headline"] = n == names[0] ? "=1+1" : "Edited, \"quoted\"";
  }
  ASSERT_TRUE(expected["./" + names[0]].count("locationsShown[2].city"));
  expected["./" + names[0]].erase("locationsShown[2].city");
  auto got = csv_cells(after.out);
  // The guard is said in the CSV, not held in the file.
  EXPECT_EQ(got["./" + names[0]]["headline"], "'=1+1");
  got["./" + names[0]]["headline"] = "=1+1";
  EXPECT_EQ(got, expected);
  // Applying the export of the files as they are now changes nothing.
  const Finished again = picmeta_whole({"--apply", "-", "--csv"}, dir.path(), after.out);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("written"), std::string::npos) << again.out;
}

}  // namespace
