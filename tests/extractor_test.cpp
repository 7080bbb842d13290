// The extractor on JPEG files built byte by byte: the marker walk, the
// Photoshop resource blocks, and the sidecar file.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hostile_files.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "pixmark/pixmark.hpp"
#include "test_support.hpp"

using namespace testing_jpeg;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Builds small JPEG files in memory and checks which caption bytes the extractor collects, which
// status it answers and what it leaves on disk. A table of whole files drives the in-memory walk.
// The later fixtures put an image in a temporary folder and reach it by path, by open descriptor,
// or by name within an open folder. The small constants and helpers at the top are the shared
// parts that both the input files and the expected bytes are built from, so a row compares the
// output with the same bytes that went in.
const Bytes caption = iim(120, "Hello");
// Must stay above the tables that use it, as does the constant before it: objects in one source
// file are initialised from top to bottom, and the walk table copies these bytes while it is being
// built.
const Bytes city = iim(90, "Ulm");

// Needs n to be no larger than b.size(), since the iterator is moved without a check. The walk
// table uses it with 1 to take the leading 0xFF off a segment whose marker prefix is supplied by
// the fill bytes before it.
Bytes drop_first(Bytes b, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
}
// Needs n to be no larger than b.size(). It cuts a block short without touching the size field in
// front of the data, so the size then promises more bytes than follow.
Bytes drop_last(Bytes b, std::size_t n) {
  return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(n));
}

// Takes int values so that 0xFF can be listed without a cast at the call; each is narrowed to one
// byte. The argument is a copy, so the caller's bytes stay as they were.
Bytes with(Bytes b, std::initializer_list<int> extra) {
  for (int v : extra) b.push_back(static_cast<unsigned char>(v));
  return b;
}

// One row of the walk table: a complete file, the status it must give, and the exact bytes that
// must be collected, which are empty where the status is not PIXMARK_OK.
struct WalkCase {
  const char *name;
  Bytes jpeg;
  pixmark_status status;
  Bytes iptc;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it, a failing row
// would be shown as a dump of the struct's raw bytes.
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

// A Photoshop APP13 whose resources are split at `at` over two segments.
Bytes split_app13(const Bytes &resources, std::size_t at) {
  // Needs `at` to be no larger than resources.size(). The cut pays no heed to block borders, so it
  // may fall in a block's header or in its data.
  const Bytes first(resources.begin(), resources.begin() + static_cast<std::ptrdiff_t>(at));
  const Bytes second(resources.begin() + static_cast<std::ptrdiff_t>(at), resources.end());
  // The second segment repeats the Photoshop header but starts in mid-block, so the two payloads
  // make sense only when joined. The explicit length 14 keeps the closing 0 byte, which a plain C
  // string would lose.
  return cat(
      {app13(first), segment(0xED, cat({bytes(std::string_view("Photoshop 3.0\0", 14)), second}))});
}

// 65000 bytes plus the 28 of the name and the 2 of the length field give 65030, just under the
// 65535 that a segment's 16-bit length can state.
const Bytes big_xmp =
    segment(0xE1, cat({bytes("http://ns.adobe.com/xap/1.0/"), Bytes(65000, 'x')}));
// Exif's two closing 0 bytes are part of its header, hence the explicit length 6. At about 60000
// bytes it puts whatever comes after it far into the file.
const Bytes exif = segment(0xE1, cat({bytes(std::string_view("Exif\0\0", 6)), Bytes(60000, 0)}));

// An unnamed block has 12 bytes before its data: signature 4, id 2, padded name 2, size 4. A split
// at 9 therefore cuts the size field, and one at 15 cuts three bytes into the data. Raw records in
// an APP13 come after the resource data in the result even when their segment stands first in the
// file. A broken length ends the walk but keeps what was collected: 0x4000 claims 16384 bytes
// where far fewer follow, and a length of 1 is too small to cover its own two bytes.
const WalkCase walk_cases[] = {
    {"one_0404_block", jpeg({app13(resource(0x0404, caption))}), PIXMARK_OK, caption},
    {"block_split_over_two_segments",
     jpeg({split_app13(cat({resource(0x0404, caption), resource(0x0404, city)}), 9)}), PIXMARK_OK,
     cat({caption, city})},
    {"split_inside_block_data", jpeg({split_app13(resource(0x0404, caption), 15)}), PIXMARK_OK,
     caption},
    {"segments_joined_across_other_segments",
     jpeg({app13(resource(0x0404, caption)), exif, app13(resource(0x0404, city))}), PIXMARK_OK,
     cat({caption, city})},
    {"odd_data_padded_then_next_block",
     jpeg({app13(cat({resource(0x0404, bytes("abc")), resource(0x0404, city)}))}), PIXMARK_OK,
     cat({bytes("abc"), city})},
    {"even_name_padded", jpeg({app13(resource(0x0404, caption, "8BIM", "ab"))}), PIXMARK_OK,
     caption},
    {"odd_name_unpadded", jpeg({app13(resource(0x0404, caption, "8BIM", "a"))}), PIXMARK_OK,
     caption},
    {"other_ids_skipped",
     jpeg({app13(cat({resource(0x03ED, Bytes(16, 1)), resource(0x0404, caption),
                      resource(0x040C, Bytes(33, 2))}))}),
     PIXMARK_OK, caption},
    {"other_signatures_walked_past",
     jpeg({app13(cat({resource(0x0404, city, "MeSa"), resource(0x0404, city, "PHUT"),
                      resource(0x0404, city, "AgHg"), resource(0x0404, city, "DCSR"),
                      resource(0x0404, caption)}))}),
     PIXMARK_OK, caption},
    {"unknown_signature_ends_reading",
     jpeg({app13(cat(
         {resource(0x0404, caption), resource(0x0404, city, "XXXX"), resource(0x0404, city)}))}),
     PIXMARK_OK, caption},
    {"data_past_end_contributes_what_is_there",
     jpeg({app13(drop_last(resource(0x0404, caption), 2))}), PIXMARK_OK, drop_last(caption, 2)},
    {"header_past_end_ends_reading",
     jpeg({app13(cat({resource(0x0404, caption), bytes("8BIM"), bytes({4, 4, 0})}))}), PIXMARK_OK,
     caption},
    {"old_photoshop_form",
     jpeg({segment(
         0xED, cat({bytes("Adobe_Photoshop2.5:"), Bytes(8, 0xAA), resource(0x0404, caption)}))}),
     PIXMARK_OK, caption},
    {"old_form_too_short_adds_nothing",
     jpeg({segment(0xED, cat({bytes("Adobe_Photoshop2.5:"), Bytes(8, 0xAA)}))}),
     PIXMARK_NO_IPTC,
     {}},
    {"raw_iim_follows_resource_data", jpeg({segment(0xED, city), app13(resource(0x0404, caption))}),
     PIXMARK_OK, cat({caption, city})},
    {"other_app13_ignored",
     jpeg({segment(0xED, cat({bytes("Adobe_CM"), caption}))}),
     PIXMARK_NO_IPTC,
     {}},
    {"iptc_behind_large_xmp_and_exif", jpeg({exif, big_xmp, app13(resource(0x0404, caption))}),
     PIXMARK_OK, caption},
    {"app13_after_sos_not_seen",
     cat({soi, sos_and_scan, app13(resource(0x0404, caption))}),
     PIXMARK_NO_IPTC,
     {}},
    {"app13_after_eoi_not_seen",
     cat({soi, eoi, app13(resource(0x0404, caption))}),
     PIXMARK_NO_IPTC,
     {}},
    {"extraneous_bytes_and_fill_skipped",
     cat({soi, bytes({0x00, 0x12, 0xFF, 0xFF, 0xFF}),
          drop_first(app13(resource(0x0404, caption)), 1), sos_and_scan}),
     PIXMARK_OK, caption},
    {"ff00_is_no_marker",
     cat({soi, bytes({0xFF, 0x00}), app13(resource(0x0404, caption)), sos_and_scan}), PIXMARK_OK,
     caption},
    {"rst_and_tem_have_no_length",
     cat({soi, bytes({0xFF, 0xD0, 0xFF, 0x01}), app13(resource(0x0404, caption)), sos_and_scan}),
     PIXMARK_OK, caption},
    {"length_below_two_ends_walk_keeping_earlier",
     cat({soi, app13(resource(0x0404, caption)), bytes({0xFF, 0xE1, 0x00, 0x01}),
          app13(resource(0x0404, city))}),
     PIXMARK_OK, caption},
    {"segment_past_end_ends_walk_keeping_earlier",
     cat({soi, app13(resource(0x0404, caption)), bytes({0xFF, 0xED, 0x40, 0x00}),
          photoshop_payload(resource(0x0404, city))}),
     PIXMARK_OK, caption},
    {"length_bytes_past_end",
     with(cat({soi, app13(resource(0x0404, caption))}), {0xFF, 0xED, 0x00}), PIXMARK_OK, caption},
    {"empty_0404_block", jpeg({app13(resource(0x0404, {}))}), PIXMARK_NO_IPTC, {}},
    {"no_app13", jpeg({exif}), PIXMARK_NO_IPTC, {}},
    {"only_soi", soi, PIXMARK_NO_IPTC, {}},
    {"empty", {}, PIXMARK_NOT_JPEG, {}},
    {"one_byte", bytes({0xFF}), PIXMARK_NOT_JPEG, {}},
    {"png_signature", bytes({0x89, 'P', 'N', 'G'}), PIXMARK_NOT_JPEG, {}},
};

// Carries no state of its own; each row becomes a separate test with a fresh Extractor.
class Walk : public ::testing::TestWithParam<WalkCase> {};

// Compares the bytes on failing rows too, so a status such as PIXMARK_NO_IPTC must come with an
// empty result and not with leftovers.
TEST_P(Walk, CollectsIptcBytes) {
  const WalkCase &c = GetParam();
  pixmark::Extractor x;
  EXPECT_EQ(x.memory(c.jpeg), c.status);
  EXPECT_EQ(Bytes(x.iptc().begin(), x.iptc().end()), c.iptc);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Extractor, Walk, ::testing::ValuesIn(walk_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// The two blocks come to more than 70000 bytes, too many for one segment, so they are split. With
// a 12-byte block header, the cut at 60000 leaves 59988 of the 'k' bytes in the first segment and
// 12 in the second. Index 59999 is thus the last 'k' and 60000 the first 'm', which shows that the
// joined data has neither a gap nor a stray header in it.
TEST(Extractor, KeepsOnlyWhatFitsAndStopsEarly) {
  const Bytes data(70000, 'k');
  Bytes two_blocks = cat({resource(0x0404, Bytes(data.begin(), data.begin() + 60000))});
  const Bytes file =
      jpeg({split_app13(cat({two_blocks, resource(0x0404, Bytes(10000, 'm'))}), 60000),
            segment(0xED, city)});
  pixmark::Extractor x;
  ASSERT_EQ(x.memory(file), PIXMARK_OK);
  ASSERT_EQ(x.iptc().size(), PIXMARK_IPTC_LIMIT);
  EXPECT_EQ(x.iptc()[59999], 'k');
  EXPECT_EQ(x.iptc()[60000], 'm');

  // The constructor's argument replaces the default limit. A result cut to 4 bytes still counts as
  // PIXMARK_OK, so the status alone does not tell a caller that something was left out.
  pixmark::Extractor small(4);
  ASSERT_EQ(small.memory(jpeg({app13(resource(0x0404, caption))})), PIXMARK_OK);
  EXPECT_EQ(Bytes(small.iptc().begin(), small.iptc().end()),
            Bytes(caption.begin(), caption.begin() + 4));
}

TEST(Extractor, StatusMessages) {
  // Each code has a sentence of its own: a table that drifted from the enum
  // would repeat one or leave a gap.
  std::set<std::string> seen;
  // Relies on the codes running from 0 without gaps, with PIXMARK_NUM_STATUS one past the last.
  // That value and -1 below are the two nearest numbers outside the range.
  for (int s = 0; s < PIXMARK_NUM_STATUS; ++s) {
    EXPECT_STRNE(pixmark_strerror(s), "unknown status") << s;
    EXPECT_STRNE(pixmark_strerror(s), "") << s;
    // insert() reports false in `second` when the sentence is already in the set, which is how two
    // codes sharing a text show up.
    EXPECT_TRUE(seen.insert(pixmark_strerror(s)).second) << s << ": " << pixmark_strerror(s);
  }
  EXPECT_STREQ(pixmark_strerror(PIXMARK_OK), "success");
  EXPECT_STREQ(pixmark_strerror(PIXMARK_NOT_JPEG), "not a JPEG file");
  EXPECT_STREQ(pixmark_strerror(PIXMARK_NUM_STATUS), "unknown status");
  EXPECT_STREQ(pixmark_strerror(-1), "unknown status");
}

// The count passed to extractmarks includes the terminator, so "a.jpg" needs exactly 6. The other
// entries are refused for a null path, a null output with a capacity above 0, null data with a
// length above 0, or a null place for the length.
TEST(Extractor, RejectsBadArguments) {
  unsigned char out[4];
  std::size_t len = 99;
  EXPECT_EQ(extractmarks(nullptr, 1), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(extractmarks("a.jpg", 5), PIXMARK_BAD_ARGUMENT);  // terminator not counted
  EXPECT_EQ(extractmarks("a.jpg", 7), PIXMARK_BAD_ARGUMENT);  // one too many
  EXPECT_EQ(extractmarks("a.jpg", 0), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(extractmarks("a.jpg", -6), PIXMARK_BAD_ARGUMENT);
  // The literal holds 7 characters and its terminator, so 8 is the right count and only the 0 byte
  // after the "a" can be the reason for the refusal.
  EXPECT_EQ(extractmarks("a\0b.jpg", 8), PIXMARK_BAD_ARGUMENT);  // an inner 0 byte
  EXPECT_EQ(pixmark_extract_file(nullptr, out, 4, &len, nullptr), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_extract_file("x", nullptr, 4, &len, nullptr), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_extract_memory(nullptr, 3, out, 4, &len), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_extract_memory(out, 0, out, 4, nullptr), PIXMARK_BAD_ARGUMENT);
}

// --- files ----------------------------------------------------------------

class ExtractFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so sidecars written by one test are not
  // met by the next.
  TempDir dir;
  const Bytes image = jpeg({app13(resource(0x0404, caption))});
};

TEST_F(ExtractFile, WritesSidecarBesideTheImage) {
  const std::string path = dir / "photo.jpg";
  write_file(path, image);
  ASSERT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)), PIXMARK_OK);
  EXPECT_EQ(read_file(dir / "photo.tag"), std::string(caption.begin(), caption.end()));
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "photo.tag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The sidecar's name as the extractor gives it out, cut to the room the
// caller has, as snprintf does.
TEST(Extractor, SidecarNameFitsTheBuffer) {
  // The returned length is that of the whole name without its terminator, whatever the capacity.
  // "photos.2000/pic.tag" has 19 characters, so a capacity of 20 just holds it, while 19 leaves
  // room for 18 and drops the "g". A caller can tell a cut name by a length that is not below the
  // capacity. A file name without a dot contributes nothing, so "pic" gives ".tag".
  struct Case {
    const char *name;
    std::size_t capacity;
    const char *written;
    std::size_t length;  // of the whole name
  } cases[] = {
      {"photos.2000/pic.jpg", 64, "photos.2000/pic.tag", 19},
      {"pic", 64, ".tag", 4},
      {"", 64, ".tag", 4},
      {"/home/john.smith/pic", 64, "/home/john.smith/.tag", 21},
      {"a.b/c.d/e.f.g", 64, "a.b/c.d/e.tag", 13},
      {"photos.2000/pic.jpg", 20, "photos.2000/pic.tag", 19},
      {"photos.2000/pic.jpg", 19, "photos.2000/pic.ta", 19},
      {"photos.2000/pic.jpg", 4, "pho", 19},
      {"pic", 3, ".t", 4},
      {"a.jpg", 1, "", 5},
  };
  for (const Case &c : cases) {
    // Larger than the biggest capacity in the table (64), so that out[c.capacity] is still inside
    // the array and its 'x' can reveal a write one byte too far.
    char out[80];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(pixmark_sidecar_name(c.name, out, c.capacity), c.length)
        << c.name << " " << c.capacity;
    EXPECT_STREQ(out, c.written) << c.name << " " << c.capacity;
    EXPECT_EQ(out[c.capacity], 'x') << "wrote past the buffer";
  }
  // With capacity 0 a null buffer is allowed, which lets a caller ask for the length first:
  // "a.tag" is 5.
  EXPECT_EQ(pixmark_sidecar_name("a.jpg", nullptr, 0), 5u);
}

TEST_F(ExtractFile, SidecarSitsBesideTheImageWhateverTheFolderNames) {
  // A '.' in a folder name does not count (it used to cut the path there,
  // so /home/john.smith/pic.jpg wrote /home/john.tag): the sidecar is the
  // file name up to its first '.', in the image's own folder.
  std::filesystem::create_directory(dir / "john.smith");
  const std::string path = dir / "john.smith/pic.2000.jpg";
  write_file(path, image);
  ASSERT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)), PIXMARK_OK);
  EXPECT_EQ(read_file(dir / "john.smith/pic.tag"), std::string(caption.begin(), caption.end()));
  EXPECT_FALSE(std::filesystem::exists(dir / "john.tag"));
}

// The name has no folder part, so the sidecar lands in the current folder, which has to be the
// temporary one during the call.
TEST_F(ExtractFile, NameWithoutDotGivesBareTagInCurrentFolder) {
  write_file(dir / "photo", image);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int32_t status = extractmarks("photo", 6);
  // The current folder belongs to the whole process. It is put back before the assertion, because
  // a failing ASSERT leaves the function at once and later tests would run in the wrong place.
  std::filesystem::current_path(old);
  ASSERT_EQ(status, PIXMARK_OK);
  EXPECT_EQ(read_file(dir / ".tag"), std::string(caption.begin(), caption.end()));
}

// Tries three things that can hold the name: a file, a link to a file, and a link to nothing. Each
// must give PIXMARK_SIDECAR_EXISTS and leave the content behind the name unchanged.
TEST_F(ExtractFile, NeverTouchesWhatHoldsTheSidecarName) {
  const std::string path = dir / "photo.jpg";
  const std::string sidecar = dir / "photo.tag";
  write_file(path, image);
  write_file(dir / "target", std::string("user's own file"));

  write_file(sidecar, std::string("user's own file"));
  EXPECT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)),
            PIXMARK_SIDECAR_EXISTS);
  EXPECT_EQ(read_file(sidecar), "user's own file");

  std::filesystem::remove(sidecar);
  std::filesystem::create_symlink(dir / "target", sidecar);
  EXPECT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)),
            PIXMARK_SIDECAR_EXISTS);
  EXPECT_EQ(read_file(dir / "target"), "user's own file");

  // Removes the link itself, not the file it points to, so the name is free for the next case.
  std::filesystem::remove(sidecar);
  std::filesystem::create_symlink(dir / "missing", sidecar);  // dangling: still not followed
  EXPECT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)),
            PIXMARK_SIDECAR_EXISTS);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A valid JPEG without any APP13 must not leave even an empty sidecar, which could be taken for a
// result.
TEST_F(ExtractFile, NothingWrittenWithoutIptc) {
  const std::string path = dir / "plain.jpg";
  write_file(path, jpeg({}));
  EXPECT_EQ(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1)), PIXMARK_NO_IPTC);
  EXPECT_FALSE(std::filesystem::exists(dir / "plain.tag"));
}

// Permission bits do not hold root back, so the extraction runs in a child process that gives up
// root first. The parent keeps its rights and can clean up, and the child's findings come back as
// one line of text.
TEST_F(ExtractFile, UnwritableFolderReportsWriteFailure) {
  namespace fs = std::filesystem;
  const std::string path = dir / "ro/photo.jpg";
  fs::create_directory(dir / "ro");
  // The image has to be written before the folder loses its write permission below.
  write_file(path, image);
  // Readable and searchable by everyone, writable by no one but root, and
  // the extractor runs as "nobody" when the tests run as root.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  // Read and search permission stay on, so opening the image succeeds and only creating the
  // sidecar can fail with EACCES.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::others_read);
  const auto child = hostile::in_child([&path] {
    // This text becomes the child's output, so a failure to drop root shows up in the comparison
    // below instead of passing unnoticed.
    if (!hostile::become_unprivileged()) return std::string("cannot drop root");
    int os_error = 0;
    const int32_t with_errno = pixmark_extract_sidecar(path.c_str(), &os_error);
    // The component raises that error instead of reporting "no IPTC".
    std::string raised = "nothing raised";
    picmeta::TPicMeta meta;
    meta.setFilename(path);
    try {
      meta.ReadIPTC();
    } catch (const picmeta::IOError &e) {
      raised = std::to_string(e.errnum()) + " " + e.path();
    }
    return std::to_string(extractmarks(path.c_str(), static_cast<int32_t>(path.size() + 1))) + " " +
           std::to_string(with_errno) + " " + std::to_string(os_error) + " " + raised;
  });
  // Comes before the assertions so that the folder can be emptied again even if one of them ends
  // the test.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_TRUE(child.finished);
  const std::string status = std::to_string(PIXMARK_WRITE_FAILED);
  // Expected order: status from extractmarks, status from pixmark_extract_sidecar, its errno, then
  // the errno and path carried by the exception. The `/` binds tighter than `+`, so the sidecar
  // path is joined before it is appended.
  EXPECT_EQ(child.output, status + " " + status + " " + std::to_string(EACCES) + " " +
                              std::to_string(EACCES) + " " + dir / "ro/photo.tag");
  EXPECT_FALSE(fs::exists(dir / "ro/photo.tag"));
}

// A sidecar name longer than a file name may be (the image's name ends in
// ".j", the sidecar's in ".tag"): the create fails with ENAMETOOLONG.
TEST_F(ExtractFile, SidecarNameTooLongIsRaisedNotHidden) {
  // Linux file systems commonly allow 255 bytes in a name. The image's name takes 252 + 2 = 254
  // and can be created; the sidecar's would take 252 + 4 = 256.
  const std::string path = dir / (std::string(252, 'n') + ".j");
  write_file(path, image);
  int os_error = 0;
  EXPECT_EQ(pixmark_extract_sidecar(path.c_str(), &os_error), PIXMARK_WRITE_FAILED);
  EXPECT_EQ(os_error, ENAMETOOLONG);
  picmeta::TPicMeta meta;
  meta.setFilename(path);
  try {
    meta.ReadIPTC();
    ADD_FAILURE() << "no IOError";
  } catch (const picmeta::IOError &e) {
    EXPECT_EQ(e.errnum(), ENAMETOOLONG);
  }
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so treating
// either as an image could hang the caller. The error tells the cases apart: EISDIR for a folder,
// ENODEV for other non-regular files, ENOENT for a missing name.
TEST_F(ExtractFile, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.jpg");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  struct Row {
    std::string path;
    int os_error;
  } rows[] = {{dir / "fifo.jpg", ENODEV},
              {dir / "folder.jpg", EISDIR},
              {dir / "zero.jpg", ENODEV},
              {dir / "missing.jpg", ENOENT}};
  pixmark::Extractor x;
  for (const Row &r : rows) {
    EXPECT_EQ(x.file(r.path.c_str()), PIXMARK_CANNOT_OPEN) << r.path;
    EXPECT_EQ(x.os_error(), r.os_error) << r.path;
    EXPECT_EQ(extractmarks(r.path.c_str(), static_cast<int32_t>(r.path.size() + 1)),
              PIXMARK_CANNOT_OPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "fifo.tag"));
}

// The large XMP segment in front means that the file route must get past some 65000 bytes before
// it meets the caption, as the memory route does.
TEST_F(ExtractFile, FileAndMemoryAgree) {
  const Bytes file = jpeg({big_xmp, app13(resource(0x0404, cat({caption, city})))});
  write_file(dir / "a.jpg", file);
  pixmark::Extractor from_file, from_memory;
  ASSERT_EQ(from_file.file((dir / "a.jpg").c_str()), PIXMARK_OK);
  ASSERT_EQ(from_memory.memory(file), PIXMARK_OK);
  EXPECT_EQ(Bytes(from_file.iptc().begin(), from_file.iptc().end()),
            Bytes(from_memory.iptc().begin(), from_memory.iptc().end()));
  // The Extractor reuses its buffer; a failed call leaves nothing behind.
  EXPECT_EQ(from_file.file((dir / "none.jpg").c_str()), PIXMARK_CANNOT_OPEN);
  EXPECT_TRUE(from_file.iptc().empty());
}

}  // namespace

// --- open descriptors and names in a folder ---------------------------------

namespace {

// Keeps the folder itself open, so that tests can name files relative to a descriptor. The
// descriptor belongs to the fixture and is closed after the test body.
class ExtractOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "photo.jpg", image);
    folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a folder
    // descriptor of -1.
    ASSERT_GE(folder, 0);
  }
  void TearDown() override { ::close(folder); }

  TempDir dir;
  const Bytes image = jpeg({big_xmp, app13(resource(0x0404, cat({caption, city})))});
  const Bytes iptc = cat({caption, city});
  int folder = -1;
};

// Makes a copy, so the result can be compared as Bytes independently of the extractor's reused
// buffer.
Bytes iptc_of(const pixmark::Extractor &x) { return Bytes(x.iptc().begin(), x.iptc().end()); }

TEST_F(ExtractOpen, DescriptorStaysTheCallersAndIsNotMoved) {
  const int fd = ::open((dir / "photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An offset other than 0 tests two things: reading from the current position would miss the
  // JPEG's first bytes, and reading that moves the offset would change the 7 checked afterwards.
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  pixmark::Extractor x;
  ASSERT_EQ(x.descriptor(fd), PIXMARK_OK);
  EXPECT_EQ(iptc_of(x), iptc);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7) << "the file offset moved";
  EXPECT_EQ(x.descriptor(fd), PIXMARK_OK) << "a second read of the same descriptor";
  EXPECT_EQ(::close(fd), 0) << "the descriptor was closed";
}

TEST_F(ExtractOpen, DescriptorThatIsNoRegularFileIsRefused) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open at once although nobody has the FIFO open for writing.
  const int fifo = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // This one is a regular file, so it passes the type check and fails only when read. That is why
  // its row expects PIXMARK_READ_FAILED where the others expect PIXMARK_CANNOT_OPEN.
  const int write_only = ::open((dir / "photo.jpg").c_str(), O_WRONLY | O_CLOEXEC);
  // A number that no descriptor has, as nothing is opened below.
  const int closed = ::dup(fifo);
  ::close(closed);
  struct Row {
    const char *name;
    int fd;
    pixmark_status status;
    int os_error;
  } rows[] = {{"FIFO", fifo, PIXMARK_CANNOT_OPEN, ENODEV},
              {"folder", folder, PIXMARK_CANNOT_OPEN, EISDIR},
              {"closed descriptor", closed, PIXMARK_CANNOT_OPEN, EBADF},
              {"negative descriptor", -1, PIXMARK_CANNOT_OPEN, EBADF},
              {"open for writing only", write_only, PIXMARK_READ_FAILED, EBADF}};
  pixmark::Extractor x;
  for (const Row &r : rows) {
    EXPECT_EQ(x.descriptor(r.fd), r.status) << r.name;
    EXPECT_EQ(x.os_error(), r.os_error) << r.name;
    EXPECT_TRUE(x.iptc().empty()) << r.name;
  }
  ::close(fifo);
  ::close(write_only);
  std::size_t length = 0;
  // The FIFO's descriptor is closed by now, yet the answer is PIXMARK_BAD_ARGUMENT: a null buffer
  // with capacity 4, or a null length pointer, takes precedence over the state of the descriptor.
  EXPECT_EQ(pixmark_extract_fd(fifo, nullptr, 4, &length, nullptr), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_extract_fd(fifo, nullptr, 0, nullptr, nullptr), PIXMARK_BAD_ARGUMENT);
}

// Links are followed and judged by their target: one to the photo is read, one to a folder gives
// EISDIR. The same Extractor serves all rows, so the second round reads photo.jpg straight after a
// missing file and must report error 0 again.
TEST_F(ExtractOpen, NameInAFolderWithEitherFlag) {
  namespace fs = std::filesystem;
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.jpg");
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  fs::create_symlink("photo.jpg", dir / "link.jpg");
  fs::create_symlink("folder.jpg", dir / "folderlink.jpg");
  struct Row {
    const char *name;
    pixmark_status status;
    int os_error;
  } rows[] = {{"photo.jpg", PIXMARK_OK, 0},
              {"link.jpg", PIXMARK_OK, 0},
              {"fifo.jpg", PIXMARK_CANNOT_OPEN, ENODEV},
              {"folder.jpg", PIXMARK_CANNOT_OPEN, EISDIR},
              {"folderlink.jpg", PIXMARK_CANNOT_OPEN, EISDIR},
              {"zero.jpg", PIXMARK_CANNOT_OPEN, ENODEV},
              {"missing.jpg", PIXMARK_CANNOT_OPEN, ENOENT}};
  pixmark::Extractor x;
  // PIXMARK_AT_REGULAR says the name was seen to be a regular file; where
  // that is no longer so, the answer is the same as with a check first.
  for (int flags : {PIXMARK_AT_CHECKED, PIXMARK_AT_REGULAR}) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.name) + " flags " + std::to_string(flags));
      EXPECT_EQ(x.at(folder, r.name, flags), r.status);
      EXPECT_EQ(x.os_error(), r.os_error);
      EXPECT_EQ(iptc_of(x), r.status == PIXMARK_OK ? iptc : Bytes{});
    }
  }
  // AT_FDCWD makes the name resolve like an ordinary path. The call with -1 has no folder to
  // resolve a relative name against, hence EBADF.
  EXPECT_EQ(x.at(AT_FDCWD, (dir / "photo.jpg").c_str()), PIXMARK_OK);
  EXPECT_EQ(x.at(-1, "photo.jpg"), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(x.os_error(), EBADF);
  // Flag values outside the accepted ones are refused even though the folder and the name are
  // good.
  EXPECT_EQ(x.at(folder, "photo.jpg", 2), PIXMARK_BAD_ARGUMENT);
  std::size_t length = 0;
  unsigned char out[4];
  EXPECT_EQ(pixmark_extract_at(folder, nullptr, 0, out, 4, &length, nullptr), PIXMARK_BAD_ARGUMENT);
}

// A link named x.jpg to something that is not a regular file is never
// opened, by either entry: the inotify watch on its target sees no open.
TEST_F(ExtractOpen, LinkToSomethingElseIsNeverOpened) {
  ASSERT_EQ(::mkfifo((dir / "target").c_str(), 0600), 0);
  std::filesystem::create_symlink("target", dir / "x.jpg");
  // Without IN_NONBLOCK the read below would wait forever in the good case, where no event ever
  // arrives.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch sits on the FIFO and not on the link, so an open through either name would be
  // recorded. It must be in place before the first extraction.
  ASSERT_GE(::inotify_add_watch(watch, (dir / "target").c_str(), IN_OPEN), 0);
  pixmark::Extractor x;
  EXPECT_EQ(x.at(folder, "x.jpg", PIXMARK_AT_REGULAR), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(x.at(folder, "x.jpg", PIXMARK_AT_CHECKED), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(x.file((dir / "x.jpg").c_str()), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(x.os_error(), ENODEV);
  // The kernel fills the buffer with inotify_event records, so it needs their alignment, which a
  // plain char array does not promise.
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO was opened";
  // The watch works: an open is seen.
  const int fd = ::open((dir / "target").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Shows that the -1 above meant "no event" and not a watch that reports nothing.
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(fd);
  ::close(watch);
}

}  // namespace
