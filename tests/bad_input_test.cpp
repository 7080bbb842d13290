// Broken and hostile input files, one table: each row makes a file (or
// something else) at a path and names what the extractor must answer, the
// status and the IPTC bytes.  Every row also goes through TPicMeta::ReadIPTC,
// which must end quietly with the fields of exactly those bytes; a row of
// another container also names the IIM that pixmark_find_file finds, whose
// fields MetadataReader must give.  Each step
// runs in a child process under alarm(), so a hang fails instead of blocking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLocale>
#include <QStringList>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container_builder.hpp"
#include "hostile_files.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/batch/pool.hpp"
#include "picmeta/batch/reader.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "pixmark/pixmark.hpp"
#include "read_ahead.hpp"
#include "reader.hpp"

namespace {

using namespace testing_jpeg;
using hostile::fs::path;

const Bytes fields = cat({iim(120, "the caption"), iim(25, "one"), iim(25, "two")});
const Bytes good_app13 = app13(resource(0x0404, fields));

// What pixmark_extract_file answers, as "<status>\n<IPTC bytes>".
std::string extract_result(const path &file) {
  auto out = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  std::size_t length = 0;
  const std::int32_t status =
      pixmark_extract_file(file.c_str(), out.get(), PIXMARK_IPTC_LIMIT, &length, nullptr);
  return std::to_string(status) + "\n" + std::string(reinterpret_cast<char *>(out.get()), length);
}

std::string listing(const picmeta::TPicMetaData &record) {
  QStringList lines;
  picmeta::ListFields(record, lines, QLocale::c());
  return lines.join('\n').toStdString();
}

std::string fields_of(const Bytes &iptc) {
  picmeta::TPicMetaData record;
  picmeta::Scan(iptc.data(), iptc.size(), record);
  return listing(record);
}

// What pixmark_find_file finds at the standard IIM place, as
// "<status>\n<IIM bytes>".
std::string find_result(const path &file) {
  pixmark::Finder finder;
  const pixmark_status status = finder.file(file.c_str());
  const auto iim = finder.iim();
  return std::to_string(status) + "\n" + std::string(iim.begin(), iim.end());
}

std::string metadata_reader_result(const path &file) {
  picmeta::MetadataReader reader;
  const picmeta::ReadError error = reader.read_file(file.c_str());
  return error ? error.message : listing(reader.fields());
}

std::string read_iptc_result(const path &file) {
  picmeta::TPicMeta meta;
  meta.setFilename(file.string());
  meta.ReadIPTC();
  return listing(*meta.IPTCData());
}

Bytes garbage(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return b;
}

Bytes with_segment_length(std::uint32_t length, const Bytes &after) {
  Bytes b = bytes({0xFF, 0xE1});
  put16(b, length);
  return cat({b, after});
}

void make_file(const path &p, const Bytes &content) { hostile::write_file(p, content); }

// A JPEG with IPTC at its front, then 3 GB of holes: no disk, all size.
void make_sparse(const path &p) {
  make_file(p, cat({soi, good_app13, sos_and_scan}));
  if (::truncate(p.c_str(), off_t{3} << 30) != 0) throw std::runtime_error("truncate");
}

struct Row {
  const char *name;
  path file;
  std::function<void(const path &)> make;
  std::int32_t status;
  Bytes iptc;
  bool unreadable = false;
  // For a file of another container: the IIM that pixmark_find_file finds.
  std::optional<Bytes> found = std::nullopt;
};

std::vector<Row> rows() {
  const Bytes ten_thousand = [] {
    Bytes b = soi;
    for (int i = 0; i < 10000; ++i) {
      const Bytes s = segment(0xED, iim(25, "k"));
      b.insert(b.end(), s.begin(), s.end());
    }
    return cat({b, sos_and_scan});
  }();
  Bytes ten_thousand_iptc;
  for (int i = 0; i < 10000; ++i) {
    const Bytes record = iim(25, "k");
    ten_thousand_iptc.insert(ten_thousand_iptc.end(), record.begin(), record.end());
  }

  Bytes four_gb = bytes("8BIM");
  put16(four_gb, 0x0404);
  four_gb = cat({four_gb, bytes({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), fields});

  const Bytes name_255 = cat({bytes("8BIM"), bytes({0x04, 0x04, 0xFF}), bytes("abc")});
  const Bytes huge_record = cat({bytes({0x1C, 0x02, 120, 0xFF, 0xFF}), bytes("abcde")});

  const std::string long_path = [] {
    std::string p;
    for (int i = 0; i < 19; ++i) p += std::string(199, 'd') + "/";
    return p + std::string(196, 'f') + ".jpg";
  }();

  const Bytes one_byte_app13s = [] {
    Bytes b = soi;
    for (int i = 0; i < 65535; ++i) {
      const Bytes s = segment(0xED, bytes({0x1C}));
      b.insert(b.end(), s.begin(), s.end());
    }
    return b;
  }();

  // A file is read in blocks, the first of this size: the rows below put a
  // marker, a length and a segment across its end.
  constexpr std::size_t block = pixmark::detail::ReadPlan{}.first;
  const auto ending_at = [](std::size_t at) {
    // SOI, then one segment that ends `at` bytes into the file.
    return cat({soi, segment(0xE1, Bytes(at - 2 - 4, 'x'))});
  };

  const auto file = [](const Bytes &b) { return [b](const path &p) { make_file(p, b); }; };
  const Bytes good = jpeg({good_app13});
  // A good PNG, then a text chunk of length 0 that ends the file (no CRC).
  const Bytes png_empty_text_at_end = [] {
    using namespace testing_containers;
    return cat({png_signature, chunk("IHDR", Bytes(13, 1)),
                text_chunk("Raw profile type iptc", raw_profile("iptc", fields)), be32(0),
                bytes("tEXt")});
  }();
  return {
      {"empty file", "empty/x.jpg", file({}), PIXMARK_NOT_JPEG, {}},
      {"one byte", "one/x.jpg", file(bytes({0xFF})), PIXMARK_NOT_JPEG, {}},
      {"only SOI", "soi/x.jpg", file(soi), PIXMARK_NO_IPTC, {}},
      {"SOI then garbage", "garbage/x.jpg", file(cat({soi, garbage(4096)})), PIXMARK_NO_IPTC, {}},
      {"missing file", "missing/x.jpg", [](const path &) {}, PIXMARK_CANNOT_OPEN, {}},
      // The walk ends at a broken length; what came before it is kept.
      {"segment length 0", "len0/x.jpg",
       file(cat({soi, good_app13, with_segment_length(0, app13(resource(0x0404, iim(5, "x"))))})),
       PIXMARK_OK, fields},
      {"segment length 1", "len1/x.jpg",
       file(cat({soi, good_app13, with_segment_length(1, app13(resource(0x0404, iim(5, "x"))))})),
       PIXMARK_OK, fields},
      {"segment length 0xFFFF past the end", "lenmax/x.jpg",
       file(cat({soi, good_app13, bytes({0xFF, 0xED, 0xFF, 0xFF}),
                 photoshop_payload(resource(0x0404, iim(5, "x")))})),
       PIXMARK_OK, fields},
      {"10,000 APP13 segments", "many/x.jpg", file(ten_thousand), PIXMARK_OK, ten_thousand_iptc},
      // One-byte payloads are no IPTC: neither a Photoshop block nor IIM.
      {"65,535 one-byte APP13 segments", "onebyte/x.jpg",
       file(cat({one_byte_app13s, good_app13, sos_and_scan})), PIXMARK_OK, fields},
      {"IPTC behind segments that run past the first block", "behind/x.jpg",
       file(jpeg({segment(0xE1, Bytes(65533, 'e')), segment(0xE1, Bytes(65533, 'x')), good_app13})),
       PIXMARK_OK, fields},
      {"marker split across the first block's end", "splitmarker/x.jpg",
       file(cat({ending_at(block - 1), good_app13, sos_and_scan})), PIXMARK_OK, fields},
      {"segment length split across the first block's end", "splitlength/x.jpg",
       file(cat({ending_at(block - 3), good_app13, sos_and_scan})), PIXMARK_OK, fields},
      {"APP13 payload across the first block's end", "splitpayload/x.jpg",
       file(cat({ending_at(block - 20), good_app13, sos_and_scan})), PIXMARK_OK, fields},
      {"SOS marker across the first block's end, APP13 after it",
       "splitsos/x.jpg",
       file(cat({ending_at(block - 1), sos_and_scan, good_app13})),
       PIXMARK_NO_IPTC,
       {}},
      {"0x0404 block claiming 4 GB", "4gb/x.jpg", file(jpeg({app13(four_gb)})), PIXMARK_OK, fields},
      {"Pascal name length 255 past the end", "name255/x.jpg",
       file(jpeg({good_app13, app13(name_255)})), PIXMARK_OK, fields},
      {"IIM record of length 0xFFFF in 10 bytes", "iim/x.jpg",
       file(jpeg({app13(resource(0x0404, huge_record))})), PIXMARK_OK, huge_record},
      {"3 GB sparse file, IPTC at the front", "sparse/x.jpg", make_sparse, PIXMARK_OK, fields},
      {"FIFO named x.jpg",
       "fifo/x.jpg",
       [](const path &p) {
         hostile::fs::create_directories(p.parent_path());
         if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
       },
       PIXMARK_CANNOT_OPEN,
       {}},
      {"directory named x.jpg",
       "dir/x.jpg",
       [](const path &p) { hostile::fs::create_directories(p); },
       PIXMARK_CANNOT_OPEN,
       {}},
      {"symlink to /dev/zero named x.jpg",
       "zero/x.jpg",
       [](const path &p) {
         hostile::fs::create_directories(p.parent_path());
         hostile::fs::create_symlink("/dev/zero", p);
       },
       PIXMARK_CANNOT_OPEN,
       {}},
      {"path of 4,000 bytes", long_path, file(good), PIXMARK_OK, fields},
      {"name with spaces", "spaces/my holiday photo.jpg", file(good), PIXMARK_OK, fields},
      {"name with a newline", "newline/first\nsecond.jpg", file(good), PIXMARK_OK, fields},
      {"name with non-UTF-8 bytes", "bytes/\xFF\xFE\xE9t\xE9.jpg", file(good), PIXMARK_OK, fields},
      {"PNG text chunk of length 0 at the end of the file",
       "emptytext/x.png",
       file(png_empty_text_at_end),
       PIXMARK_NOT_JPEG,
       {},
       false,
       fields},
      {"file unreadable for the current user",
       "unreadable/x.jpg",
       [good](const path &p) {
         make_file(p, good);
         hostile::fs::permissions(p, hostile::fs::perms::none);
       },
       PIXMARK_CANNOT_OPEN,
       {},
       true},
  };
}

TEST(BadInput, EveryRowGivesItsResultAtOnce) {
  hostile::ScratchDir dir;
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.file.string().find('.'), row.file.string().rfind('.'));
    ASSERT_NO_THROW(row.make(row.file));
    if (row.unreadable) {
      // Let an unprivileged user reach the folder, though not the file.
      hostile::fs::permissions(dir.path(), hostile::fs::perms::owner_all |
                                               hostile::fs::perms::group_exec |
                                               hostile::fs::perms::others_exec);
      hostile::fs::permissions(row.file.parent_path(),
                               hostile::fs::perms::owner_all | hostile::fs::perms::others_all);
    }
    const auto guarded = [&row](std::function<std::string()> step) {
      return hostile::in_child([&row, step] {
        if (row.unreadable && !hostile::become_unprivileged())
          return std::string("cannot drop root");
        return step();
      });
    };

    const auto extracted = guarded([&row] { return extract_result(row.file); });
    ASSERT_TRUE(extracted.finished) << "killed by signal " << extracted.signal
                                    << (extracted.signal == SIGALRM ? " (hang)" : "");
    const std::string expected =
        std::to_string(row.status) + "\n" + std::string(row.iptc.begin(), row.iptc.end());
    EXPECT_EQ(extracted.output.substr(0, extracted.output.find('\n')), std::to_string(row.status));
    EXPECT_TRUE(extracted.output == expected) << "IPTC bytes differ";

    const auto read = guarded([&row] { return read_iptc_result(row.file); });
    ASSERT_TRUE(read.finished) << "killed by signal " << read.signal
                               << (read.signal == SIGALRM ? " (hang)" : "");
    EXPECT_EQ(read.output, fields_of(row.iptc));

    if (row.found) {
      const auto found = guarded([&row] { return find_result(row.file); });
      ASSERT_TRUE(found.finished) << "find killed by signal " << found.signal;
      EXPECT_EQ(found.output, std::to_string(PIXMARK_OK) + "\n" +
                                  std::string(row.found->begin(), row.found->end()));
      const auto metadata = guarded([&row] { return metadata_reader_result(row.file); });
      ASSERT_TRUE(metadata.finished) << "MetadataReader killed by signal " << metadata.signal;
      EXPECT_EQ(metadata.output, fields_of(*row.found));
    }
    // No sidecar file stays behind.
    const path sidecar = picmeta::TPicMeta::SidecarName(row.file.string());
    EXPECT_FALSE(hostile::fs::exists(hostile::fs::symlink_status(sidecar)));
  }
}

// The sparse file is read as far as its IPTC and SOS, not through its size:
// the bytes the process reads (rchar of /proc/self/io) stay those of a
// small file.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST(BadInput, SparseThreeGigabyteFileCostsWhatASmallOneDoes) {
  if (!std::ifstream("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io to count bytes read";
  hostile::ScratchDir dir;
  make_sparse("x.jpg");
  const auto result = hostile::in_child([] {
    const std::uint64_t before = bytes_read_so_far();
    const std::string extracted = extract_result("x.jpg");
    const std::uint64_t after = bytes_read_so_far();
    return std::to_string(after - before) + " " + extracted.substr(0, extracted.find('\n'));
  });
  ASSERT_TRUE(result.finished);
  std::uint64_t read = 0;
  int status = -1;
  ASSERT_EQ(std::sscanf(result.output.c_str(), "%lu %d", &read, &status), 2) << result.output;
  EXPECT_EQ(status, PIXMARK_OK);
  EXPECT_LT(read, 256u * 1024) << "bytes read for a file whose IPTC sits in its first 100";
}

// Every prefix of a real file with IPTC, through the end of its APP13
// segment: no IPTC while the segment is cut, all of it once it is whole.
TEST(BadInput, EveryTruncationOfARealSample) {
  const path sample = path(PICMETA_SAMPLES_DIR) / "exiftool" / "IPTC.jpg";
  if (!hostile::fs::exists(sample)) GTEST_SKIP() << sample << " absent: sample folder missing";
  const Bytes whole = hostile::read_file(sample);

  // The file is clean: its segments follow each other without fill bytes.
  std::size_t app13_end = 0;
  for (std::size_t pos = 2; pos + 4 <= whole.size() && whole[pos] == 0xFF;) {
    const std::size_t end = pos + 2 + whole[pos + 2] * 256u + whole[pos + 3];
    if (whole[pos + 1] == 0xED) {
      app13_end = end;
      break;
    }
    pos = end;
  }
  ASSERT_GT(app13_end, 0u);

  auto full = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  std::size_t full_length = 0;
  ASSERT_EQ(pixmark_extract_memory(whole.data(), whole.size(), full.get(), PIXMARK_IPTC_LIMIT,
                                   &full_length),
            PIXMARK_OK);

  hostile::ScratchDir dir;
  make_file("cut.jpg",
            Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(app13_end)));
  auto out = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  // From the longest prefix down, so that each is one truncate() of the file.
  for (std::size_t n = app13_end + 1; n-- > 0;) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const std::int32_t expected =
        n < 2 ? PIXMARK_NOT_JPEG : (n < app13_end ? PIXMARK_NO_IPTC : PIXMARK_OK);
    // An exact-size copy, so that ASan sees a read past the prefix.
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t length = 0;
    ASSERT_EQ(pixmark_extract_memory(prefix.data(), n, out.get(), PIXMARK_IPTC_LIMIT, &length),
              expected);
    ASSERT_EQ(::truncate("cut.jpg", static_cast<off_t>(n)), 0);
    std::size_t file_length = 0;
    ASSERT_EQ(pixmark_extract_file("cut.jpg", out.get(), PIXMARK_IPTC_LIMIT, &file_length, nullptr),
              expected);
    if (expected == PIXMARK_OK) {
      ASSERT_EQ(file_length, full_length);
      ASSERT_EQ(std::memcmp(out.get(), full.get(), full_length), 0);
    }
  }
}

}  // namespace

namespace {

// Records nested in each other's data, densely: a Keywords header every 5
// bytes, each claiming the rest of the block.  Without a bound the lists
// would hold size² / 10 bytes (430 MB for 64 KiB); with it they keep the
// entries in order until the next would pass scan_list_limit, and every
// other field is read as usual.
class DenseNestedRecords : public testing::TestWithParam<std::size_t> {};

TEST_P(DenseNestedRecords, ListsStopAtTheLimitAndTheRestIsRead) {
  const std::size_t size = GetParam();
  const Bytes block = dense_nested_records(size);
  std::size_t expected_count = 0, total = 0;
  for (std::size_t at = 0; at + 5 <= size; at += 5) {
    const std::size_t entry = size - at - 5;
    if (entry > picmeta::scan_list_limit - total) break;
    total += entry;
    ++expected_count;
  }
  ASSERT_LT(expected_count, size / 5) << "the block must go past the limit";

  constexpr std::size_t expected_count_floor = 0;
  hostile::ScratchDir dir;
  make_file("dense.jpg", jpeg_with_resources(resource(
                             0x0404, cat({iim(90, "Ulm"), block, iim(120, "after the block")}))));
  const auto read = hostile::in_child(
      [] {
        picmeta::TPicMeta meta;
        meta.setFilename("dense.jpg");
        meta.ReadIPTC();
        const picmeta::TPicMetaData &d = *meta.IPTCData();
        // The listing of what was kept is made as the demo makes it.
        return std::to_string(d.Keywords()->Count()) + " " + d.City() + " " +
               std::to_string(listing(d).size() > expected_count_floor);
      },
      20);
  ASSERT_TRUE(read.finished) << "killed by signal " << read.signal;
  EXPECT_EQ(read.output, std::to_string(expected_count) + " Ulm 1");
}

INSTANTIATE_TEST_SUITE_P(Sizes, DenseNestedRecords,
                         testing::Values(std::size_t{8} << 10, std::size_t{16} << 10,
                                         std::size_t{32} << 10, (std::size_t{64} << 10) - 16));

}  // namespace

namespace {

// What MetadataReader read, in one string: the failure, or the container,
// the fields, the places elsewhere, the sources and the bounds reached.
std::string reading(const picmeta::MetadataReader &reader, const picmeta::ReadError &error) {
  if (error) return "error " + std::to_string(error.status) + " " + error.message;
  std::string s = std::string(reader.container()) + "\n" + listing(reader.fields());
  for (std::size_t i = 0; i < reader.elsewhere_count(); ++i)
    s += std::string(reader.elsewhere_location(i)) + ":\n" + listing(reader.elsewhere_fields(i));
  const picmeta::Sources &sources = reader.sources();
  s += "sources " + std::to_string(sources.iim) + std::to_string(sources.xmp) +
       std::to_string(static_cast<int>(sources.digest)) + " limits " +
       std::to_string(reader.limits());
  return s;
}

// Every regular file of the samples (none when they are absent).
std::vector<path> sample_files() {
  std::vector<path> files;
  std::error_code ec;
  for (hostile::fs::recursive_directory_iterator it(PICMETA_SAMPLES_DIR, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  return files;
}

class Sink : public picmeta::batch::ResultSink {
 public:
  void deliver(picmeta::batch::Result &result) override {
    out += result.out;
    out += result.err;
  }
  void idle() override {}
  std::string out;
};

// The tool's batch over `paths`: its output and its messages, with files
// read ahead (where the system allows it) or one by one.
std::string batch_output(std::vector<std::string> paths, bool recursive, unsigned threads,
                         bool read_ahead, picmeta::batch::Format format) {
  if (read_ahead)
    ::unsetenv("PICMETA_NO_URING");
  else
    ::setenv("PICMETA_NO_URING", "1", 1);
  picmeta::batch::PathSource source(std::move(paths), recursive, '\n');
  Sink sink;
  picmeta::batch::run_batch(source, threads, {format, picmeta::ReadMode::merged}, sink);
  ::unsetenv("PICMETA_NO_URING");
  return sink.out;
}

}  // namespace

// A file read from bytes read ahead (of any length, even none) reads as
// the file opened and read on its own: the hostile files and the samples.
TEST(ReadAhead, HeadsOfAnySizeReadAsTheWholeFile) {
  hostile::ScratchDir dir;
  std::vector<path> files = sample_files();
  for (const Row &row : rows()) {
    if (row.unreadable) continue;
    ASSERT_NO_THROW(row.make(row.file));
    struct stat st {};
    if (::lstat(row.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(row.file);
  }
  picmeta::MetadataReader whole, ahead;
  std::vector<unsigned char> head;
  constexpr std::size_t first = pixmark::detail::ReadPlan{}.first;
  for (const path &file : files) {
    SCOPED_TRACE(file.string());
    const std::string expected = reading(whole, whole.read_at(AT_FDCWD, file.c_str(), true));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, first, std::size_t{65536}}) {
      head.resize(std::min<std::size_t>(size, static_cast<std::size_t>(st.st_size)));
      ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      EXPECT_EQ(reading(ahead, ahead.read_head(AT_FDCWD, file.c_str(), true, head,
                                               static_cast<std::uint64_t>(st.st_size), nullptr)),
                expected)
          << "head of " << size << " bytes";
      // A head that a read filled says only that the file is at least as long.
      if (head.size() == size) {
        EXPECT_EQ(reading(ahead, ahead.read_head(AT_FDCWD, file.c_str(), true, head,
                                                 PIXMARK_SIZE_UNKNOWN, nullptr)),
                  expected)
            << "head of " << size << " bytes, size unknown";
      }
    }
    ::close(fd);
  }
}

// The batch over the hostile table, walked as a folder and named as paths,
// prints the same with the files read ahead as one by one: every error in
// its words and in its place, nothing blocking on the FIFO, and the files
// beside the failures read.
TEST(ReadAhead, HostileTableGivesTheSameOutputEitherWay) {
  hostile::ScratchDir dir;
  std::vector<std::string> paths;
  for (const Row &row : rows()) {
    ASSERT_NO_THROW(row.make(row.file));
    if (row.unreadable)
      hostile::fs::permissions(row.file.parent_path(),
                               hostile::fs::perms::owner_all | hostile::fs::perms::others_all);
    paths.push_back(row.file.string());
  }
  // A link to a folder named like a photo, a folder named like one.
  hostile::fs::create_symlink(hostile::fs::current_path() / "dir", "link.jpg");
  paths.push_back("link.jpg");
  // Listed by an unprivileged user.
  hostile::fs::permissions(dir.path(), hostile::fs::perms::owner_all |
                                           hostile::fs::perms::others_read |
                                           hostile::fs::perms::others_exec);
  using picmeta::batch::Format;
  for (const bool walk : {true, false}) {
    for (const unsigned threads : {1u, 3u}) {
      for (const Format format : {Format::json, Format::text}) {
        SCOPED_TRACE((walk ? "walk, -j" : "paths, -j") + std::to_string(threads));
        const auto run = [&](bool read_ahead) {
          return hostile::in_child([&] {
            if (!hostile::become_unprivileged()) return std::string("cannot drop root");
            return batch_output(walk ? std::vector<std::string>{"."} : paths, walk, threads,
                                read_ahead, format);
          });
        };
        const hostile::ChildResult ahead = run(true), one_by_one = run(false);
        ASSERT_TRUE(ahead.finished) << "killed by signal " << ahead.signal;
        ASSERT_TRUE(one_by_one.finished) << "killed by signal " << one_by_one.signal;
        EXPECT_EQ(ahead.output, one_by_one.output);
        EXPECT_NE(ahead.output.find("the caption"), std::string::npos);
        EXPECT_NE(ahead.output.find("Permission denied"), std::string::npos);
        EXPECT_NE(ahead.output.find("not a regular file"), std::string::npos);
      }
    }
  }
}

// What is read ahead: the first bytes of each regular file, across more
// than one window, and nothing of a FIFO or a link, which are read as
// usual when their entry is.
TEST(ReadAhead, HeadsOfRegularFilesOnly) {
  hostile::ScratchDir dir;
  const Bytes good = jpeg({good_app13, app13(resource(0x0404, Bytes(30000, 'p')))});
  for (int i = 0; i < 40; ++i) make_file("a" + std::to_string(100 + i) + ".jpg", good);
  make_file("small.jpg", soi);
  make_file("empty.jpg", {});
  // Just as long as the extractor's first read: a byte more is read, so
  // that its size is known.
  const Bytes exact(good.begin(), good.begin() + 16384);
  make_file("exact.jpg", exact);
  ASSERT_EQ(::mkfifo("fifo.jpg", 0600), 0);
  hostile::fs::create_symlink("a100.jpg", "link.jpg");

  ::setenv("PICMETA_NO_URING", "1", 1);
  {
    picmeta::batch::PathSource source({"."}, false, '\n');
    EXPECT_EQ(picmeta::batch::ReadAhead::make(source, [] { return std::size_t{16384}; }), nullptr);
  }
  ::unsetenv("PICMETA_NO_URING");
  picmeta::batch::PathSource source({"."}, false, '\n');
  const auto ahead = picmeta::batch::ReadAhead::make(source, [] { return std::size_t{16384}; });
  if (!ahead) GTEST_SKIP() << "io_uring is not allowed here";
  picmeta::batch::Entry entry;
  int heads = 0;
  while (ahead->next(entry)) {
    SCOPED_TRACE(entry.path);
    const std::string_view name = entry.name();
    // An empty file is left to the usual read, as a FIFO put in a file's
    // place between the listing and the read would read as empty.
    if (name == "fifo.jpg" || name == "link.jpg" || name == "empty.jpg") {
      EXPECT_EQ(entry.head, nullptr);
      continue;
    }
    ASSERT_NE(entry.head, nullptr);
    const Bytes &content = name == "small.jpg" ? soi : name == "exact.jpg" ? exact : good;
    // The size is known where the read ended early, else left unknown.
    EXPECT_EQ(entry.head->file_size,
              content.size() <= 16384 ? content.size() : PIXMARK_SIZE_UNKNOWN);
    ASSERT_EQ(entry.head->size, std::min<std::size_t>(16385, content.size()));
    EXPECT_EQ(std::memcmp(entry.head->data.get(), content.data(), entry.head->size), 0);
    ++heads;
  }
  EXPECT_EQ(heads, 42);
}

// A file changed between the folder's listing and the reading ahead of its
// window (the second window of 32 is read after the first was handed out):
// one put a FIFO in its place, one cut short, one removed, one now a link.
// Each gets what reading it on its own gives, with no bytes read of the
// FIFO and nothing blocking, and the files around them are read.
TEST(ReadAhead, FilesChangedAfterTheListingGetTheirOwnResult) {
  hostile::ScratchDir dir;
  const Bytes good = jpeg({good_app13, app13(resource(0x0404, Bytes(30000, 'p')))});
  for (int i = 0; i < 40; ++i) make_file("a" + std::to_string(100 + i) + ".jpg", good);
  ::unsetenv("PICMETA_NO_URING");
  picmeta::batch::PathSource source({"."}, false, '\n');
  const auto ahead = picmeta::batch::ReadAhead::make(source, [] { return std::size_t{16384}; });
  if (!ahead) GTEST_SKIP() << "io_uring is not allowed here";
  picmeta::batch::Entry entry;
  ASSERT_TRUE(ahead->next(entry));
  ASSERT_EQ(::unlink("a135.jpg"), 0);
  ASSERT_EQ(::mkfifo("a135.jpg", 0600), 0);
  ASSERT_EQ(::truncate("a136.jpg", 2), 0);
  ASSERT_EQ(::unlink("a137.jpg"), 0);
  ASSERT_EQ(::unlink("a138.jpg"), 0);
  hostile::fs::create_symlink("a100.jpg", "a138.jpg");

  picmeta::batch::FileReader reader({picmeta::batch::Format::json, picmeta::ReadMode::merged});
  picmeta::batch::Result result;
  int read = 0;
  do {
    SCOPED_TRACE(entry.path);
    const std::string_view name = entry.name();
    result.clear();
    reader.read(entry, result);
    if (name == "a135.jpg") {
      EXPECT_EQ(entry.head, nullptr);
      EXPECT_NE(result.out.find("not a regular file"), std::string::npos) << result.out;
    } else if (name == "a136.jpg") {
      ASSERT_NE(entry.head, nullptr);
      EXPECT_EQ(entry.head->file_size, 2u);
      EXPECT_FALSE(result.failed) << result.out;
    } else if (name == "a137.jpg") {
      EXPECT_NE(result.out.find("No such file"), std::string::npos) << result.out;
    } else {
      EXPECT_FALSE(result.failed) << result.out;
      EXPECT_TRUE(result.has_fields) << result.out;
    }
    ++read;
  } while (ahead->next(entry));
  EXPECT_EQ(read, 40);
}
