// EXIF for the IPTC properties that it carries: the tags that a find with
// PIXMARK_WANT_EXIF hands out (pixmark_found_exif_tag), in every container
// that carries EXIF, from memory, from a file and read in blocks of any
// size; hostile IFDs; that a find without EXIF reads exactly as before;
// the component's decoding of the values (read_exif_values); and the
// samples against ExifTool.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect.hpp"
#include "container_builder.hpp"
#include "found.hpp"
#include "iptc/exif_values.hpp"
#include "oracles.hpp"
#include "pixmark/pixmark.hpp"
#include "reader.hpp"
#include "test_support.hpp"

namespace {

using namespace testing_containers;
using test_support::MemFile;
using testing_jpeg::iim;
using testing_jpeg::jpeg;
using testing_jpeg::resource;
using testing_jpeg::segment;
namespace fs = std::filesystem;

// --- building EXIF ------------------------------------------------------------

// A text as EXIF stores it: its bytes and a 0.
Bytes z(std::string_view s) { return cat({bytes(s), bytes({0})}); }

struct Tag {
  std::uint16_t tag;
  std::uint16_t type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 7 UNDEFINED, 16 LONG8 ...
  std::uint64_t count;
  Bytes data;  // inline when it fits, else after the IFD
  // The value's offset as written, whatever `data` holds.
  std::optional<std::uint64_t> at = std::nullopt;
};

Tag text(std::uint16_t tag, std::string_view s, std::uint16_t type = 2) {
  const Bytes b = z(s);
  return {tag, type, b.size(), b};
}

struct Form {
  Order order = Order::little;
  bool big = false;  // BigTIFF
};

std::size_t width(const Form &f) { return f.big ? 8 : 4; }

// The bytes of an IFD that starts at offset `at` of its TIFF structure:
// the count, the entries, the next IFD's offset, then the values too large
// for their entries.
Bytes ifd(const std::vector<Tag> &tags, std::uint64_t at, const Form &f, std::uint64_t next = 0) {
  const bool be = f.order == Order::big;
  const std::size_t w = width(f);
  const std::uint64_t values = at + (f.big ? 8 : 2) + tags.size() * (f.big ? 20 : 12) + w;
  Bytes out, tail;
  put(out, tags.size(), f.big ? 8 : 2, be);
  for (const Tag &t : tags) {
    put(out, t.tag, 2, be);
    put(out, t.type, 2, be);
    put(out, t.count, w, be);
    if (t.at) {
      put(out, *t.at, w, be);
    } else if (t.data.size() <= w) {
      Bytes field = t.data;
      field.resize(w, 0);
      out.insert(out.end(), field.begin(), field.end());
    } else {
      put(out, values + tail.size(), w, be);
      tail.insert(tail.end(), t.data.begin(), t.data.end());
      if (tail.size() % 2) tail.push_back(0);
    }
  }
  put(out, next, w, be);
  return cat({out, tail});
}

Bytes tiff_header(const Form &f, std::uint64_t ifd0) {
  const bool be = f.order == Order::big;
  Bytes h = bytes(be ? "MM" : "II");
  put(h, f.big ? 43 : 42, 2, be);
  if (f.big) {
    put(h, 8, 2, be);
    put(h, 0, 2, be);
  }
  put(h, ifd0, width(f), be);
  return h;
}

// A TIFF structure: IFD0 with `ifd0`, and when `exif` is given, an Exif
// IFD with those tags after it, pointed to by a LONG (LONG8 in BigTIFF)
// tag 34665 at the end of IFD0.
Bytes exif_tiff(std::vector<Tag> ifd0, std::optional<std::vector<Tag>> exif = std::nullopt,
                Form f = {}) {
  const std::uint64_t at = f.big ? 16 : 8;
  if (!exif) return cat({tiff_header(f, at), ifd(ifd0, at, f)});
  const bool be = f.order == Order::big;
  ifd0.push_back({34665, static_cast<std::uint16_t>(f.big ? 16 : 4), 1, Bytes(width(f), 0)});
  const std::uint64_t exif_at = at + ifd(ifd0, at, f).size();
  ifd0.back().data.clear();
  put(ifd0.back().data, exif_at, width(f), be);
  return cat({tiff_header(f, at), ifd(ifd0, at, f), ifd(*exif, exif_at, f)});
}

const Bytes exif_header = bytes(std::string_view("Exif\0\0", 6));

// The tags of the files below, and what they give.
const std::vector<Tag> ifd0_tags = {text(270, "A caption"), text(33432, "(c) Someone"),
                                    text(33723, "")};
const std::vector<Tag> exif_tags = {text(36867, "2024:03:22 00:23:02"), text(36881, "+01:00"),
                                    text(37521, "25"),
                                    text(42016, "0123456789abcdef0123456789abcdef")};
const Bytes records = cat({iim(120, "the caption"), iim(25, "one")});

Bytes full_tiff(Form f = {}) {
  std::vector<Tag> tags = ifd0_tags;
  tags[2] = {33723, 7, records.size(), records};
  return exif_tiff(tags, exif_tags, f);
}

// --- what a find gives --------------------------------------------------------

constexpr unsigned all_tags[] = {
    PIXMARK_EXIF_IMAGE_DESCRIPTION,     PIXMARK_EXIF_COPYRIGHT,
    PIXMARK_EXIF_DATE_TIME_ORIGINAL,    PIXMARK_EXIF_OFFSET_TIME_ORIGINAL,
    PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL, PIXMARK_EXIF_IMAGE_UNIQUE_ID};

std::string show(std::span<const unsigned char> b) {
  std::string s;
  for (unsigned char c : b) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

using Values = std::map<unsigned, Bytes>;

std::string describe(const Values &values, unsigned limits) {
  std::ostringstream s;
  for (const auto &[tag, b] : values) s << tag << " [" << b.size() << "] " << show(b) << "\n";
  if (limits) s << "limits " << limits << "\n";
  return s.str();
}

std::string describe(const pixmark::Finder &f) {
  Values v;
  for (unsigned tag : all_tags)
    if (f.has_exif_tag(tag)) v[tag] = Bytes(f.exif_tag(tag).begin(), f.exif_tag(tag).end());
  return describe(v, f.limits());
}

// Everything else a find gives, to compare finds with and without EXIF.
std::string describe_rest(const pixmark::Finder &f) {
  std::ostringstream s;
  s << f.container() << " iim " << show(f.iim()) << "\n";
  for (std::size_t i = 0; i < f.elsewhere_count(); ++i)
    s << f.elsewhere_location(i) << " " << show(f.elsewhere(i)) << "\n";
  if (f.has_iim_block()) s << "block " << show(f.iim_block()) << "\n";
  if (f.has_stored_digest()) s << "digest " << show(f.stored_digest()) << "\n";
  if (f.has_xmp()) s << "xmp " << show(f.xmp()) << "\n";
  return s.str();
}

constexpr unsigned everything = PIXMARK_WANT_IIM | PIXMARK_WANT_XMP | PIXMARK_WANT_EXIF;

std::string find_in_memory(const Bytes &data, unsigned want = everything) {
  pixmark::Finder finder(want);
  const pixmark_status status = finder.memory(data);
  return status == PIXMARK_OK ? describe(finder) : "status " + std::to_string(status);
}

std::string find_in_file(const Bytes &data) {
  const MemFile file(data);
  pixmark::Finder finder(everything);
  const pixmark_status status = finder.descriptor(file.fd());
  return status == PIXMARK_OK ? describe(finder) : "status " + std::to_string(status);
}

// Through the walkers with a reader of the plan given.
std::string find_with_plan(const Bytes &data, pixmark::detail::ReadPlan plan) {
  const MemFile file(data);
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  pixmark::detail::Reader in(file.fd(), data.size(), buffer.data(), plan);
  pixmark::detail::Found found;
  found.want_exif = true;
  if (pixmark::detail::find_all(in, found) != PIXMARK_OK) return "failed";
  Values v;
  for (unsigned tag : all_tags)
    if (const pixmark::detail::Slot *s = found.exif_value(tag); s->present)
      v[tag] = Bytes(s->sink.view().begin(), s->sink.view().end());
  return describe(v, found.limits);
}

// --- the table of files -------------------------------------------------------

struct Row {
  const char *name;
  std::function<Bytes()> make;
  Values expected;
  unsigned limits = 0;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Values all_values = {{270, z("A caption")},
                           {33432, z("(c) Someone")},
                           {36867, z("2024:03:22 00:23:02")},
                           {36881, z("+01:00")},
                           {37521, z("25")},
                           {42016, z("0123456789abcdef0123456789abcdef")}};

Bytes app1_exif(const Bytes &tiff_data) { return segment(0xE1, cat({exif_header, tiff_data})); }
Bytes caption_only(std::string_view caption) { return exif_tiff({text(270, caption)}); }
Values caption(std::string_view c) { return {{270, z(c)}}; }

Bytes brotli(const Bytes &data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data()))
    throw std::runtime_error("BrotliEncoderCompress");
  out.resize(size);
  return out;
}

// A HEIF file whose Exif item (id 1) is `item`, in mdat or in idat.
Bytes heif_exif(std::string_view brand, const Bytes &item, bool in_idat = false) {
  const auto build = [&](std::uint32_t mdat_at) {
    const std::uint32_t size = static_cast<std::uint32_t>(item.size());
    const Bytes meta =
        full_box("meta", 0,
                 cat({full_box("hdlr", 0, cat({be32(0), bytes("pict"), Bytes(13, 0)})),
                      iinf({infe(1, "Exif")}),
                      iloc({{1, in_idat ? 1 : 0, {{in_idat ? 0u : mdat_at + 8, size}}}}),
                      box("idat", in_idat ? item : Bytes{})}));
    return cat({heif_ftyp(brand), meta});
  };
  const std::uint32_t head = static_cast<std::uint32_t>(build(0).size());
  return cat({build(head), box("mdat", in_idat ? Bytes{} : item)});
}

Bytes jxr(Bytes tiff_data) {
  tiff_data[2] = 0xBC;
  tiff_data[3] = 0x01;
  return tiff_data;
}

std::vector<Row> rows() {
  return {
      // JPEG
      {"JPEG: APP1 Exif, little-endian", [] { return jpeg({app1_exif(full_tiff())}); }, all_values},
      {"JPEG: APP1 Exif, big-endian", [] { return jpeg({app1_exif(full_tiff({Order::big}))}); },
       all_values},
      {"JPEG: only the first Exif segment counts",
       [] {
         return jpeg({app1_exif(caption_only("first")), app1_exif(caption_only("second"))});
       },
       caption("first")},
      {"JPEG: a first Exif segment without a TIFF header still counts",
       [] {
         return jpeg({segment(0xE1, cat({exif_header, bytes("nothing")})),
                      app1_exif(caption_only("second"))});
       },
       {}},
      {"JPEG: an IFD0 without Exif IFD gives its own tags",
       [] { return jpeg({app1_exif(exif_tiff(ifd0_tags))}); },
       {{270, z("A caption")}, {33432, z("(c) Someone")}}},
      // TIFF and its kin: IFD0 itself
      {"TIFF little-endian", [] { return full_tiff(); }, all_values},
      {"TIFF big-endian", [] { return full_tiff({Order::big}); }, all_values},
      {"BigTIFF little-endian",
       [] {
         return full_tiff({Order::little, true});
       },
       all_values},
      {"BigTIFF big-endian",
       [] {
         return full_tiff({Order::big, true});
       },
       all_values},
      {"JPEG XR", [] { return jxr(full_tiff()); }, all_values},
      {"TIFF: IFD0 behind 100 KB of image data",
       [] {
         std::vector<Tag> tags = ifd0_tags;
         const std::uint64_t at = 8 + 100000;
         tags.push_back({34665, 4, 1, {}});
         const Bytes exif_ifd_offset = [&] {
           Bytes b;
           put(b, at + ifd(tags, at, {}).size(), 4, false);
           return b;
         }();
         tags.back().data = exif_ifd_offset;
         return cat({tiff_header({}, at), Bytes(100000, 0x55), ifd(tags, at, {}),
                     ifd(exif_tags, at + ifd(tags, at, {}).size(), {})});
       },
       all_values},
      {"TIFF: BYTE, UNDEFINED and an empty value are taken, SHORT is not",
       [] {
         return exif_tiff({text(270, "bytes", 1), {33432, 3, 2, bytes({'a', 0, 'b', 0})}},
                          std::vector<Tag>{text(36881, "+02:00", 7), {42016, 2, 0, {}}});
       },
       {{270, z("bytes")}, {36881, z("+02:00")}, {42016, {}}}},
      {"TIFF: of two entries of a tag the first counts; one of no TIFF type is passed over",
       [] {
         return exif_tiff({{270, 99, 4, bytes("bad!")}, text(270, "one"), text(270, "two")});
       },
       caption("one")},
      {"TIFF: the Exif IFD as an IFD-typed pointer",
       [] {
         Bytes b = full_tiff();
         // The pointer is IFD0's last entry: its type field.
         const std::size_t entry = 8 + 2 + 3 * 12;
         b[entry + 2] = 13;
         return b;
       },
       all_values},
      {"BigTIFF: the Exif IFD as an IFD8-typed pointer",
       [] {
         Bytes b = full_tiff({Order::little, true});
         const std::size_t entry = 16 + 8 + 3 * 20;
         b[entry + 2] = 18;
         return b;
       },
       all_values},
      // PSD
      {"PSD: resource 0x0422",
       [] {
         return psd(cat({resource(0x0404, records), resource(0x0422, full_tiff())}));
       },
       all_values},
      {"PSD: the first 0x0422 counts",
       [] {
         return psd(cat(
             {resource(0x0422, caption_only("first")), resource(0x0422, caption_only("second"))}));
       },
       caption("first")},
      // PNG
      {"PNG: eXIf", [] { return png({chunk("eXIf", full_tiff())}); }, all_values},
      {"PNG: eXIf with an Exif header",
       [] {
         return png({chunk("eXIf", cat({exif_header, full_tiff({Order::big})}))});
       },
       all_values},
      {"PNG: raw profile exif, tEXt, with an Exif header",
       [] {
         return png({text_chunk("Raw profile type exif",
                                raw_profile("exif", cat({exif_header, full_tiff()})))});
       },
       all_values},
      {"PNG: raw profile exif, zTXt, the TIFF structure alone",
       [] { return png({ztxt_chunk("Raw profile type exif", raw_profile("exif", full_tiff()))}); },
       all_values},
      {"PNG: raw profile exif, compressed iTXt",
       [] {
         return png({itxt_chunk("Raw profile type exif", raw_profile("exif", full_tiff()), true)});
       },
       all_values},
      {"PNG: an eXIf chunk before a raw profile counts",
       [] {
         return png(
             {chunk("eXIf", caption_only("chunk")),
              text_chunk("Raw profile type exif", raw_profile("exif", caption_only("text")))});
       },
       caption("chunk")},
      {"PNG: a raw profile before an eXIf chunk counts",
       [] {
         return png({text_chunk("Raw profile type exif", raw_profile("exif", caption_only("text"))),
                     chunk("eXIf", caption_only("chunk"))});
       },
       caption("text")},
      {"PNG: a raw profile APP1 is no place of EXIF",
       [] {
         return png({text_chunk("Raw profile type APP1",
                                raw_profile("APP1", cat({exif_header, caption_only("app1")})))});
       },
       {}},
      // WebP
      {"WebP: EXIF chunk", [] { return webp({riff_chunk("EXIF", full_tiff())}); }, all_values},
      {"WebP: EXIF chunk with an Exif header",
       [] {
         return webp({riff_chunk("EXIF", cat({exif_header, full_tiff()}))});
       },
       all_values},
      // HEIF, AVIF
      {"HEIF: Exif item",
       [] {
         return heif_exif("heic", cat({be32(0), full_tiff()}));
       },
       all_values},
      {"AVIF: Exif item with an Exif header, in idat",
       [] {
         return heif_exif("avif", cat({be32(6), exif_header, full_tiff()}), true);
       },
       all_values},
      // JPEG XL
      {"JPEG XL: Exif box",
       [] {
         return jxl({box("Exif", cat({be32(0), full_tiff()}))});
       },
       all_values},
      {"JPEG XL: Exif box compressed in brob",
       [] {
         return jxl({box("brob", cat({bytes("Exif"), brotli(cat({be32(0), full_tiff()}))}))});
       },
       all_values},
      {"JPEG XL: the first Exif box counts",
       [] {
         return jxl({box("Exif", cat({be32(6), exif_header, caption_only("first")})),
                     box("Exif", cat({be32(0), caption_only("second")}))});
       },
       caption("first")},
      // JPEG 2000
      {"JPEG 2000: uuid JpgTiffExif->JP2",
       [] {
         return jp2({box("uuid", cat({exif_uuid, full_tiff({Order::big})}))});
       },
       all_values},
      {"JPEG 2000: uuid JpgTiffExif->JP2 with an Exif header",
       [] {
         return jp2({box("uuid", cat({exif_uuid, exif_header, full_tiff()}))});
       },
       all_values},
      // no EXIF
      {"GIF: no EXIF", [] { return gif({gif_image()}); }, {}},
      {"other: nothing", [] { return bytes("BM a bitmap"); }, {}},

      // --- hostile IFDs: what lies within the data is taken, in bounded time
      {"hostile: the Exif IFD past the end",
       [] {
         return exif_tiff({text(270, "kept"), {34665, 4, 1, {}, std::uint64_t{1} << 31}});
       },
       caption("kept")},
      {"hostile: the Exif IFD is IFD0",
       [] {
         return exif_tiff(
             {text(270, "kept"), text(36867, "2024:01:01 00:00:00"), {34665, 4, 1, {}, 8}});
       },
       {{270, z("kept")}, {36867, z("2024:01:01 00:00:00")}}},
      {"hostile: an Exif IFD pointing to itself, and IFDs chained in a loop",
       [] {
         // IFD0 at 8 names itself as the next IFD; the Exif IFD points to itself
         // as the Exif IFD and as the next one.
         const Form f;
         std::vector<Tag> ifd0 = {text(270, "kept"), {34665, 4, 1, {}, 0}};
         const std::uint64_t exif_at = 8 + ifd(ifd0, 8, f, 8).size();
         ifd0[1].at = exif_at;
         const std::vector<Tag> exif = {text(36867, "2024:01:01 00:00:00"),
                                        {34665, 4, 1, {}, exif_at}};
         return cat({tiff_header(f, 8), ifd(ifd0, 8, f, 8), ifd(exif, exif_at, f, exif_at)});
       },
       {{270, z("kept")}, {36867, z("2024:01:01 00:00:00")}}},
      {"hostile: values past the end, and counts that run past it",
       [] {
         return exif_tiff({{270, 2, 10, {}, 1000000},
                           {33432, 2, 0xFFFFFFFF, {}, 16},
                           {34665, 4, 1, {}, 0xFFFFFFF0}});
       },
       {}},
      {"hostile: BigTIFF counts whose byte size overflows",
       [] {
         return exif_tiff({{270, 2, std::uint64_t{1} << 63, {}, 32},
                           {33432, 2, ~std::uint64_t{0}, {}, 32},
                           {34665, 16, std::uint64_t{1} << 61, {}, 32}},
                          std::nullopt, {Order::little, true});
       },
       {}},
      {"hostile: an Exif pointer of type SHORT is not followed",
       [] {
         Bytes b = full_tiff();
         b[8 + 2 + 3 * 12 + 2] = 3;
         return b;
       },
       {{270, z("A caption")}, {33432, z("(c) Someone")}}},
      {"hostile: IFD counts of 65535 over a few entries",
       [] {
         Bytes b = full_tiff();
         b[8] = b[9] = 0xFF;
         // The Exif IFD is the last thing in the file.
         const std::size_t exif_at = b.size() - ifd(exif_tags, 0, {}).size();
         b[exif_at] = b[exif_at + 1] = 0xFF;
         return b;
       },
       all_values},
      {"hostile: a value of 100 KB in a TIFF is cut",
       [] { return exif_tiff({text(270, std::string(100000, 'x'))}); },
       {{270, Bytes(PIXMARK_EXIF_VALUE_LIMIT, 'x')}},
       PIXMARK_LIMIT_EXIF},
      {"hostile: BigTIFF Exif IFD of 2^40 entries is walked for 65536",
       [] {
         std::vector<Tag> many(65536, Tag{1, 2, 1, bytes({0})});
         many.push_back(text(36867, "2024:01:01 00:00:00"));
         many.insert(many.begin(), text(42016, "before"));
         Bytes b = exif_tiff({text(270, "kept")}, many, {Order::little, true});
         // The Exif IFD's count: 2^40.
         const std::size_t exif_at =
             16 + ifd({text(270, "kept"), {34665, 16, 1, Bytes(8, 0)}}, 16, {Order::little, true})
                      .size();
         b[exif_at + 5] = 1;
         return b;
       },
       {{270, z("kept")}, {42016, z("before")}},
       PIXMARK_LIMIT_EXIF},
      {"hostile: an Exif item of HEIF larger than 1 MiB is cut",
       [] {
         // The caption's value lies past the first MiB of the item.
         const std::uint64_t far = 2u << 20;
         Bytes t = exif_tiff({{270, 2, 5, {}, far}, text(33432, "near")});
         t.resize(far, 0);
         t = cat({t, z("late")});
         return heif_exif("heic", cat({be32(0), t}));
       },
       {{33432, z("near")}},
       PIXMARK_LIMIT_EXIF},
  };
}

class ExifContainers : public testing::TestWithParam<Row> {};

TEST_P(ExifContainers, FindGivesTheTags) {
  const Row &row = GetParam();
  const Bytes data = row.make();
  const std::string expected = describe(row.expected, row.limits);
  EXPECT_EQ(find_in_memory(data), expected);
  EXPECT_EQ(find_in_file(data), expected);
  // Read in blocks of odd sizes, down to one byte (for the large files of
  // the table, whose IFDs would cost a read an entry, only 4 KiB).
  const std::vector<std::size_t> sizes = data.size() > 65536
                                             ? std::vector<std::size_t>{4096}
                                             : std::vector<std::size_t>{1, 7, 64, 4096};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(find_with_plan(data, {size, size, size, size}), expected);
  }
}

// Looking for EXIF changes nothing else a find gives, and a find that does
// not look for it gives no EXIF.
TEST_P(ExifContainers, OtherPartsAreTheSameWithoutExif) {
  const Bytes data = GetParam().make();
  pixmark::Finder with(everything), without;
  ASSERT_EQ(with.memory(data), PIXMARK_OK);
  ASSERT_EQ(without.memory(data), PIXMARK_OK);
  EXPECT_EQ(describe_rest(with), describe_rest(without));
  EXPECT_EQ(describe(without), "");
  // EXIF alone.
  pixmark::Finder alone(PIXMARK_WANT_EXIF);
  ASSERT_EQ(alone.memory(data), PIXMARK_OK);
  EXPECT_EQ(describe(alone), describe(with));
  EXPECT_EQ(describe_rest(alone), std::string(alone.container()) + " iim \n");
}

INSTANTIATE_TEST_SUITE_P(Table, ExifContainers, testing::ValuesIn(rows()),
                         [](const auto &row_info) {
                           std::string name = std::to_string(row_info.index) + "_";
                           for (const char *p = row_info.param.name; *p && name.size() < 60; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The IIM in the EXIF segment of a JPEG is found as before, with EXIF.
TEST(ExifFind, IimOfTheExifSegmentStays) {
  pixmark::Finder finder(everything);
  ASSERT_EQ(finder.memory(jpeg({app1_exif(full_tiff())})), PIXMARK_OK);
  ASSERT_EQ(finder.elsewhere_count(), 1u);
  EXPECT_EQ(finder.elsewhere_location(0), "APP1-Exif/IFD0/33723");
  EXPECT_TRUE(std::ranges::equal(finder.elsewhere(0), records));
}

// A context reused: nothing of one file's EXIF stays for the next, and a
// tag that is not handed out, or no context, gives nothing.
TEST(ExifFind, NothingStaysAndUnknownTagsGiveNothing) {
  pixmark::Finder finder(everything);
  ASSERT_EQ(finder.memory(jpeg({app1_exif(full_tiff())})), PIXMARK_OK);
  EXPECT_TRUE(finder.has_exif_tag(PIXMARK_EXIF_IMAGE_UNIQUE_ID));
  EXPECT_FALSE(finder.has_exif_tag(33723));
  EXPECT_FALSE(finder.has_exif_tag(0));
  ASSERT_EQ(finder.memory(jpeg({})), PIXMARK_OK);
  EXPECT_EQ(describe(finder), "");
  ASSERT_EQ(finder.memory(jpeg({app1_exif(full_tiff())})), PIXMARK_OK);
  EXPECT_EQ(finder.file("/nonexistent/x.jpg"), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(describe(finder), "");
  const unsigned char *data = records.data();
  std::size_t size = 1;
  EXPECT_EQ(pixmark_found_exif_tag(nullptr, 270, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  pixmark_found *found = pixmark_found_new();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(pixmark_found_want(found, PIXMARK_WANT_EXIF), PIXMARK_OK);
  EXPECT_EQ(pixmark_found_want(found, 8), PIXMARK_BAD_ARGUMENT);
  pixmark_found_free(found);
}

// --- the component's decoding ------------------------------------------------

// A string of every character of the literal, 0 bytes included.
template <std::size_t N>
std::string s(const char (&v)[N]) {
  return std::string(v, N - 1);
}

TEST(ExifValues, TextsAreDecodedAsTheRulesSay) {
  using picmeta::detail::exif_text;
  const std::pair<std::string, std::string> cases[] = {
      {s("A caption\0"), "A caption"},
      {s("cut at the first 0  \0more"), "cut at the first 0"},
      {s("line\n   \0"), "line\n"},
      {s("  leading kept"), "  leading kept"},
      {s("      \0"), ""},
      {s("\0text after a 0"), ""},
      {"", ""},
      {s("\xA9 2004 Caf\xE9"), "\xC2\xA9 2004 Caf\xC3\xA9"},  // Windows-1252
      {s("\xC2\xA9 Caf\xC3\xA9"), "\xC2\xA9 Caf\xC3\xA9"},    // UTF-8
      {s("\x80\x99"), "\xE2\x82\xAC\xE2\x84\xA2"},            // Windows-1252 80..9F
  };
  for (const auto &[stored, text] : cases)
    EXPECT_EQ(exif_text(stored), text) << show(bytes(stored));
}

TEST(ExifValues, DateCreatedFromTheOriginalDateAndTime) {
  using picmeta::detail::exif_date_created;
  struct Case {
    std::string date, sub_sec, offset, expected;
  };
  const Case cases[] = {
      {s("2024:03:22 00:23:02\0"), "", "", "2024-03-22T00:23:02"},
      {s("2024:03:22 00:23:02\0"), s("25\0"), s("+01:00\0"), "2024-03-22T00:23:02.25+01:00"},
      {"2024:03:22 00:23:02   ", " 860627 ", "-05:30", "2024-03-22T00:23:02.860627-05:30"},
      {"2024:02:29 23:59:59", "00", "+00:00", "2024-02-29T23:59:59.00+00:00"},
      // sub-seconds and zones that are not of their form are left out
      {"2024:03:22 00:23:02", "12a", "+24:00", "2024-03-22T00:23:02"},
      {"2024:03:22 00:23:02", "   ", "+1:00", "2024-03-22T00:23:02"},
      {"2024:03:22 00:23:02", "", "Z", "2024-03-22T00:23:02"},
      {"2024:03:22 00:23:02", "", "+01:60", "2024-03-22T00:23:02"},
      // invalid dates give nothing, whatever else there is
      {"0000:00:00 00:00:00", "00", "+01:00", ""},
      {"    :  :     :  :  ", "", "", ""},
      {"2023:02:29 10:00:00", "", "", ""},
      {"2024:04:31 10:00:00", "", "", ""},
      {"2024:13:01 10:00:00", "", "", ""},
      {"2024:01:01 24:00:00", "", "", ""},
      {"2024:01:01 23:60:00", "", "", ""},
      {"2024:01:01 23:59:60", "", "", ""},
      {"2024-01-01 10:00:00", "", "", ""},
      {"2024:01:01T10:00:00", "", "", ""},
      {"2024:01:01 10:00", "", "", ""},
      {"2024:01:01 10:00:00Z", "", "", ""},
      {" 2024:01:01 10:00:00", "", "", ""},
      {"", "25", "+01:00", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(exif_date_created(c.date, c.sub_sec, c.offset), c.expected)
        << c.date << " | " << c.sub_sec << " | " << c.offset;
}

TEST(ExifValues, ReadFromAFind) {
  pixmark::Finder finder(everything);
  ASSERT_EQ(finder.memory(jpeg(
                {app1_exif(exif_tiff({text(270, "Caf\xE9  "), text(33432, "   ")}, exif_tags))})),
            PIXMARK_OK);
  const picmeta::detail::ExifValues v = picmeta::detail::read_exif_values(finder.get());
  EXPECT_EQ(v.description, "Caf\xC3\xA9");
  EXPECT_EQ(v.copyright, "");
  EXPECT_EQ(v.image_unique_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v.date_created, "2024-03-22T00:23:02.25+01:00");
  // No context, or a find that did not look for EXIF: nothing.
  EXPECT_EQ(picmeta::detail::read_exif_values(nullptr).description, "");
  pixmark::Finder without;
  ASSERT_EQ(without.memory(jpeg({app1_exif(full_tiff())})), PIXMARK_OK);
  const picmeta::detail::ExifValues none = picmeta::detail::read_exif_values(without.get());
  EXPECT_EQ(none.description + none.copyright + none.image_unique_id + none.date_created, "");
}

// --- the samples against ExifTool ---------------------------------------------

// ExifTool's value of a tag as text (it writes some numbers as numbers).
std::string oracle_text(const nlohmann::json &entry, const std::string &key) {
  if (!entry.contains(key)) return {};
  const nlohmann::json &v = entry[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A text as the rules take it from what ExifTool shows: trailing spaces
// dropped, spaces only no value.
std::string trimmed(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Every sample file's four values against ExifTool's reading of the same
// tags (IFD0 and the Exif IFD of the first EXIF block), ExifTool run once
// over all of them.
TEST(ExifSamples, ValuesAreExifToolsReading) {
  const fs::path dir = test_support::samples_dir();
  PICMETA_REQUIRE_SAMPLE(dir);
  if (oracles::which("exiftool").empty()) GTEST_SKIP() << "exiftool not installed";
  std::vector<std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && ext != ".jsonl" && ext != ".md" && ext != ".tsv")
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> argv{oracles::which("exiftool"),
                                "-j",
                                "-G1",
                                "-EXIF:ImageDescription",
                                "-EXIF:Copyright",
                                "-EXIF:ImageUniqueID",
                                "-EXIF:DateTimeOriginal",
                                "-EXIF:SubSecTimeOriginal",
                                "-EXIF:OffsetTimeOriginal"};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto done = testing_process::run({argv, {}, {}, {}, {}});
  const auto json = nlohmann::json::parse(done.out, nullptr, false);
  ASSERT_TRUE(json.is_array()) << done.err;
  std::map<std::string, nlohmann::json> oracle;
  for (const auto &entry : json) oracle[entry["SourceFile"].get<std::string>()] = entry;

  // Where the rules read differently from ExifTool, and why.
  const std::set<std::string> differ = {
      // ExifTool joins the EXIF segments of a JPEG; the first one counts here.
      "pillow/multiple_exif.jpg",
      // A damaged text that is not UTF-8 as a whole: Windows-1252 for all of
      // it here, where ExifTool puts "?" for the bytes that are no UTF-8.
      "containers/exiv2/issue_ghsa_8949_hhfh_j7rj_poc.jp2",
      // Values whose offsets point into the TIFF header or IFD0 itself:
      // ExifTool drops them as suspicious; they lie within the data here.
      "exiv2/005-invalid-mem",
      "exiv2/issue_ghsa_g44w_q3vm_gwjq_poc.jpg",
      // Exiv2's own .exv format (FF 01 "Exiv2"), no container of the rules.
      "exiv2/crash-23eba73bb01cb01caa96a389eb12955c34b98a37.jpg",
  };

  pixmark::Finder finder(PIXMARK_WANT_EXIF);
  std::size_t with_values = 0;
  for (const std::string &file : files) {
    const std::string name = fs::relative(file, dir).string();
    SCOPED_TRACE(name);
    ASSERT_EQ(finder.file(file.c_str()), PIXMARK_OK);
    const picmeta::detail::ExifValues v = picmeta::detail::read_exif_values(finder.get());
    const nlohmann::json &et = oracle[file];
    const auto expected_text = [&et](const std::string &key) {
      const std::string t = trimmed(oracle_text(et, key));
      return t.find_first_not_of(' ') == std::string::npos ? std::string() : t;
    };
    // The date as ExifTool shows its parts, where they have their forms.
    std::string date;
    const std::string original = trimmed(oracle_text(et, "ExifIFD:DateTimeOriginal"));
    if (picmeta::detail::exif_date_created(original, "", "").size() == 19) {
      date = original.substr(0, 4) + "-" + original.substr(5, 2) + "-" + original.substr(8, 2) +
             "T" + original.substr(11, 8);
      const std::string sub = trimmed(oracle_text(et, "ExifIFD:SubSecTimeOriginal"));
      if (!sub.empty() && sub.find_first_not_of("0123456789") == std::string::npos)
        date += "." + sub;
      date += oracle_text(et, "ExifIFD:OffsetTimeOriginal");
    }
    if (differ.count(name)) continue;
    EXPECT_EQ(v.description, expected_text("IFD0:ImageDescription"));
    EXPECT_EQ(v.copyright, expected_text("IFD0:Copyright"));
    EXPECT_EQ(v.image_unique_id, expected_text("ExifIFD:ImageUniqueID"));
    EXPECT_EQ(v.date_created, date);
    if (!(v.description + v.copyright + v.image_unique_id + v.date_created).empty()) ++with_values;
  }
  EXPECT_GT(with_values, 50u);
}

}  // namespace
