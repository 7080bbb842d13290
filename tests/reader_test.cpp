// The block reader under the format walkers: a file read in blocks of any
// size gives exactly what the same bytes give in memory, also where a
// marker, a length or a segment runs across the end of a block, and when
// the file turns out shorter or longer than its size said.  And the number
// of reads stays small: one for a file whose metadata sits in its first
// block, never one per marker.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "collect.hpp"
#include "inflate.hpp"
#include "jpeg_builder.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"
#include "test_support.hpp"

namespace {

using namespace testing_jpeg;
using pixmark::detail::Reader;
using pixmark::detail::ReadPlan;

constexpr std::size_t first_block = ReadPlan{}.first;

struct Result {
  std::int32_t status;
  Bytes iptc;
  bool operator==(const Result &) const = default;
};

void PrintTo(const Result &r, std::ostream *os) {
  *os << "status " << r.status << ", " << r.iptc.size() << " bytes";
}

Result collect(Reader &in) {
  Bytes out(PIXMARK_IPTC_LIMIT);
  std::size_t length = 0;
  const std::int32_t status = pixmark::detail::collect_iptc(in, out.data(), out.size(), &length);
  out.resize(length);
  return {status, out};
}

Result from_memory(const Bytes &data, std::size_t size) {
  Reader in(data.data(), std::min(size, data.size()));
  return collect(in);
}

using test_support::MemFile;

// Reads the file as if fstat() had said `size`: more than there is is a
// file that shrank after it, less is one that grew.
Result from_file(const MemFile &file, std::uint64_t size, ReadPlan plan,
                 unsigned *reads = nullptr) {
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  Reader in(file.fd(), size, buffer.data(), plan);
  Result r = collect(in);
  if (reads) *reads = in.reads();
  return r;
}

const Bytes fields = cat({iim(120, "the caption"), iim(25, "one"), iim(25, "two")});
const Bytes good_app13 = app13(resource(0x0404, fields));

Bytes filler(int marker, std::size_t payload, unsigned char fill = 'x') {
  return segment(marker, Bytes(payload, fill));
}

// Segments that end `at` bytes into the file, so that what comes next
// starts exactly there.
Bytes pad_to(std::size_t at, std::size_t so_far) {
  const std::size_t left = at - so_far;
  return filler(0xE1, left - 4);
}

struct FileCase {
  const char *name;
  Bytes bytes;
};

std::vector<FileCase> files() {
  std::vector<FileCase> out;
  out.push_back({"iptc_in_the_first_block", jpeg({filler(0xE0, 14), good_app13})});
  out.push_back({"iptc_behind_segments_past_the_first_block",
                 jpeg({filler(0xE1, 60000), filler(0xE1, 65533), good_app13})});
  // FF at the last byte of the first block, the marker code at the first
  // byte after it; then a length split the same way.
  {
    const Bytes head = cat({soi, pad_to(first_block - 1, 2)});
    out.push_back({"marker_split_across_the_block_end", cat({head, good_app13, sos_and_scan})});
  }
  {
    const Bytes head = cat({soi, pad_to(first_block - 3, 2)});
    out.push_back({"length_split_across_the_block_end", cat({head, good_app13, sos_and_scan})});
  }
  {
    const Bytes head = cat({soi, pad_to(first_block - 40, 2)});
    out.push_back({"app13_payload_across_the_block_end", cat({head, good_app13, sos_and_scan})});
  }
  {
    // A Photoshop block split over two APP13 segments that lie on both
    // sides of the block end, with fill bytes across it.
    const Bytes stream = resource(0x0404, Bytes(9000, 'k'));
    const Bytes first(stream.begin(), stream.begin() + 5000);
    const Bytes second(stream.begin() + 5000, stream.end());
    const Bytes head = cat({soi, pad_to(first_block - 5010, 2)});
    out.push_back({"resource_block_split_around_the_block_end",
                   cat({head, app13(first), bytes({0xFF, 0xFF, 0xFF}),
                        segment(0xED, photoshop_payload(second)), sos_and_scan})});
  }
  {
    Bytes b = soi;
    for (int i = 0; i < 65535; ++i) {
      const Bytes s = segment(0xED, bytes({0x1C}));
      b.insert(b.end(), s.begin(), s.end());
    }
    out.push_back({"65535_one_byte_app13_segments", cat({b, good_app13, sos_and_scan})});
  }
  out.push_back({"extraneous_bytes_past_two_blocks",
                 cat({soi, Bytes(2 * first_block + 77, 0x42), good_app13, sos_and_scan})});
  out.push_back({"raw_iim_behind_resources",
                 jpeg({segment(0xED, iim(90, "raw")), filler(0xE2, 40000), good_app13})});
  {
    // Segments of every length from a fixed sequence, APP13 among them.
    Bytes b = soi;
    std::uint32_t x = 12345;
    for (int i = 0; i < 60; ++i) {
      x = x * 1103515245 + 12345;
      const std::size_t len = (x >> 8) % 9000;
      const Bytes s = i % 7 == 3 ? app13(resource(0x0404, iim(25, std::to_string(i))))
                                 : filler(0xE0 + i % 16, len, static_cast<unsigned char>(x));
      b.insert(b.end(), s.begin(), s.end());
    }
    out.push_back({"many_segments_of_all_lengths", cat({b, sos_and_scan})});
  }
  {
    const Bytes whole = jpeg({filler(0xE1, 20000), good_app13});
    out.push_back(
        {"cut_inside_the_app13_payload",
         Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(sos_and_scan.size() + 9))});
  }
  return out;
}

// Read plans down to single bytes, so that every view of the walk meets
// the end of a block somewhere.
const ReadPlan plans[] = {
    {1, 1, 1, 1},
    {2, 1, 3, 1},
    {3, 5, 2, 5},
    {7, 16, 1, 16},
    {1, 1, 1, 65536},
    {1, 65536, 1, 65536},
    {4096, 4096, 4096, 4096},
    {16384, 16384, 4096, 65536},
    {65536, 65536, 4096, 65536},
    ReadPlan{},
};

TEST(Reader, FileInBlocksOfAnySizeGivesWhatMemoryGives) {
  for (const FileCase &f : files()) {
    SCOPED_TRACE(f.name);
    const Result expected = from_memory(f.bytes, f.bytes.size());
    const MemFile file(f.bytes);
    for (const ReadPlan &plan : plans) {
      SCOPED_TRACE(std::to_string(plan.first) + "/" + std::to_string(plan.next) + "/" +
                   std::to_string(plan.jump));
      EXPECT_EQ(from_file(file, f.bytes.size(), plan), expected);
    }
  }
}

TEST(Reader, BlockBoundaryCasesFindTheIptc) {
  for (const FileCase &f : files()) {
    if (std::string(f.name).find("cut_") == 0) continue;
    SCOPED_TRACE(f.name);
    const Result r = from_memory(f.bytes, f.bytes.size());
    EXPECT_EQ(r.status, PIXMARK_OK);
  }
}

// A file that changed size after fstat(): what it holds when it is read
// counts, as far as the size said.  A shorter file reads as the same bytes
// in memory would; a longer one is read only up to the size given.
TEST(Reader, FileThatShrankOrGrewReadsAsItsBytesUpToTheSizeGiven) {
  for (const FileCase &f : files()) {
    SCOPED_TRACE(f.name);
    const MemFile file(f.bytes);
    const std::size_t n = f.bytes.size();
    // Claimed sizes around the ends of the segments near the front.
    std::vector<std::uint64_t> sizes = {
        n + 1, n + 100000, std::uint64_t{1} << 40, n - 1, n / 2, first_block + 1, 20, 3, 2, 1, 0};
    for (const ReadPlan &plan : {ReadPlan{3, 5, 2, 5}, ReadPlan{}}) {
      for (std::uint64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_EQ(from_file(file, size, plan),
                  from_memory(f.bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, n))));
      }
    }
  }
}

const Bytes &file_named(const std::vector<FileCase> &all, std::string_view name) {
  for (const FileCase &f : all)
    if (f.name == name) return f.bytes;
  throw std::runtime_error("no such file case");
}

TEST(Reader, ReadsStayFew) {
  struct Row {
    const char *name;
    Bytes bytes;
    unsigned most;
  };
  Bytes behind_large = soi;
  for (int i = 0; i < 50; ++i) {
    const Bytes s = filler(0xE2, 65533);
    behind_large.insert(behind_large.end(), s.begin(), s.end());
  }
  behind_large = cat({behind_large, good_app13, sos_and_scan});
  const std::vector<FileCase> all = files();
  const Row rows[] = {
      // One read: the metadata lies in the first block.
      {"iptc in the first block", file_named(all, "iptc_in_the_first_block"), 1},
      {"20 MB file, iptc at the front",
       cat({jpeg({filler(0xE1, 9000), good_app13}), Bytes(20 << 20, 0x55)}), 1},
      // One read per segment that is skipped past the bytes at hand, and
      // no more: none per marker.
      {"iptc behind segments past the first block",
       file_named(all, "iptc_behind_segments_past_the_first_block"), 4},
      {"50 segments of 64 KB before the iptc", behind_large, 53},
      // Read on in blocks, never per segment.
      {"65535 one-byte APP13 segments", file_named(all, "65535_one_byte_app13_segments"),
       static_cast<unsigned>(
           file_named(all, "65535_one_byte_app13_segments").size() / ReadPlan{}.next + 2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const MemFile file(row.bytes);
    unsigned reads = 0;
    EXPECT_EQ(from_file(file, row.bytes.size(), ReadPlan{}, &reads).status, PIXMARK_OK);
    EXPECT_LE(reads, row.most);
    EXPECT_GE(reads, 1u);
  }
}

// The next file's first read reaches as far as the last file's walk had
// to read when that was within one buffer: the same file then costs one
// read and gives the same.  Past one buffer, the usual first read.
TEST(Reader, FirstReadAfterAFileIsHowFarItsWalkRead) {
  const std::vector<FileCase> all = files();
  const Bytes camera_like =
      jpeg({filler(0xE1, 30000), filler(0xE2, 12000), good_app13, filler(0xE2, 100)});
  const Bytes behind_image_data =
      cat({jpeg({filler(0xE1, 65533), filler(0xE1, 65533), good_app13}), Bytes(1 << 20, 0x55)});
  struct Row {
    const char *name;
    const Bytes &bytes;
    bool one_read_next;
  };
  const Row rows[] = {
      {"iptc in the first block", file_named(all, "iptc_in_the_first_block"), true},
      {"iptc behind 42 KB of EXIF", camera_like, true},
      {"iptc behind 128 KB of segments", behind_image_data, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const MemFile file(row.bytes);
    std::vector<unsigned char> buffer(pixmark::detail::max_view);
    Reader first(file.fd(), row.bytes.size(), buffer.data());
    const Result expected = collect(first);
    ASSERT_EQ(expected.status, PIXMARK_OK);
    const std::size_t next = pixmark::detail::first_read_after(first);
    EXPECT_GE(next, first_block);
    EXPECT_LE(next, pixmark::detail::max_view);
    if (!row.one_read_next) {
      EXPECT_EQ(next, first_block);
    }
    ReadPlan plan;
    plan.first = next;
    unsigned reads = 0;
    EXPECT_EQ(from_file(file, row.bytes.size(), plan, &reads), expected);
    if (row.one_read_next) {
      EXPECT_EQ(reads, 1u);
    }
  }
}

// Views never reach past the size, whatever is asked for.
TEST(Reader, ViewsAreCheckedAgainstTheSize) {
  const Bytes data = bytes({1, 2, 3, 4, 5});
  const MemFile file(data);
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  Reader memory(data.data(), data.size());
  Reader disk(file.fd(), data.size(), buffer.data(), ReadPlan{2, 2, 2, 2});
  for (Reader *in : {&memory, &disk}) {
    EXPECT_EQ(in->view(3, 10).size(), 2u);
    EXPECT_EQ(in->view(5, 1).size(), 0u);
    EXPECT_EQ(in->view(~std::uint64_t{0}, ~std::size_t{0}).size(), 0u);
    EXPECT_EQ(in->view(0, ~std::size_t{0}).size(), 5u);
    EXPECT_EQ(in->from(4).size(), 1u);
    EXPECT_EQ(in->from(4)[0], 5);
    EXPECT_TRUE(in->from(5).empty());
    EXPECT_EQ(in->error(), 0);
  }
}

// Bytes read ahead of a file whose size is unknown: views within them and
// a JPEG walk that ends within them never open the file; a view beyond them,
// or asking for the size, opens it once and takes its size; a file that
// cannot be opened then ends with the bytes at hand, its error told.
TEST(Reader, UnknownSizeIsTakenOnlyWhenTheBytesAheadDoNotSuffice) {
  struct Counting final : pixmark::detail::MoreBytes {
    int fd = -1, opens = 0;
    std::uint64_t size = 0;
    int open(int &error, std::uint64_t &out) override {
      ++opens;
      error = fd < 0 ? ENOENT : 0;
      out = size;
      return fd;
    }
  };
  const Bytes data = jpeg({good_app13, app13(resource(0x0404, Bytes(40000, 'p')))});
  const MemFile file(data);
  const Result expected = from_memory(data, data.size());
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  constexpr auto unknown = pixmark::detail::unknown_size;

  Counting more;
  more.fd = file.fd();
  more.size = data.size();
  {
    Reader in(data.data(), 100, unknown, more, buffer.data());
    EXPECT_EQ(in.view(10, 90).size(), 90u);
    EXPECT_EQ(in.from(99).size(), 1u);
    EXPECT_TRUE(in.holds(0, 100));
    EXPECT_EQ(more.opens, 0);
    EXPECT_EQ(in.view(90, 20).size(), 20u);
    EXPECT_EQ(more.opens, 1);
    EXPECT_EQ(in.size(), data.size());
    // The next file's read ahead takes a file as long whole, and with it
    // its size.
    EXPECT_EQ(pixmark::detail::first_read_after(in), data.size());
  }
  for (const std::size_t ahead : {std::size_t{0}, std::size_t{4}, first_block, data.size()}) {
    SCOPED_TRACE(ahead);
    more.opens = 0;
    Reader in(data.data(), ahead, unknown, more, buffer.data());
    EXPECT_EQ(collect(in), expected);
    EXPECT_EQ(more.opens, ahead == data.size() ? 0 : 1);
  }
  {
    // The whole file read ahead, the walk ending at its image data: the
    // size is never needed.
    const Bytes short_file = jpeg({good_app13});
    Counting none;
    Reader in(short_file.data(), short_file.size(), unknown, none, buffer.data());
    EXPECT_EQ(collect(in), from_memory(short_file, short_file.size()));
    EXPECT_EQ(none.opens, 0);
  }
  {
    Counting gone;
    Reader in(data.data(), 100, unknown, gone, buffer.data());
    EXPECT_EQ(in.size(), 100u);
    EXPECT_EQ(in.error(), ENOENT);
    EXPECT_TRUE(in.view(100, 1).empty());
    EXPECT_EQ(gone.opens, 1);
  }
}

TEST(Reader, ReadErrorIsReported) {
  // A descriptor open for writing only: pread() fails with EBADF.
  const test_support::TempDir dir;
  const Bytes data = jpeg({good_app13});
  test_support::write_file(dir / "x.jpg", data);
  const int write_only = ::open((dir / "x.jpg").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  Reader in(write_only, data.size(), buffer.data());
  EXPECT_EQ(collect(in).status, PIXMARK_READ_FAILED);
  EXPECT_EQ(in.error(), EBADF);
  ::close(write_only);
}

// The inflater takes short streams held whole through libdeflate and the
// rest through zlib; whichever it takes, the result and the bytes produced
// (which the file's budget counts) must be what zlib alone makes of the
// stream.
TEST(Inflater, GivesWhatZlibGivesForEveryKindOfStream) {
  using pixmark::detail::InflateResult;
  const auto deflated = [](const std::string &text, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size,
              reinterpret_cast<const Bytef *>(text.data()), static_cast<uLong>(text.size()), level);
    out.resize(size);
    return out;
  };
  // zlib alone, in one call with room for all: the result, and the bytes.
  struct Expected {
    InflateResult result;
    std::string text;
  };
  const auto reference = [](const std::string &stream, std::size_t limit) {
    z_stream z{};
    inflateInit(&z);
    std::string out(limit + 1, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (out.size() > limit) return Expected{InflateResult::too_large, {}};
    return Expected{rc == Z_STREAM_END ? InflateResult::ok : InflateResult::failed,
                    rc == Z_STREAM_END ? out : std::string()};
  };
  const std::string text = "iptc\n     431\n" + std::string(600, 'a') + "1c0250000b416e6e61";
  const std::string big(300000, 'x');
  std::string bad_adler = deflated(text);
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
  std::string bad_header = deflated(text);
  bad_header[1] = static_cast<char>(bad_header[1] ^ 1);
  const struct {
    const char *name;
    std::string stream;
    std::size_t limit;
  } cases[] = {
      {"short text", deflated(text), 1 << 20},
      {"empty text", deflated(""), 1 << 20},
      {"stored, not compressed", deflated(text, 0), 1 << 20},
      {"exactly the limit", deflated(text), text.size()},
      {"one byte past the limit", deflated(text), text.size() - 1},
      {"larger than the first room", deflated(big), 1 << 20},
      {"larger than the limit", deflated(big), 100000},
      {"trailing bytes after the end", deflated(text) + "trailing", 1 << 20},
      {"cut short", deflated(text).substr(0, 20), 1 << 20},
      {"checksum wrong", bad_adler, 1 << 20},
      {"header check wrong", bad_header, 1 << 20},
      {"not zlib at all", std::string(64, '\x55'), 1 << 20},
  };
  pixmark::detail::Inflater inflater;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reader in(reinterpret_cast<const unsigned char *>(c.stream.data()), c.stream.size());
    std::vector<unsigned char> out(3, 0xEE);  // replaced, whatever the result
    const InflateResult got = inflater.zlib(in, 0, c.stream.size(), out, c.limit);
    const Expected want = reference(c.stream, c.limit);
    EXPECT_EQ(got, want.result);
    EXPECT_EQ(std::string(out.begin(), out.end()), want.text);
    if (got == InflateResult::ok) {
      EXPECT_EQ(inflater.produced(), want.text.size());
    } else if (got == InflateResult::too_large) {
      EXPECT_EQ(inflater.produced(), c.limit + 1);
    }
  }
}

}  // namespace
