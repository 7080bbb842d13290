// Writing HEIF and AVIF: the samples take an edit (read back by picmeta and
// ExifTool, every item's data and the decoded pixels unchanged); built
// files show each layout of item locations (iloc versions, field sizes,
// base offsets, idat, data before the meta box) and hostile ones are
// refused with the file left byte for byte.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_builder.hpp"
#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing_containers::Bytes;
using testing_containers::bytes;
using testing_containers::cat;

namespace {

using oracles::exiftool_json;
using oracles::other_tags;
using oracles::warnings;
using oracles::which;

// --- Oracles --------------------------------------------------------------------

// The primary image decoded by libheif, as ImageMagick's pixel digest;
// empty when it does not decode.
std::string pixels(const TempDir &dir, const std::string &path) {
  const std::string png = dir / "decoded.png";
  fs::remove(png);
  const auto done = testing_process::run({{which("heif-convert"), path, png}, {}, {}, {}, {}});
  if (done.status != 0 || !fs::exists(png)) return {};
  return testing_process::run({{which("identify"), "-format", "%#", png}, {}, {}, {}, {}}).out;
}

// --- The items of a file, found independently of the writer -------------------------

std::uint64_t be(const std::string &s, std::size_t at, std::size_t width) {
  if (at + width > s.size()) throw std::runtime_error("cut off");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct BoxAt {
  std::string type;
  std::size_t data, end;
};

std::vector<BoxAt> boxes_in(const std::string &f, std::size_t pos, std::size_t end) {
  std::vector<BoxAt> out;
  while (pos + 8 <= end) {
    std::uint64_t size = be(f, pos, 4), header = 8;
    if (size == 1) size = be(f, pos + 8, 8), header = 16;
    if (size == 0) size = end - pos;
    if (size < header || size > end - pos) throw std::runtime_error("bad box");
    out.push_back({f.substr(pos + 4, 4), pos + header, pos + size});
    pos += size;
  }
  return out;
}

// Each item's bytes by its ID (extents joined), from the iloc of the
// first top-level meta box.
std::map<std::uint64_t, std::string> items_of(const std::string &f) {
  std::map<std::uint64_t, std::string> items;
  for (const BoxAt &meta : boxes_in(f, 0, f.size())) {
    if (meta.type != "meta") continue;
    std::optional<BoxAt> iloc, idat;
    for (const BoxAt &b : boxes_in(f, meta.data + 4, meta.end)) {
      if (b.type == "iloc") iloc = b;
      if (b.type == "idat") idat = b;
    }
    if (!iloc) return items;
    std::size_t p = iloc->data;
    const std::uint64_t version = be(f, p, 1);
    const std::size_t sizes = be(f, p + 4, 1), more = be(f, p + 5, 1);
    const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4,
                      index_size = version ? more & 15 : 0, id_size = version < 2 ? 2 : 4;
    p += 6;
    const std::uint64_t count = be(f, p, id_size);
    p += id_size;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t id = be(f, p, id_size);
      p += id_size;
      std::uint64_t method = 0;
      if (version) method = be(f, p, 2) & 15, p += 2;
      p += 2;
      const std::uint64_t base = be(f, p, base_size);
      p += base_size;
      const std::uint64_t extents = be(f, p, 2);
      p += 2;
      std::string data;
      for (std::uint64_t e = 0; e < extents; ++e) {
        p += index_size;
        const std::uint64_t offset = be(f, p, offset_size);
        p += offset_size;
        const std::uint64_t length = be(f, p, length_size);
        p += length_size;
        const std::size_t from = method == 1 ? idat->data : 0;
        const std::size_t to = method == 1 ? idat->end : f.size();
        const std::size_t at = from + base + offset;
        data += f.substr(at, length ? length : to - at);
      }
      items[id] = data;
    }
    return items;
  }
  return items;
}

Edit the_edit(const std::string &caption) {
  Edit e;
  e.set_text(Field::Caption, caption);
  e.set_text(Field::City, "K\xC3\xB6ln");
  e.set_list(Field::Keywords, {"eins", "zwei \xE2\x82\xAC"});
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  return e;
}

void expect_edit_read(const std::string &path, const std::string &caption) {
  MetadataReader r;
  ASSERT_FALSE(r.read_file(path.c_str()));
  EXPECT_EQ(r.fields().Caption(), caption);
  EXPECT_EQ(r.fields().City(), "K\xC3\xB6ln");
  EXPECT_EQ(r.fields().Priority(), 3);
  EXPECT_TRUE(r.sources().xmp);
}

// --- Samples --------------------------------------------------------------------------

// The edit reads back through picmeta and ExifTool; every item but the
// XMP keeps its bytes, the image decodes to the same pixels, ExifTool
// finds nothing new to warn about and no other tag changed.  A second
// edit re-points the XMP item that the first one made.
void edit_and_check(const fs::path &sample) {
  const bool oracles =
      !which("exiftool").empty() && !which("heif-convert").empty() && !which("identify").empty();
  if (!oracles && test_support::samples_required()) FAIL() << "exiftool or libheif missing";
  TempDir dir;
  const std::string path = dir / sample.filename().string();
  fs::copy_file(sample, path);
  const std::string before = read_file(path);
  std::set<std::string> warnings_before;
  std::map<std::string, std::string> others_before;
  std::string pixels_before;
  // Exiv2 0.27 does not read the XMP of every HEIF file (not of those
  // whose iloc precedes the iinf, as libheif writes them): checked where
  // it read the old XMP.
  const bool exiv2_reads =
      !which("exiv2").empty() &&
      !testing_process::run({{which("exiv2"), "-px", path}, {}, {}, {}, {}}).out.empty();
  if (oracles) {
    warnings_before = warnings(path);
    others_before = other_tags(path);
    pixels_before = pixels(dir, path);
  }

  const std::string caption =
      "Gr\xC3\xBC\xC3\x9F"
      "e & <b> aus K\xC3\xB6ln";
  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, the_edit(caption));
  ASSERT_FALSE(error) << error.message;
  expect_edit_read(path, caption);

  // Every item but the one read as XMP keeps its bytes.
  const auto items_before = items_of(before), items_after = items_of(read_file(path));
  for (const auto &[id, data] : items_before) {
    ASSERT_TRUE(items_after.contains(id)) << "item " << id;
    if (data.find("<x:xmpmeta") == std::string::npos && data.find("rdf:RDF") == std::string::npos) {
      EXPECT_EQ(items_after.at(id), data) << "item " << id;
    }
  }

  if (oracles) {
    const nlohmann::json tags = exiftool_json({"-XMP:all"}, path);
    EXPECT_EQ(tags.value("XMP-dc:Description", ""), caption);
    EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "K\xC3\xB6ln");
    EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"eins", "zwei \xE2\x82\xAC"}));
    EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
    EXPECT_EQ(tags["XMP-photoshop:Urgency"], 3);
    for (const std::string &w : warnings(path))
      if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
    EXPECT_EQ(other_tags(path), others_before);
    EXPECT_EQ(pixels(dir, path), pixels_before);
  }
  if (exiv2_reads) {
    EXPECT_NE(
        testing_process::run({{which("exiv2"), "-px", path}, {}, {}, {}, {}})
            .out.find("Xmp.photoshop.City                           XmpText     5  K\xC3\xB6ln"),
        std::string::npos);
  }

  ASSERT_FALSE(writer.write(path, the_edit("second")));
  expect_edit_read(path, "second");
  if (oracles) {
    EXPECT_EQ(exiftool_json({"-XMP:all"}, path).value("XMP-dc:Description", ""), "second");
    EXPECT_EQ(pixels(dir, path), pixels_before);
  }
}

class RewriteIsobmffSamples : public testing::TestWithParam<const char *> {};

TEST_P(RewriteIsobmffSamples, EditReadsBackAndTheImageStays) {
  const fs::path sample = test_support::samples_dir() / "containers" / GetParam();
  if (!fs::exists(sample)) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  edit_and_check(sample);
}

// A file as libheif writes it: a grid image whose description lies in the
// idat, iloc before iinf, base offsets.
TEST(RewriteIsobmffLibheif, EncodedGridImage) {
  if (which("heif-enc").empty() || !fs::exists("/usr/bin/convert")) {
    if (test_support::samples_required()) FAIL() << "heif-enc or ImageMagick missing";
    GTEST_SKIP() << "heif-enc or ImageMagick missing";
  }
  TempDir dir;
  const std::string png = dir / "gradient.png", heic = dir / "encoded.heic";
  ASSERT_EQ(testing_process::run(
                {{"/usr/bin/convert", "-size", "64x48", "gradient:red-blue", png}, {}, {}, {}, {}})
                .status,
            0);
  const auto done =
      testing_process::run({{which("heif-enc"), "-q", "50", "-o", heic, png}, {}, {}, {}, {}});
  if (done.status != 0 || !fs::exists(heic)) GTEST_SKIP() << "heif-enc cannot encode: " << done.err;
  edit_and_check(heic);
}

INSTANTIATE_TEST_SUITE_P(Samples, RewriteIsobmffSamples,
                         testing::Values("exiftool/QuickTime.heic", "exiv2/avif.avif",
                                         "exiv2/avif_exif_xmp.avif", "synthetic/avif_xmp_idat.avif",
                                         "synthetic/heic_xmp.heic"),
                         [](const auto &test) {
                           std::string name;
                           for (const char ch : std::string(test.param))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// --- Built files -------------------------------------------------------------------------

using testing_containers::box;
using testing_containers::full_box;
using testing_containers::put;

const std::string old_packet =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
    "xml:lang='x-default'>Old title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta><?xpacket end='w'?>";

// Where the XMP item of a built file is, if it has one.
enum class Xmp { none, mdat, idat };

struct Layout {
  const char *name;
  int version = 1;
  int offset_size = 4, length_size = 4, base_size = 0, index_size = 0;
  Xmp xmp = Xmp::none;
  bool iref = false;        // an iref box (a thumbnail reference) is there already
  bool pitm = true;         // a primary item
  bool mdat_first = false;  // the media data lies before the meta box
  bool large_meta = false;  // the meta box has a 64-bit size
};

// The parts that hostile cases change.
struct Damage {
  int iloc_count = 0;            // added to iloc's item count
  int iinf_count = 0;            // added to iinf's entry count
  std::uint64_t extent_add = 0;  // added to the image item's first extent offset
  std::uint16_t data_reference = 0;
  Bytes meta_extra = {};  // a further box in the meta box
  Bytes top_extra = {};   // a further box at the top level, after the mdat
  bool extent_in_meta = false;
};

const Bytes image_data = bytes("IMAGE-DATA-first-part|IMAGE-DATA-second-part");
const Bytes exif_data = cat({bytes({0, 0, 0, 0}), bytes("MM\0*\0\0\0\x08\0\0")});

Bytes number(std::uint64_t v, std::size_t width) {
  Bytes b;
  put(b, v, width, true);
  return b;
}

// A HEIF file: item 1 an image (two extents), item 2 EXIF, item 3 the XMP
// (in the mdat or the idat), item 4 a thumbnail where there is an iref;
// the file offsets are found by building twice.
Bytes build(const Layout &l, const Damage &d = {}) {
  const std::size_t id_size = l.version < 2 ? 2 : 4;
  const Bytes packet = bytes(old_packet);
  Bytes mdat_payload = cat({image_data, exif_data});
  if (l.xmp == Xmp::mdat) mdat_payload = cat({mdat_payload, packet});
  if (l.iref) mdat_payload = cat({mdat_payload, bytes("THUMB")});
  const Bytes ftyp = testing_containers::heif_ftyp("heic");
  std::uint64_t meta_size = 0;
  Bytes file;
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint64_t data_at =
        l.mdat_first ? ftyp.size() + 8 : ftyp.size() + meta_size + 8;  // mdat payload
    struct Loc {
      std::uint32_t id;
      int method;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // absolute, length
    };
    const std::uint64_t half = 21;
    std::vector<Loc> locs = {
        {1, 0, {{data_at + d.extent_add, half}, {data_at + half, image_data.size() - half}}},
        {2, 0, {{data_at + image_data.size(), exif_data.size()}}}};
    std::uint64_t next = data_at + image_data.size() + exif_data.size();
    if (l.xmp == Xmp::mdat) {
      locs.push_back({3, 0, {{next, packet.size()}}});
      next += packet.size();
    }
    if (l.xmp == Xmp::idat) locs.push_back({3, 1, {{0, packet.size()}}});
    if (l.iref) locs.push_back({4, 0, {{next, 5}}});
    if (d.extent_in_meta) locs[1].extents[0].first = ftyp.size() + 12;

    Bytes iloc = bytes({static_cast<unsigned char>(l.offset_size << 4 | l.length_size),
                        static_cast<unsigned char>(l.base_size << 4 | l.index_size)});
    iloc = cat({iloc, number(locs.size() + d.iloc_count, id_size)});
    for (const Loc &loc : locs) {
      iloc = cat({iloc, number(loc.id, id_size)});
      if (l.version > 0) iloc = cat({iloc, number(loc.method, 2)});
      iloc = cat({iloc, number(loc.id == 1 ? d.data_reference : 0, 2)});
      // Without offsets, one extent at the base offset; with both, the
      // base takes part of each offset.
      std::uint64_t base = 0;
      if (l.base_size && loc.method == 0) base = l.offset_size ? 7 : loc.extents[0].first;
      const std::size_t extents = l.offset_size ? loc.extents.size() : 1;
      iloc = cat({iloc, number(base, l.base_size), number(extents, 2)});
      for (std::size_t e = 0; e < extents; ++e) {
        const auto &[at, length] = loc.extents[e];
        const std::uint64_t len =
            l.offset_size ? length : (loc.id == 1 ? image_data.size() : length);
        iloc = cat({iloc, number(e, l.index_size), number(at - base, l.offset_size),
                    number(len, l.length_size)});
      }
    }
    Bytes infes = cat({testing_containers::infe(1, "hvc1"), testing_containers::infe(2, "Exif")});
    if (l.xmp != Xmp::none)
      infes = cat({infes, testing_containers::infe(3, "mime", "application/rdf+xml")});
    if (l.iref) infes = cat({infes, testing_containers::infe(4, "hvc1")});
    const std::size_t entries = (l.xmp != Xmp::none) + (l.iref ? 1 : 0) + 2 + d.iinf_count;
    Bytes children = full_box("hdlr", 0, cat({number(0, 4), bytes("pict"), Bytes(13, 0)}));
    if (l.pitm) children = cat({children, full_box("pitm", 0, number(1, 2))});
    children = cat({children, full_box("iinf", 0, cat({number(entries, 2), infes})),
                    full_box("iloc", l.version, iloc)});
    if (l.iref)
      children = cat({children, full_box("iref", 0,
                                         cat({number(14, 4), bytes("thmb"), number(4, 2),
                                              number(1, 2), number(1, 2)}))});
    if (l.xmp == Xmp::idat) children = cat({children, box("idat", packet)});
    children = cat({children, d.meta_extra});
    Bytes meta = full_box("meta", 0, children);
    if (l.large_meta)
      meta = cat({number(1, 4), bytes("meta"), number(meta.size() + 8, 8),
                  Bytes(meta.begin() + 8, meta.end())});
    meta_size = meta.size();
    const Bytes mdat = box("mdat", mdat_payload);
    file = l.mdat_first ? cat({ftyp, mdat, meta}) : cat({ftyp, meta, mdat});
    file = cat({file, d.top_extra});
  }
  return file;
}

const Layout layouts[] = {
    {.name = "V0NewItem", .version = 0},
    {.name = "V0NewItemBesideReferences", .version = 0, .iref = true},
    {.name = "V1BaseAndOffsetsXmpInMdat", .base_size = 4, .xmp = Xmp::mdat, .iref = true},
    {.name = "V1NoOffsetsOnlyBase", .offset_size = 0, .base_size = 8},
    {.name = "V2WideFieldsXmpInIdat",
     .version = 2,
     .offset_size = 8,
     .length_size = 8,
     .base_size = 8,
     .index_size = 4,
     .xmp = Xmp::idat},
    {.name = "V1DataBeforeMeta", .xmp = Xmp::mdat, .mdat_first = true},
    {.name = "V1NoPrimaryItem", .pitm = false},
    {.name = "V1LargeMetaSize", .xmp = Xmp::mdat, .large_meta = true},
};

class RewriteIsobmffLayouts : public testing::TestWithParam<Layout> {};

// Each layout takes the edit: the XMP reads back, every other item keeps
// its bytes, a new item is listed and referenced as the reader and
// ExifTool expect.
TEST_P(RewriteIsobmffLayouts, EditReadsBackAndItemsKeepTheirData) {
  const Layout &l = GetParam();
  TempDir dir;
  const std::string path = dir / "built.heic";
  const Bytes file = build(l);
  write_file(path, file);
  write_file(dir / "original.heic", file);
  const std::string before(file.begin(), file.end());
  ASSERT_EQ(items_of(before).at(1), std::string(image_data.begin(), image_data.end()));

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, the_edit("built caption"));
  ASSERT_FALSE(error) << error.message;
  expect_edit_read(path, "built caption");
  const std::string after = read_file(path);
  const auto items = items_of(after);
  EXPECT_EQ(items.at(1), std::string(image_data.begin(), image_data.end()));
  EXPECT_EQ(items.at(2), std::string(exif_data.begin(), exif_data.end()));
  if (l.iref) {
    EXPECT_EQ(items.at(4), "THUMB");
  }
  const std::uint64_t xmp_id = l.xmp == Xmp::none ? (l.iref ? 5 : 3) : 3;
  EXPECT_NE(items.at(xmp_id).find("built caption"), std::string::npos);
  if (l.xmp != Xmp::none) {
    // The title of the old packet stays.
    EXPECT_NE(items.at(xmp_id).find("Old title"), std::string::npos);
  }
  // A new item is described by the primary item.
  if (l.xmp == Xmp::none && l.pitm) {
    Bytes cdsc = cat({bytes("cdsc"), number(xmp_id, 2), number(1, 2), number(1, 2)});
    EXPECT_NE(after.find(std::string(cdsc.begin(), cdsc.end())), std::string::npos);
  }
  if (!which("exiftool").empty()) {
    const nlohmann::json tags = exiftool_json({"-XMP:all"}, path);
    EXPECT_EQ(tags.value("XMP-dc:Description", ""), "built caption");
    const auto old_warnings = warnings(dir / "original.heic");
    for (const std::string &w : warnings(path))
      if (!old_warnings.contains(w)) ADD_FAILURE() << "new warning: " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Built, RewriteIsobmffLayouts, testing::ValuesIn(layouts),
                         [](const auto &test) { return std::string(test.param.name); });

// --- Hostile files ------------------------------------------------------------------------

struct Hostile {
  const char *name;
  Bytes file;
};

Bytes raw_box(std::uint32_t size, std::string_view type, std::size_t payload) {
  return cat({number(size, 4), bytes(type), Bytes(payload, 0)});
}

std::vector<Hostile> hostile_files() {
  const Layout v1{.name = "v1", .xmp = Xmp::mdat, .iref = true};
  const Layout v0{.name = "v0", .version = 0};
  std::vector<Hostile> out = {
      {"Sequence", build(v1, {.top_extra = box("moov", Bytes(16, 0))})},
      {"SegmentIndex", build(v0, {.top_extra = full_box("sidx", 0, Bytes(24, 0))})},
      {"TwoMetaBoxes", build(v1, {.top_extra = full_box("meta", 0, {})})},
      {"ExtentPastTheEnd", build(v1, {.extent_add = 1u << 20})},
      {"ExtentInTheMetaBox", build(v0, {.extent_in_meta = true})},
      {"IlocCountTooLarge", build(v1, {.iloc_count = 3})},
      {"IlocCountHuge", build(Layout{.name = "v2", .version = 2}, {.iloc_count = 1 << 30})},
      {"IinfCountLies", build(v0, {.iinf_count = 1})},
      {"DataInAnotherFile", build(v1, {.data_reference = 1})},
      {"UnknownBoxInMeta", build(v1, {.meta_extra = box("ipro", Bytes(8, 0))})},
      {"MetaInMeta", build(v1, {.meta_extra = full_box("meta", 0, {})})},
      {"BoxLargerThanTheFile", build(v1, {.top_extra = raw_box(0xFFFFFFF0u, "free", 8)})},
      {"HugeLargeSize",
       build(v1, {.top_extra = cat({number(1, 4), bytes("free"), number(~0ull, 8)})})},
      {"BoxSmallerThanItsHeader", build(v1, {.top_extra = raw_box(4, "free", 4)})},
      {"BoxInMetaSmallerThanItsHeader", build(v0, {.meta_extra = raw_box(3, "free", 0)})},
      {"TrailingBytes", build(v0, {.top_extra = bytes("abc")})},
  };
  // An iloc of an unknown version.
  Bytes v3 = build(v0);
  const std::size_t at = std::string(v3.begin(), v3.end()).find("iloc");
  v3[at + 4] = 3;
  out.push_back({"IlocVersion3", v3});
  // The file cut inside the mdat: the image's extent runs past the end.
  Bytes cut = build(v1);
  cut.resize(cut.size() - old_packet.size() - 7);
  out.push_back({"CutShort", cut});
  return out;
}

class RewriteIsobmffHostile : public testing::TestWithParam<Hostile> {};

TEST_P(RewriteIsobmffHostile, RefusedAndLeftByteForByte) {
  TempDir dir;
  const std::string path = dir / "hostile.heic";
  write_file(path, GetParam().file);
  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, the_edit("never"));
  EXPECT_TRUE(error);
  EXPECT_NE(error.message.find("cannot be rewritten safely"), std::string::npos) << error.message;
  const std::string now = read_file(path);
  EXPECT_EQ(now, std::string(GetParam().file.begin(), GetParam().file.end()));
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hostile.heic"});
}

INSTANTIATE_TEST_SUITE_P(Built, RewriteIsobmffHostile, testing::ValuesIn(hostile_files()),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
