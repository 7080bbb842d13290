// MetadataWriter: edits on every JPEG sample (read back by picmeta, and by
// ExifTool and Exiv2 where installed), the edit model, the file's safety
// (what a failure leaves, links, rights, locks), raw sidecars.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fields.hpp"
#include "iim_write.hpp"
#include "jpeg_builder.hpp"
#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "process.hpp"
#include "test_support.hpp"
#include "xmp.hpp"
#include "xmp_write.hpp"

namespace fs = std::filesystem;
using oracles::exiftool_json;
using oracles::other_tags;
using oracles::warnings;
using oracles::which;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::TPicMetaData;
using picmeta::WriteOptions;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Turns a record into one line of text, such as "Caption=from the sidecar|Keywords=[raw,]|", where
// an empty field leaves no trace. Comparing two records is then comparing two strings, and a
// failure prints both in full.
constexpr auto describe = test_fields::field_summary;

// Where the parts of a JPEG lie. The segments hold offsets and sizes, not bytes, so they mean
// something only together with the very string that was given to layout(). The image data runs
// from scan to the end of that string.
struct Layout {
  std::vector<pixmark_segment> segments;
  std::uint64_t scan = 0;
  bool ok = false;
};

Layout layout(const std::string &file) {
  Layout l;
  // The C function fills an array of the caller's, so the vector gets its full length before the
  // call and is cut to the n entries in use afterwards. n starts at 0, so a failing call that
  // leaves it alone gives an empty list.
  l.segments.resize(8192);
  std::size_t n = 0;
  l.ok = pixmark_jpeg_layout(reinterpret_cast<const unsigned char *>(file.data()), file.size(),
                             l.segments.data(), l.segments.size(), &n, &l.scan) == PIXMARK_OK;
  l.segments.resize(n);
  return l;
}

// The segments that a write keeps byte for byte, joined (the EXIF segment
// too unless its IFD0 holds IIM, which is written in step).
std::string kept_segments(const std::string &file, bool exif_iim = false) {
  const Layout l = layout(file);
  std::string out;
  // The kinds left out are those a write may compose anew, and MPF, whose offsets change when the
  // image data moves. Positions are not part of the result, so a kept segment may move, but its
  // order counts. The "|" after each one makes a shifted border visible: "ab|c|" differs from
  // "a|bc|".
  for (const pixmark_segment &s : l.segments)
    if (s.kind != PIXMARK_SEGMENT_XMP && s.kind != PIXMARK_SEGMENT_XMP_EXTENDED &&
        s.kind != PIXMARK_SEGMENT_PHOTOSHOP && s.kind != PIXMARK_SEGMENT_MPF &&
        (s.kind != PIXMARK_SEGMENT_EXIF || !exif_iim))
      out +=
          file.substr(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size)) + "|";
  return out;
}

// Sorted, because a directory iterator gives names in no fixed order and the tests compare with a
// fixed list. Names that begin with a dot are included, which is how a temporary file left behind
// shows up.
std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// One change of each kind: texts set, a list entry added, a date, a number and a field removed.
// The caption has two-byte UTF-8 characters as well as & and <, which XML must escape.
Edit sample_edit() {
  Edit e;
  e.set_text(Field::Caption, "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
  e.set_text(Field::City, "Z\xC3\xBCrich");
  e.add(Field::Keywords, "picmeta-added");
  // Days are counted from 1899-12-30: 36526 is 2000-01-01, so 36529 is three days later.
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  e.remove(Field::Headline);
  return e;
}

// Called when GoogleTest registers the suite, before a test runs, so it cannot skip or fail by
// itself. A row with an empty file name stands for missing samples, and the test body deals with
// it.
std::vector<test_support::SampleRow> jpeg_rows() {
  return test_support::sample_rows(test_support::samples_dir() / "expected-v2.jsonl");
}

class WriterSamples : public testing::TestWithParam<test_support::SampleRow> {};

// Every JPEG sample either takes the edit (it then reads back as the edit,
// its other segments and its image data unchanged) or refuses it (and is
// then byte for byte as it was, with nothing left beside it).
TEST_P(WriterSamples, EditReadsBackOrFileStaysAsItWas) {
  const test_support::SampleRow &row = GetParam();
  if (row.file.empty()) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  // The test works on a copy in a folder of its own: the sample stays as it is, and whatever else
  // turns up in the folder must come from the write.
  TempDir dir;
  const std::string path = dir / fs::path(row.file).filename().string();
  fs::copy_file(test_support::samples_dir() / row.file, path);
  const std::string before = read_file(path);

  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  TPicMetaData expected;
  // The expected result is made in memory: the fields as read before the write, with the same edit
  // applied. It is a record of its own because the reader is used again below for the written
  // file.
  expected.Assign(reader.fields());
  bool exif_iim = false;
  // Looked up before the write, since the answer decides whether kept_segments() leaves the EXIF
  // segment out of both the old and the new file. One matching location is enough.
  for (std::size_t i = 0; i < reader.elsewhere_count(); ++i)
    exif_iim = exif_iim || reader.elsewhere_location(i) == "APP1-Exif/IFD0/33723";
  const Edit edit = sample_edit();
  edit.apply(expected);

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, edit);
  const std::string after = read_file(path);
  // Checked ahead of the branch on the error, so it holds for a write and for a refusal alike:
  // just the photo is in the folder.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{fs::path(path).filename().string()});
  // A refusal is a valid result for a sample. It is printed so that the log shows which files
  // refuse and why, and the file must then have the same bytes as before.
  if (error) {
    std::printf("refused %s: %s\n", row.file.c_str(), error.message.c_str());
    EXPECT_EQ(after, before);
    return;
  }
  ASSERT_TRUE(writer.changed());
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_EQ(describe(reader.fields()), describe(expected));
  // The XMP holds every edited field (and every other field that XML can hold).
  for (Field f : {Field::Caption, Field::City, Field::Keywords, Field::DateCreated, Field::Priority,
                  Field::Headline}) {
    // Two records that hold one field each, so a difference names the field at fault and fields
    // outside the edit play no part. For Headline, which the edit removes, both come out empty.
    TPicMetaData want, got;
    want.AssignField(f, expected);
    got.AssignField(f, reader.xmp_fields());
    EXPECT_EQ(describe(got), describe(want));
  }
  // A digest says something only about IIM that is there. After the write it must fit the new IIM,
  // or a reader that relies on it would take the IIM for changed by a program that does not know
  // XMP.
  if (reader.sources().iim) {
    EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
  }
  // Both layouts are needed because the image data starts at a different offset once a segment has
  // grown or shrunk. Each file is compared from its own scan offset to its end, so anything that
  // follows the first image is covered too.
  const Layout old_layout = layout(before), new_layout = layout(after);
  ASSERT_TRUE(new_layout.ok);
  // The comparison stands inside EXPECT_TRUE, not EXPECT_EQ, so that a failure does not print two
  // whole images.
  EXPECT_TRUE(after.substr(static_cast<std::size_t>(new_layout.scan)) ==
              before.substr(static_cast<std::size_t>(old_layout.scan)))
      << "image data changed";
  EXPECT_TRUE(kept_segments(after, exif_iim) == kept_segments(before, exif_iim))
      << "other segments changed";
  // IIM in the EXIF segment takes the edit too.
  for (std::size_t i = 0; i < reader.elsewhere_count(); ++i) {
    if (reader.elsewhere_location(i) == "APP1-Exif/IFD0/33723") {
      EXPECT_EQ(picmeta::to_utf8(reader.elsewhere_fields(i).City()), "Z\xC3\xBCrich");
    }
  }

  // Setting what the file holds now changes nothing.
  Edit again;
  // The second edit names values the file has by now, including a field that is already gone. The
  // writer must see that nothing differs, report changed() as false for this call although the
  // last one was true, and leave each byte alone.
  again.set_text(Field::Caption, expected.Caption());
  std::vector<std::string> keywords;
  // Keywords that were in the sample come from the file, not from the edit, so each goes through
  // to_utf8 before it is handed back. An Edit refuses text that is not valid UTF-8.
  for (const std::string &k : *expected.Keywords()) keywords.push_back(picmeta::to_utf8(k));
  again.set_list(Field::Keywords, keywords);
  again.remove(Field::Headline);
  ASSERT_FALSE(writer.write(path, again));
  EXPECT_FALSE(writer.changed());
  EXPECT_TRUE(read_file(path) == after);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, WriterSamples, testing::ValuesIn(jpeg_rows()),
                         [](const auto &row) { return test_support::row_name(row.param); });

}  // namespace

// --- ExifTool and Exiv2 as readers ------------------------------------------

namespace {

// Gives what Exiv2 prints on its standard output. If the tool fails, the text lacks the line that
// the caller looks for, so the caller's check fails as well.
std::string exiv2_print(const char *what, const std::string &path) {
  return testing_process::run({{which("exiv2"), what, path}, {}, {}, {}, {}}).out;
}

// 1500 bytes stay under the 2000 that IIM keeps of a caption, so the whole text goes into the IIM
// as well as the XMP and the APP13 segment surely grows.
Edit caption_edit_long() {
  Edit e;
  e.set_text(Field::Caption, std::string(1500, 'm'));
  return e;
}

struct OracleCase {
  const char *file;
  bool iim;  // holds IIM: the edit shows there too
};

class WriterOracles : public testing::TestWithParam<OracleCase> {};

TEST_P(WriterOracles, ExifToolAndExiv2ReadTheEdit) {
  const OracleCase &c = GetParam();
  const fs::path sample = test_support::samples_dir() / c.file;
  if (!fs::exists(sample)) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  // The samples and the tools follow one rule: where samples are required a missing tool is a
  // failure, elsewhere the test is skipped.
  if (which("exiftool").empty() || which("exiv2").empty()) {
    if (test_support::samples_required()) FAIL() << "exiftool or exiv2 missing";
    GTEST_SKIP() << "exiftool or exiv2 missing (scripts/setup-deps installs them)";
  }
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(sample, path);
  // Taken before the write, because samples bring warnings and unusual tags of their own. The
  // checks at the end look at the difference between before and after, not at an empty list.
  const auto warnings_before = warnings(path);
  const auto others_before = other_tags(path);

  // The text before the x's takes 21 bytes (8 for "Caption ", 6 for three umlauts, 7 for the
  // rest), so the caption has 2121 bytes. XMP must hold all of them, IIM the first 2000. That cut
  // falls among the x's and splits no character.
  const std::string caption = "Caption \xC3\xA4\xC3\xB6\xC3\xBC & <b> " + std::string(2100, 'x');
  Edit edit;
  edit.set_text(Field::Caption, caption);
  edit.set_text(Field::City, "Z\xC3\xBCrich");
  edit.set_list(Field::Keywords, {"eins", "zwei", "drei \xE2\x82\xAC"});
  edit.set_date(36529);
  edit.set_priority(3);
  edit.set_text(Field::ByLine, "A. Fotograf");
  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, edit);
  ASSERT_FALSE(error) << error.message;

  const nlohmann::json tags =
      exiftool_json({"-XMP:all", "-IPTC:all", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), caption);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Z\xC3\xBCrich");
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
  // ExifTool prints dates with colons, whatever form the file holds.
  EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
  EXPECT_EQ(tags["XMP-photoshop:Urgency"], 3);
  EXPECT_EQ(tags.value("XMP-dc:Creator", ""), "A. Fotograf");
  if (c.iim) {
    // Cut to IIM's 2000 bytes.
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), caption.substr(0, 2000));
    EXPECT_EQ(tags.value("IPTC:City", ""), "Z\xC3\xBCrich");
    EXPECT_EQ(tags["IPTC:Keywords"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
    EXPECT_EQ(tags.value("IPTC:DateCreated", ""), "2000:01:04");
    EXPECT_EQ(tags["IPTC:Urgency"], 3);
    EXPECT_EQ(tags.value("IPTC:By-line", ""), "A. Fotograf");
    // ExifTool works out CurrentIPTCDigest from the IIM it finds, while IPTCDigest is the value
    // stored in the file. The two defaults differ ("none" and "") so that a file with neither does
    // not pass as a match.
    EXPECT_EQ(tags.value("Photoshop:IPTCDigest", "none"), tags.value("File:CurrentIPTCDigest", ""));
    // The search text includes Exiv2's column padding. The 7 is the length in bytes: "Zürich" has
    // six letters, and ü takes two bytes in UTF-8.
    EXPECT_NE(
        exiv2_print("-pi", path)
            .find("Iptc.Application2.City                       String      7  Z\xC3\xBCrich"),
        std::string::npos);
  } else {
    // A write adds no IIM to a file that had none: the edit is then in the XMP alone.
    EXPECT_FALSE(tags.contains("IPTC:Caption-Abstract"));
  }
  EXPECT_NE(exiv2_print("-px", path)
                .find("Xmp.photoshop.City                           XmpText     7  Z\xC3\xBCrich"),
            std::string::npos);

  // No new warning, no other tag changed.
  for (const std::string &w : warnings(path))
    if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
  // Compared in both directions: the first loop finds tags that were lost or got another value,
  // the second finds tags that were not there before.
  const auto others_after = other_tags(path);
  for (const auto &[key, value] : others_before) {
    const auto it = others_after.find(key);
    EXPECT_TRUE(it != others_after.end() && it->second == value) << key << " changed";
  }
  for (const auto &[key, value] : others_after)
    EXPECT_TRUE(others_before.contains(key)) << key << " added";
}

INSTANTIATE_TEST_SUITE_P(
    Samples, WriterOracles,
    testing::Values(
        OracleCase{"exiftool/IPTC.jpg", true}, OracleCase{"exiftool/XMP.jpg", false},
        OracleCase{"exiftool/MWG.jpg", true}, OracleCase{"exiftool/PhotoMechanic.jpg", true},
        OracleCase{"exiftool/ExtendedXMP.jpg", false}, OracleCase{"exiftool/Writer.jpg", false},
        OracleCase{"exiv2/Reagan.jpg", true}, OracleCase{"exiv2/iptc-psAPP13-wIPTCbeg.jpg", true},
        OracleCase{"exifr/iptc-staff-photographer-example.jpg", true},
        OracleCase{"exif-samples/no_exif.jpg", true}, OracleCase{"exiftool/ExifTool.jpg", true},
        OracleCase{"exif-samples/canon_hdr_YES.jpg", true}),
    [](const auto &test) {
      std::string name;
      // GoogleTest accepts letters, digits and underscores in a test name and wants each name
      // once, so "exiftool/IPTC.jpg" becomes "exiftool_IPTC_jpg". The cast is needed because
      // isalnum is undefined for a negative char.
      for (const char ch : std::string(test.param.file))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace

// The images that MPF points to lie after the first image's data; their
// offsets count from the MPF segment, so with APP13 after it growing they
// grow by as much.
TEST(WriterMpf, MpfOffsetsMoveWithTheImages) {
  const fs::path sample = test_support::samples_dir() / "exiftool" / "ExifTool.jpg";
  if (!fs::exists(sample) || which("exiftool").empty())
    GTEST_SKIP() << "sample or exiftool missing";
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(sample, path);
  // The number of bytes from the MPF segment to the image data, or -1 for a file without such a
  // segment, which the check for a positive distance below then catches.
  const auto distance = [](const std::string &file) {
    const Layout l = layout(file);
    for (const pixmark_segment &s : l.segments)
      if (s.kind == PIXMARK_SEGMENT_MPF) return static_cast<long long>(l.scan - s.offset);
    return -1LL;
  };
  const std::string before = read_file(path);
  const long long start = exiftool_json({"-MPImageStart"}, path)["MPImage2:MPImageStart"];
  MetadataWriter w;
  ASSERT_FALSE(w.write(path, caption_edit_long()));
  const std::string after = read_file(path);
  ASSERT_GT(distance(before), 0);
  const long long moved = exiftool_json({"-MPImageStart"}, path)["MPImage2:MPImageStart"];
  // Makes sure the case is a real one: a segment between the MPF and the image data has changed
  // its size. If only segments before the MPF had grown, everything would have moved together and
  // offsets left as they were would still be right.
  EXPECT_NE(distance(after), distance(before));
  // ExifTool gives the start in the file: it moves with the image data.
  EXPECT_EQ(moved - start, static_cast<long long>(layout(after).scan - layout(before).scan));
}

// --- The file's safety --------------------------------------------------------

namespace {

const fs::path iptc_sample = test_support::samples_dir() / "exiftool" / "IPTC.jpg";

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in:
// inside a helper they would end the helper and the test would run on. The do/while makes it one
// statement that takes a semicolon.
#define NEED_SAMPLE()                                                    \
  do {                                                                   \
    if (!fs::exists(iptc_sample)) {                                      \
      if (test_support::samples_required()) FAIL() << "samples missing"; \
      GTEST_SKIP() << "samples missing";                                 \
    }                                                                    \
  } while (0)

Edit caption_edit(const std::string &caption = "changed") {
  Edit e;
  e.set_text(Field::Caption, caption);
  return e;
}

// An unreadable file gives a text that no test expects, so a comparison with the wanted caption
// fails and shows the reason.
std::string caption_of(const std::string &path) {
  MetadataReader r;
  if (r.read_file(path.c_str())) return "<unreadable>";
  return r.fields().Caption();
}

TEST(WriterSafety, SymbolicLinkIsWrittenThroughAndStaysALink) {
  NEED_SAMPLE();
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const std::string target = dir / "real/photo.jpg";
  fs::copy_file(iptc_sample, target);
  // The link is relative, so it counts from the link's own folder and not from the working
  // directory. The writer has to find the target before it replaces anything: a new file renamed
  // onto link.jpg would take the place of the link and leave real/photo.jpg old.
  fs::create_symlink("real/photo.jpg", dir.path() / "link.jpg");
  MetadataWriter w;
  ASSERT_FALSE(w.write(dir / "link.jpg", caption_edit()));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.jpg"));
  EXPECT_EQ(caption_of(target), "changed");
  EXPECT_EQ(entries(dir.path() / "real"), std::vector<std::string>{"photo.jpg"});
}

TEST(WriterSafety, HardLinksAreRefusedUnlessInPlace) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string a = dir / "a.jpg", b = dir / "b.jpg";
  fs::copy_file(iptc_sample, a);
  // A usual write puts a new file at the name, so one of two hard links would get the new bytes
  // and the other would keep the old ones. Hence the refusal. Writing in place changes the one
  // file that both names share.
  fs::create_hard_link(a, b);
  const std::string before = read_file(a);
  MetadataWriter w;
  const picmeta::WriteError refused = w.write(a, caption_edit());
  EXPECT_NE(refused.message.find("hard links"), std::string::npos) << refused.message;
  EXPECT_EQ(read_file(a), before);

  struct stat st_before {};
  ::stat(a.c_str(), &st_before);
  WriteOptions in_place;
  in_place.in_place = true;
  ASSERT_FALSE(w.write(a, caption_edit(), in_place));
  struct stat st_after {};
  ::stat(b.c_str(), &st_after);
  // The write was given a, and everything is checked through b: the same inode, still two names,
  // and the new caption. That holds only if the bytes changed inside the shared file.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_nlink, 2u);
  EXPECT_EQ(caption_of(b), "changed");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

TEST(WriterSafety, ModeAndTimeAreKept) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(iptc_sample, path);
  ::chmod(path.c_str(), 0640);
  // The first entry is the access time, the second the modification time. The 5 nanoseconds show
  // whether the time is kept in full or only to the second.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 5}};
  ::utimensat(AT_FDCWD, path.c_str(), old_times, 0);
  WriteOptions keep;
  keep.keep_time = true;
  MetadataWriter w;
  ASSERT_FALSE(w.write(path, caption_edit(), keep));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits and leaves the rights with the set-id and sticky bits, so an
  // extra bit would show as well as a missing one.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // Without keep_time the file gets the time of the write. 1000000000 seconds is a moment in
  // September 2001, so a write made today is later by far. The path is looked up again because the
  // write may have put a new file there.
  ASSERT_FALSE(w.write(path, caption_edit("again")));
  ::stat(path.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
}

TEST(WriterSafety, LockedFileIsRefused) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(iptc_sample, path);
  const std::string before = read_file(path);
  // A flock lock belongs to the open file, not to the process, so this second descriptor stands in
  // for another program although it is in the same process. Closing it gives up the lock, after
  // which the same edit must succeed.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  MetadataWriter w;
  const picmeta::WriteError e = w.write(path, caption_edit());
  ::close(other);
  EXPECT_NE(e.message.find("another program"), std::string::npos) << e.message;
  EXPECT_EQ(read_file(path), before);
  ASSERT_FALSE(w.write(path, caption_edit()));
}

// Three temporary files of other photos lie in the folder, so the clean-up covers more than the
// file being written. An unlocked one that is an hour old goes, a locked one stays whatever its
// age, and an unlocked one that was just made stays too.
TEST(WriterSafety, LeftoversOfAKilledRunAreCleanedAndLiveOnesKept) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(iptc_sample, path);
  write_file(dir.path() / ".old.jpg.picmeta-tmp", "left by a killed run");
  // Set back by an hour: with a fresh time it would look just like the .fresh file below, which
  // has to stay.
  fs::last_write_time(dir.path() / ".old.jpg.picmeta-tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(dir.path() / ".busy.jpg.picmeta-tmp", "being written");
  const int busy = ::open((dir / ".busy.jpg.picmeta-tmp").c_str(), O_RDONLY | O_CLOEXEC);
  // The lock has to last until the write is over, since it is what marks this file as being in
  // use.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  // Just made by a writer (of another thread or program) that has not
  // locked it yet.
  write_file(dir.path() / ".fresh.jpg.picmeta-tmp", "just made");
  MetadataWriter w;
  ASSERT_FALSE(w.write(path, caption_edit()));
  ::close(busy);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".busy.jpg.picmeta-tmp",
                                                           ".fresh.jpg.picmeta-tmp", "photo.jpg"}));
}

TEST(WriterSafety, ReadOnlyPlacesAreRefusedAndLeftAlone) {
  NEED_SAMPLE();
  if (::geteuid() == 0) GTEST_SKIP() << "rights do not bind the superuser";
  TempDir dir;
  fs::create_directory(dir.path() / "ro");
  const std::string in_ro = dir / "ro/photo.jpg";
  const std::string ro_file = dir / "photo.jpg";
  fs::copy_file(iptc_sample, in_ro);
  fs::copy_file(iptc_sample, ro_file);
  ::chmod((dir / "ro").c_str(), 0555);
  ::chmod(ro_file.c_str(), 0444);
  const std::string before = read_file(in_ro);
  MetadataWriter w;
  // Two different obstacles. In the folder with mode 0555 no new file can be made beside the
  // photo. The other photo lies in a writable folder, where a rename would succeed whatever the
  // file's mode, yet its 0444 must be respected.
  EXPECT_TRUE(w.write(in_ro, caption_edit()));
  EXPECT_TRUE(w.write(ro_file, caption_edit()));
  EXPECT_EQ(read_file(in_ro), before);
  EXPECT_EQ(read_file(ro_file), before);
  EXPECT_EQ(entries(dir.path() / "ro"), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"photo.jpg", "ro"}));
}

TEST(WriterSafety, DryRunWritesNothing) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(iptc_sample, path);
  const std::string before = read_file(path);
  WriteOptions dry;
  dry.dry_run = true;
  MetadataWriter w;
  // Everything but the writing takes place: changed() and fields() tell what a real run would do,
  // while the file keeps its bytes.
  ASSERT_FALSE(w.write(path, caption_edit(), dry));
  EXPECT_TRUE(w.changed());
  EXPECT_EQ(w.fields().Caption(), "changed");
  EXPECT_EQ(read_file(path), before);
}

TEST(WriterSafety, OtherContainersAndMissingFilesAreRefused) {
  TempDir dir;
  // The length is given for each literal that may hold zero bytes, since a plain C string would
  // end at the first one. Here that is the eight-byte PNG signature, followed by 32 zeros.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(32, '\0');
  write_file(dir.path() / "a.png", png);
  // A JPEG cut short: its first segment declares a length of 0x0010, which is 16 bytes with the
  // two of the length itself, but only the four of "JFIF" follow where 14 should.
  write_file(dir.path() / "b.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
  write_file(dir.path() / "c.txt", "plain text, no image");
  MetadataWriter w;
  EXPECT_FALSE(w.write(dir / "a.png", caption_edit()).message.empty());
  EXPECT_NE(w.write(dir / "b.jpg", caption_edit()).message.find("ends before"), std::string::npos);
  EXPECT_NE(w.write(dir / "c.txt", caption_edit()).message.find("not an image"), std::string::npos);
  EXPECT_EQ(w.write(dir / "none.jpg", caption_edit()).os_error, ENOENT);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.png", "b.jpg", "c.txt"}));
  EXPECT_EQ(read_file(dir / "a.png"), png);
}

// --- Large XMP: standard and extended -------------------------------------------

TEST(WriterXmp, TooLargeForOneSegmentGoesToExtendedXmp) {
  NEED_SAMPLE();
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  fs::copy_file(iptc_sample, path);
  // IIM keeps 2000 bytes of the caption; XMP all of it, in two packets.
  std::string caption;
  // Adds numbered sentences until the text has at least 150000 bytes. A JPEG segment can hold no
  // more than 65535, so the caption alone needs more than two. As no two sentences are alike, a
  // part lost, repeated or put in the wrong order would show.
  for (int i = 0; caption.size() < 150000; ++i) caption += "sentence " + std::to_string(i) + ". ";
  std::vector<std::string> keywords;
  for (int i = 0; i < 300; ++i) keywords.push_back("keyword " + std::to_string(i));
  Edit e;
  e.set_list(Field::Keywords, keywords);
  e.set_text(Field::Caption, caption);
  MetadataWriter w;
  const picmeta::WriteError error = w.write(path, e);
  ASSERT_FALSE(error) << error.message;
  MetadataReader r;
  ASSERT_FALSE(r.read_file(path.c_str()));
  EXPECT_EQ(r.fields().Keywords()->items(), keywords);
  EXPECT_TRUE(r.fields().Caption() == caption);
  EXPECT_EQ(r.iim_fields().Caption().size(), 2000u);
  if (!which("exiftool").empty()) {
    const nlohmann::json tags = exiftool_json({"-XMP-dc:all"}, path);
    EXPECT_EQ(tags["XMP-dc:Subject"].size(), keywords.size());
    EXPECT_TRUE(tags["XMP-dc:Description"] == caption);
    // An empty set: no warning at all is accepted here, so the packets must fit together for
    // ExifTool too, not just for picmeta's own reader.
    EXPECT_EQ(warnings(path), std::set<std::string>{});
  }
  // And back into one segment.
  Edit small;
  small.set_list(Field::Keywords, {"few"});
  ASSERT_FALSE(w.write(path, small));
  ASSERT_FALSE(r.read_file(path.c_str()));
  EXPECT_EQ(r.fields().Keywords()->items(), std::vector<std::string>{"few"});
}

// --- The XMP document: packets edited in place ------------------------------------

constexpr std::string_view dc_uri = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view ps_uri = "http://ns.adobe.com/photoshop/1.0/";

// A packet of one rdf:RDF holding `descriptions`.
std::string rdf_packet(std::string_view descriptions) {
  // The text goes in unescaped, so the caller must give well-formed XML. Only the prefixes x and
  // rdf are bound here: each description has to declare the others it uses, which is what many of
  // the cases are about.
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         std::string(descriptions) + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The declarations of both namespaces, with `rest` put straight behind them. The caller brings the
// space before a further attribute or the ">" that closes the tag.
std::string dc_ps(std::string_view rest = {}) {
  return "xmlns:dc=\"" + std::string(dc_uri) + "\" xmlns:photoshop=\"" + std::string(ps_uri) +
         "\"" + std::string(rest);
}

// The fields of a packet as describe() prints them, or "refused". The two cannot be mixed up: a
// record with fields has the form "Name=value|" and an empty one gives an empty string.
std::string fields_of(std::string_view packet) {
  picmeta::XmpReader reader;
  if (!reader.read_main({reinterpret_cast<const unsigned char *>(packet.data()), packet.size()}))
    return "refused";
  TPicMetaData record;
  reader.fields(record);
  return describe(record);
}

// One packet before the edit, and pieces of text to look for after it. The pieces in `present` are
// exact, with their white space, so they also show where a new property goes and which prefix it
// gets. Those in `absent` catch old values and needless declarations.
struct PacketEdit {
  const char *name;
  std::string packet;
  std::vector<std::string> present;  // in the new packet, as written
  std::vector<std::string> absent;
  std::string caption = "new caption";
};

// Each packet gets the same edit: Caption, Headline, City and Keywords set,
// ObjectName (dc:title) removed.
const std::vector<PacketEdit> packet_edits = {
    {"prefixes_bound_to_other_namespaces",
     rdf_packet("<rdf:Description rdf:about=\"\" xmlns:dc=\"urn:other\" "
                "xmlns:photoshop=\"urn:ps\"><dc:description>kept</dc:description>"
                "<photoshop:City>kept</photoshop:City></rdf:Description>"),
     {"<dc:description>kept</dc:description><photoshop:City>kept</photoshop:City>",
      "xmlns:photoshop=\"urn:ps\" xmlns:dc1=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:photoshop1=\"http://ns.adobe.com/photoshop/1.0/\">",
      "<dc1:description><rdf:Alt><rdf:li xml:lang=\"x-default\">new caption</rdf:li>",
      "<photoshop1:City>new city</photoshop1:City>"},
     {}},
    {"other_prefixes_and_languages",
     rdf_packet("<rdf:Description rdf:about=\"\" xmlns:d=\"" + std::string(dc_uri) +
                "\"><d:description><rdf:Alt>\n <rdf:li xml:lang=\"de\">de</rdf:li>\n <rdf:li "
                "xml:lang=\"X-DEFAULT\">old</rdf:li>\n</rdf:Alt></d:description><d:title><rdf:Alt>"
                "<rdf:li xml:lang=\"x-default\">t</rdf:li></rdf:Alt></d:title></rdf:Description>"),
     {"<d:description><rdf:Alt>\n <rdf:li xml:lang=\"de\">de</rdf:li>\n <rdf:li "
      "xml:lang=\"X-DEFAULT\">new caption</rdf:li>\n</rdf:Alt></d:description>",
      "<d:subject><rdf:Bag><rdf:li>dawn</rdf:li><rdf:li>ferry</rdf:li></rdf:Bag></d:subject>"},
     {"title", "xmlns:dc="}},
    {"no_default_language",
     rdf_packet("<rdf:Description " + dc_ps() +
                "><dc:description><rdf:Alt><rdf:li xml:lang=\"fr\">fr</rdf:li></rdf:Alt>"
                "</dc:description></rdf:Description>"),
     {"<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">new caption</rdf:li><rdf:li "
      "xml:lang=\"fr\">fr</rdf:li></rdf:Alt></dc:description>"},
     {}},
    {"default_namespace",
     rdf_packet("<rdf:Description rdf:about=\"\" xmlns=\"" + std::string(ps_uri) +
                "\"><Headline>old</Headline><Credit>kept</Credit></rdf:Description>"),
     {"<Headline>new headline</Headline><Credit>kept</Credit>", "<City>new city</City>",
      "xmlns=\"http://ns.adobe.com/photoshop/1.0/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"},
     {"photoshop:"}},
    {"attributes",
     rdf_packet("<rdf:Description rdf:about=\"\" " +
                dc_ps(" photoshop:Headline=\"old\" photoshop:Credit=\"kept\" "
                      "photoshop:City=\"old\"/>")),
     {"photoshop:Credit=\"kept\">", "<photoshop:Headline>new headline</photoshop:Headline>"},
     {"photoshop:Headline=", "photoshop:City="}},
    {"two_descriptions",
     rdf_packet("\n <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                "xmp:Rating=\"3\"/>\n <rdf:Description rdf:about=\"\" " +
                dc_ps(">\n  <photoshop:Headline>old</photoshop:Headline>\n  "
                      "<photoshop:Headline>again</photoshop:Headline>\n "
                      "</rdf:Description>\n")),
     {"xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" xmp:Rating=\"3\"><dc:description>",
      "\n  <photoshop:Headline>new headline</photoshop:Headline>\n  \n </rdf:Description>"},
     {"again"}},
    {"descriptions_inside_values",
     rdf_packet("<rdf:Description rdf:about=\"\" " +
                dc_ps(" xmlns:I=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"><I:Location>"
                      "<rdf:Description><photoshop:City>kept</photoshop:City></rdf:Description>"
                      "</I:Location></rdf:Description>")),
     {"<photoshop:City>kept</photoshop:City>", "<photoshop:City>new city</photoshop:City>"},
     {}},
    {"declared_on_the_properties",
     rdf_packet("<rdf:Description rdf:about=\"\"><dc:description xmlns:dc=\"" +
                std::string(dc_uri) +
                "\"><rdf:Alt><rdf:li xml:lang=\"x-default\">old</rdf:li></rdf:Alt>"
                "</dc:description><photoshop:Headline xmlns:photoshop=\"" +
                std::string(ps_uri) + "\">old</photoshop:Headline></rdf:Description>"),
     {"<dc:description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><rdf:Alt><rdf:li "
      "xml:lang=\"x-default\">new caption</rdf:li>",
      "<rdf:Description xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" rdf:about=\"\">",
      "<photoshop:Headline>new headline</photoshop:Headline>"},
     {}},
    {"text_escaped",
     rdf_packet("<rdf:Description rdf:about=\"\" " +
                dc_ps(" photoshop:Credit=\"&quot;a&amp;b&lt;&#10;\"><photoshop:Source>&lt;&#13;"
                      "&amp;\xC3\xA9</photoshop:Source></rdf:Description>")),
     {"photoshop:Credit=\"&quot;a&amp;b&lt;&#10;\"",
      "<photoshop:Source>&lt;&#13;&amp;\xC3\xA9</photoshop:Source>",
      "<rdf:li xml:lang=\"x-default\">a &amp; b &lt;c&gt; \"q\" '\xC3\xA9'&#13;\nz</rdf:li>"},
     {},
     "a & b <c> \"q\" '\xC3\xA9'\r\nz"},
};

class WriterXmpDocument : public ::testing::TestWithParam<PacketEdit> {};

TEST_P(WriterXmpDocument, EditReadsBackAndTheRestStays) {
  const PacketEdit &c = GetParam();
  // `packet` is merely a view and may look into `text`, so `text` has to live as long as the view
  // is used.
  std::string text;
  std::string_view packet;
  ASSERT_TRUE(picmeta::detail::packet_text(
      {reinterpret_cast<const unsigned char *>(c.packet.data()), c.packet.size()}, text, packet));
  const std::string before = fields_of(packet);
  ASSERT_NE(before, "refused");
  TPicMetaData values;
  values.setCaption(c.caption);
  values.setHeadline("new headline");
  values.setCity("new city");
  picmeta::TStringList keywords;
  keywords.Add("dawn");
  keywords.Add("ferry");
  values.setKeywords(&keywords);
  // Marks the fields that the edit touches. ObjectName is marked but has no value in `values`, and
  // this pair means removal. A field that is not marked keeps its property, even though `values`
  // is empty there too.
  picmeta::detail::FieldSet touch{};
  for (const Field f :
       {Field::Caption, Field::Headline, Field::City, Field::Keywords, Field::ObjectName})
    touch[static_cast<std::size_t>(f)] = true;

  picmeta::detail::XmpDocument doc;
  ASSERT_EQ(doc.load(packet), "");
  doc.set(touch, values);
  const std::string out = doc.serialise(0);
  for (const std::string &s : c.present)
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
  for (const std::string &s : c.absent)
    EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;

  // Read back: the edit, and every other field as it was.
  TPicMetaData expected;
  {
    // Read from the old packet and then changed by hand, so fields outside the edit, such as the
    // Credit of the attributes case, must come through as they were.
    picmeta::XmpReader reader;
    ASSERT_TRUE(
        reader.read_main({reinterpret_cast<const unsigned char *>(packet.data()), packet.size()}));
    reader.fields(expected);
  }
  expected.setCaption(c.caption);
  expected.setHeadline("new headline");
  expected.setCity("new city");
  expected.setKeywords(&keywords);
  expected.setText(Field::ObjectName, "");
  EXPECT_EQ(fields_of(out), describe(expected)) << out;
  // Loaded again, it holds the fields and is written again as it is.
  picmeta::detail::XmpDocument again;
  // The result is loaded once more: what serialise gives must be a valid input for load, and with
  // no edit in between must come out the same to the byte. Otherwise a packet would change a
  // little each time it is written.
  ASSERT_EQ(again.load(out), "");
  EXPECT_TRUE(again.holds_any(touch));
  EXPECT_EQ(again.serialise(0), out);
}

INSTANTIATE_TEST_SUITE_P(Packets, WriterXmpDocument, ::testing::ValuesIn(packet_edits),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(WriterXmpDocument, NewPacketAndExtendedPacket) {
  picmeta::detail::XmpDocument doc, extended;
  // An empty text is no error: it starts a new packet. This differs from a text that has something
  // in it but no element, which load refuses.
  ASSERT_EQ(doc.load({}), "");
  TPicMetaData values;
  values.setCaption("c");
  values.setHeadline("h");
  picmeta::detail::FieldSet touch{};
  touch[static_cast<std::size_t>(Field::Caption)] = true;
  touch[static_cast<std::size_t>(Field::Headline)] = true;
  doc.set(touch, values);
  // The whole text is compared, so it fixes the form of a new packet: with false as second
  // argument the bare x:xmpmeta element, the namespaces declared on the Description, the caption
  // as an rdf:Alt with one x-default entry and the headline as a plain element.
  EXPECT_EQ(doc.serialise(0, false),
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
            "rdf:about=\"\"><dc:description><rdf:Alt><rdf:li "
            "xml:lang=\"x-default\">c</rdf:li></rdf:Alt></dc:description><photoshop:Headline>h</"
            "photoshop:Headline></rdf:Description></rdf:RDF></x:xmpmeta>");

  // The largest property moves, declaring what it uses; the GUID stays.
  ASSERT_EQ(extended.load({}), "");
  doc.set_extended_guid("0123456789ABCDEF0123456789ABCDEF");
  // Measured after the GUID is set, because that attribute adds to the length. The limit is one
  // byte below it, so the packet just fails to fit and a property has to move. With its Alt and li
  // around the text, the caption is the longest one.
  const std::size_t size = doc.serialise(0, false).size();
  ASSERT_TRUE(doc.move_largest(extended, size - 1));
  const std::string main = doc.serialise(0), ext = extended.serialise(0, false);
  EXPECT_EQ(main.find("dc:description"), std::string::npos) << main;
  EXPECT_NE(main.find("xmpNote:HasExtendedXMP=\"0123456789ABCDEF0123456789ABCDEF\""),
            std::string::npos);
  EXPECT_NE(ext.find("<dc:description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                     "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Alt>"),
            std::string::npos)
      << ext;
  picmeta::XmpReader reader;
  ASSERT_TRUE(
      reader.read_main({reinterpret_cast<const unsigned char *>(main.data()), main.size()}));
  EXPECT_EQ(reader.extended_guid(), "0123456789ABCDEF0123456789ABCDEF");
  // Read after the main packet, and both before fields() is called: the headline now comes from
  // one and the caption from the other, and together they must give the values set at the start.
  ASSERT_TRUE(
      reader.read_extended({reinterpret_cast<const unsigned char *>(ext.data()), ext.size()}));
  TPicMetaData got;
  reader.fields(got);
  EXPECT_EQ(describe(got), describe(values));
}

TEST(WriterXmpDocument, DoctypeAndMalformedTextAreRefused) {
  picmeta::detail::XmpDocument doc;
  // load returns the reason for a refusal and an empty string for success. Apart from its doctype
  // this packet is well formed, so the doctype alone must be why it is refused. The second text
  // closes the wrong tag, and the third has no element.
  EXPECT_NE(doc.load("<!DOCTYPE x:xmpmeta><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"), "");
  EXPECT_NE(doc.load("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a></b></x:xmpmeta>"), "");
  EXPECT_NE(doc.load("<?xpacket begin=\"\"?><!-- no element -->"), "");
}

}  // namespace

// --- Raw files: their sidecars ------------------------------------------------------

namespace {

// A sidecar's fields: the whole file is the packet.
std::string sidecar_fields(const std::string &path) {
  const std::vector<unsigned char> bytes = test_support::read_bytes(path);
  picmeta::XmpReader reader;
  if (!reader.read_main(bytes)) return "<refused>";
  TPicMetaData d;
  reader.fields(d);
  return describe(d);
}

TEST(WriterSidecar, RawFileGetsANewSidecarAndStaysAsItWas) {
  const fs::path nef = test_support::samples_dir() / "containers" / "exiftool" / "Nikon.nef";
  if (!fs::exists(nef)) GTEST_SKIP() << "samples missing";
  TempDir dir;
  const std::string path = dir / "DSC_0001.NEF";
  fs::copy_file(nef, path);
  const std::string before = read_file(path);
  MetadataWriter w;
  Edit e = caption_edit("from the sidecar");
  e.add(Field::Keywords, "raw");
  const picmeta::WriteError error = w.write(path, e);
  ASSERT_FALSE(error) << error.message;
  EXPECT_TRUE(w.to_sidecar());
  // The sidecar's name is the photo's with its extension replaced, in lower case though the photo
  // ends in .NEF. written_path() names the sidecar, not the file given to write().
  EXPECT_EQ(w.written_path(), dir / "DSC_0001.xmp");
  EXPECT_EQ(read_file(path), before);
  // A new sidecar holds the two fields of the edit and nothing more.
  EXPECT_EQ(sidecar_fields(dir / "DSC_0001.xmp"), "Caption=from the sidecar|Keywords=[raw,]|");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"DSC_0001.NEF", "DSC_0001.xmp"}));
}

// A DNG is written in place; one with a sidecar has its edit go there,
// since reading takes the sidecar's fields first.
TEST(WriterSidecar, DngIsWrittenInPlaceUnlessItHasASidecar) {
  const fs::path dng = test_support::samples_dir() / "containers" / "exiftool" / "DNG.dng";
  if (!fs::exists(dng)) GTEST_SKIP() << "samples missing";
  TempDir dir;
  const std::string path = dir / "IMG_1.dng";
  fs::copy_file(dng, path);
  MetadataWriter w;
  ASSERT_FALSE(w.write(path, caption_edit("in the DNG")));
  EXPECT_FALSE(w.to_sidecar());
  MetadataReader r;
  ASSERT_FALSE(r.read_file(path.c_str()));
  EXPECT_EQ(r.fields().Caption(), "in the DNG");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"IMG_1.dng"}));

  // An almost empty packet is enough: that the sidecar exists, not what it holds, sends the edit
  // there.
  write_file(dir / "IMG_1.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
  // Read after the first write, so it includes the caption "in the DNG". That one stays in the
  // photo while the new caption goes into the sidecar.
  const std::string before = read_file(path);
  ASSERT_FALSE(w.write(path, caption_edit("in the sidecar")));
  EXPECT_TRUE(w.to_sidecar());
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(sidecar_fields(dir / "IMG_1.xmp"), "Caption=in the sidecar|");
}

TEST(WriterSidecar, ExistingSidecarIsUpdatedAndKeepsTheRest) {
  TempDir dir;
  // The smallest little-endian TIFF: the mark "II", 42 ("*" and a zero), the directory's offset 8
  // and, at byte 8, a count of no entries. The length 10 is given because of the zero bytes.
  write_file(dir.path() / "img.cr2", std::string("II*\0\x08\0\0\0\0\0", 10));
  // The full file name with .xmp added. With img.xmp there as well, this one is chosen, and the
  // other must keep its bytes.
  const std::string side = dir / "img.cr2.xmp";
  write_file(side,
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
             "rdf:about=\"\" xmlns:darktable=\"http://darktable.sf.net/\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" darktable:xmp_version=\"5\">"
             "<dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>"
             "<darktable:history><rdf:Seq><rdf:li darktable:operation=\"exposure\"/></rdf:Seq>"
             "</darktable:history></rdf:Description></rdf:RDF></x:xmpmeta>");
  // A Lightroom sidecar beside it is not the one.
  write_file(dir.path() / "img.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
  MetadataWriter w;
  Edit e;
  e.add(Field::Keywords, "new");
  e.set_text(Field::Headline, "head");
  const picmeta::WriteError error = w.write(dir / "img.cr2", e);
  ASSERT_FALSE(error) << error.message;
  EXPECT_EQ(w.written_path(), side);
  const std::string text = read_file(side);
  // Properties of a namespace that picmeta has no fields for must survive the edit, both as
  // attributes and nested in a list.
  EXPECT_NE(text.find("darktable:operation=\"exposure\""), std::string::npos) << text;
  EXPECT_NE(text.find("darktable:xmp_version=\"5\""), std::string::npos) << text;
  EXPECT_EQ(sidecar_fields(side), "Headline=head|Keywords=[old,new,]|");
  EXPECT_EQ(read_file(dir.path() / "img.xmp"), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
}

// --- The edit model and the IIM composition ---------------------------------------------

TEST(WriterEdit, ChangesApplyInOrder) {
  TPicMetaData d;
  d.Keywords()->Add("a");
  d.Keywords()->Add("b");
  d.Keywords()->Add("a");
  d.setCaption("old");
  Edit e;
  e.add(Field::Keywords, "c");
  // Takes out each entry that equals the text. The list was a, b, a and has c added first, so a,
  // b, a, c becomes b, c.
  e.remove_entry(Field::Keywords, "a");
  e.set(Field::Priority, "4");
  e.set(Field::DateCreated, "2024-02-29");
  // An empty text removes the field: no Caption appears in the result although the record started
  // with "old".
  e.set(Field::Caption, "");
  // A single text set on a list field becomes a list with one entry.
  e.set(Field::SupplementalCategorys, "one");
  e.apply(d);
  EXPECT_EQ(describe(d),
            "DateCreated=2024-02-29|Priority=4|SupplementalCategorys=[one,]|Keywords=[b,c,]|");
}

TEST(WriterEdit, BadValuesAreRefused) {
  // A day that 2023 does not have, a month without its leading zero, a priority of two digits and
  // one that is no number, a control character, and the first byte of a two-byte UTF-8 character
  // with no second. The Edit throws by itself, so bad input is stopped before a file is involved.
  const std::vector<std::pair<Field, std::string>> bad = {
      {Field::DateCreated, "2023-02-29"},
      {Field::DateCreated, "2023-2-28"},
      {Field::Priority, "10"},
      {Field::Priority, "x"},
      {Field::Caption, "a\x01z"},
      {Field::Caption, "\xC3"},
  };
  for (const auto &[f, value] : bad) {
    Edit e;
    EXPECT_THROW(e.set(f, value), std::invalid_argument) << value;
  }
  Edit e;
  // Adding an entry makes sense for a list field only, and Caption holds a single text.
  EXPECT_THROW(e.add(Field::Caption, "x"), std::invalid_argument);
  EXPECT_EQ(picmeta::field_named("SupplementalCategorys"), Field::SupplementalCategorys);
  // Names must match in case: a lower-case spelling finds no field.
  EXPECT_FALSE(picmeta::field_named("caption"));
}

// One IIM dataset: the marker 0x1C, the record and dataset numbers, the length in two bytes with
// the high one first, then the value. 2000 bytes give the length bytes 0x07 and 0xD0. The form
// holds up to 32767 bytes, as the top bit of the length has another meaning.
std::string iim_record(unsigned record, unsigned number, std::string_view value) {
  std::string s{'\x1C', static_cast<char>(record), static_cast<char>(number),
                static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)};
  return s + std::string(value);
}

TEST(WriterIim, DatasetsKeepTheirOrderAndTextsBecomeUtf8) {
  // Windows-1252 "é" in a text that stays, no 1:90, a binary dataset.
  const std::string old = iim_record(1, 0, std::string("\0\4", 2)) +
                          iim_record(2, 0, std::string("\0\4", 2)) + iim_record(2, 25, "k1") +
                          iim_record(2, 90, "Caf\xE9") + iim_record(2, 25, "k2") +
                          iim_record(2, 200, "\xE9\x01");
  TPicMetaData values;
  values.Keywords()->Add("neu");
  values.setCaption(std::string(2100, 'x'));
  picmeta::detail::FieldSet fields{};
  fields[static_cast<std::size_t>(Field::Keywords)] = true;
  fields[static_cast<std::size_t>(Field::Caption)] = true;
  const std::vector<unsigned char> bytes(old.begin(), old.end());
  const std::string got = picmeta::detail::compose_iim(bytes, fields, values);
  // 1:90 is put in to declare UTF-8, and "Café" is converted to match it, though its field is not
  // being set. The new keyword stands where the first old one was, and the second is gone. The
  // caption, cut from 2100 bytes to 2000, goes between 2:90 and 2:200. The binary 2:200 keeps its
  // 0xE9 byte, since converting it would damage it.
  const std::string want = iim_record(1, 0, std::string("\0\4", 2)) + iim_record(1, 90, "\x1B%G") +
                           iim_record(2, 0, std::string("\0\4", 2)) + iim_record(2, 25, "neu") +
                           iim_record(2, 90, "Caf\xC3\xA9") +
                           iim_record(2, 120, std::string(2000, 'x')) +
                           iim_record(2, 200, "\xE9\x01");
  EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(want));
  // The euro sign takes three bytes. After "a" a limit of 3 leaves room for two of them, so the
  // whole character is dropped; a limit of 4 holds it.
  EXPECT_EQ(picmeta::detail::cut_utf8("a\xE2\x82\xAC", 3), "a");
  EXPECT_EQ(picmeta::detail::cut_utf8("a\xE2\x82\xAC", 4), "a\xE2\x82\xAC");
}

}  // namespace

// --- IIM in the less usual APP13 forms --------------------------------------

namespace {

struct ApP13Form {
  const char *name;
  testing_jpeg::Bytes file;
};

std::vector<ApP13Form> app13_forms() {
  using namespace testing_jpeg;
  const Bytes records = cat({iim(90, "\x1B%G", 1), iim(120, "old caption"), iim(25, "kw")});
  // A thumbnail-sized block before the IIM pushes the IIM block across
  // the end of the first APP13 segment.
  const Bytes big = resource(0x040C, Bytes(65500, 0x55));
  // A segment is at most 65535 bytes long, so after a block of 65500 fewer than 35 are left and
  // the IIM has to go on in the next segment. In the last form the caption and the keyword are in
  // separate segments: both must be read, or "kw" would be lost.
  return {
      {"split_over_segments", jpeg_with_resources(cat({big, resource(0x0404, records)}))},
      {"split_with_digest",
       jpeg_with_resources(cat({big, resource(0x0404, records), resource(0x0425, Bytes(16, 0))}))},
      // Raw IIM becomes the standard form, with a digest.
      {"raw_iim", jpeg({segment(0xED, cat({iim(120, "old caption"), iim(25, "kw")}))})},
      {"raw_iim_in_two_segments",
       jpeg({segment(0xED, iim(120, "old caption")), segment(0xED, iim(25, "kw"))})},
  };
}

}  // namespace

TEST(WriterIim, LessUsualApp13FormsAreRewritten) {
  for (const ApP13Form &form : app13_forms()) {
    SCOPED_TRACE(form.name);
    TempDir dir;
    const std::string path = dir / "photo.jpg";
    write_file(path, std::string(form.file.begin(), form.file.end()));
    Edit edit;
    edit.set_text(Field::Caption, "new caption");
    edit.add(Field::Keywords, "added");
    MetadataWriter w;
    const picmeta::WriteError error = w.write(path, edit);
    ASSERT_FALSE(error) << error.message;
    MetadataReader r;
    ASSERT_FALSE(r.read_file(path.c_str()));
    // IIM and XMP are read separately, because the merged fields could hide that one of them was
    // not written. The old "kw" ahead of "added" shows that the IIM was found in this form before
    // it was rewritten.
    EXPECT_EQ(r.iim_fields().Caption(), "new caption");
    EXPECT_EQ(r.iim_fields().Keywords()->items(), (std::vector<std::string>{"kw", "added"}));
    EXPECT_EQ(r.xmp_fields().Caption(), "new caption");
    // Expected of each form, including those that came without a digest: a write that composes the
    // IIM also stores a digest that fits it.
    EXPECT_EQ(r.sources().digest, picmeta::DigestState::match);
    // The image data as it was.
    const std::string after = read_file(path);
    const std::string tail(testing_jpeg::sos_and_scan.begin(), testing_jpeg::sos_and_scan.end());
    EXPECT_TRUE(after.ends_with(tail));
    if (!which("exiftool").empty()) {
      const nlohmann::json tags = exiftool_json(
          {"-IPTC:Caption-Abstract", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
      EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "new caption");
      // The defaults differ, so the check fails when ExifTool finds neither of the two digests.
      EXPECT_EQ(tags.value("Photoshop:IPTCDigest", ""), tags.value("File:CurrentIPTCDigest", "-"));
    }
  }
}
