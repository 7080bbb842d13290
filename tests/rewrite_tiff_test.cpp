// Writing TIFF, BigTIFF and DNG files: the edit read back by picmeta,
// ExifTool and Exiv2, nothing but IFD0's metadata changed, the pixels the
// same; damaged files refused and left as they are.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::TPicMetaData;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

using oracles::exiftool_json;
using oracles::other_tags;
using oracles::warnings;
using oracles::which;

// --- A small TIFF reader and writer for the checks -----------------------------------

struct Tiff {
  bool be = false, big = false;
  std::uint64_t number(const std::string &s, std::uint64_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(s.at(at + (be ? i : width - 1 - i)));
      v |= std::uint64_t{byte} << (8 * (width - 1 - i));
    }
    return v;
  }
  std::string put(std::uint64_t v, std::size_t width) const {
    std::string out;
    for (std::size_t i = 0; i < width; ++i)
      out += static_cast<char>((v >> (8 * (be ? width - 1 - i : i))) & 0xFF);
    return out;
  }
  std::size_t field() const { return big ? 8 : 4; }
  std::size_t count_width() const { return big ? 8 : 2; }
  std::size_t entry() const { return big ? 20 : 12; }
  std::size_t header() const { return big ? 16 : 8; }
};

struct Entry {
  unsigned tag = 0, type = 0;
  std::uint64_t count = 0;
  std::uint64_t at = 0;  // where the value lies (inline: in the entry)
  std::uint64_t size = 0;
};

struct Ifd0 {
  Tiff t;
  std::uint64_t offset = 0, size = 0, next = 0;
  std::vector<Entry> entries;
  const Entry *find(unsigned tag) const {
    for (const Entry &e : entries)
      if (e.tag == tag) return &e;
    return nullptr;
  }
};

Ifd0 parse(const std::string &file) {
  Ifd0 d;
  d.t.be = file[0] == 'M';
  d.t.big = d.t.number(file, 2, 2) == 43;
  d.offset = d.t.number(file, d.t.big ? 8 : 4, d.t.field());
  const std::uint64_t n = d.t.number(file, d.offset, d.t.count_width());
  static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = d.offset + d.t.count_width() + i * d.t.entry();
    Entry e;
    e.tag = static_cast<unsigned>(d.t.number(file, at, 2));
    e.type = static_cast<unsigned>(d.t.number(file, at + 2, 2));
    e.count = d.t.number(file, at + 4, d.t.field());
    e.size = e.count * (e.type < 19 ? sizes[e.type] : 0);
    e.at = e.size <= d.t.field() ? at + 4 + d.t.field()
                                 : d.t.number(file, at + 4 + d.t.field(), d.t.field());
    d.entries.push_back(e);
  }
  d.size = d.t.count_width() + n * d.t.entry() + d.t.field();
  d.next = d.t.number(file, d.offset + d.size - d.t.field(), d.t.field());
  return d;
}

std::string value(const std::string &file, const Entry &e) {
  return file.substr(static_cast<std::size_t>(e.at), static_cast<std::size_t>(e.size));
}

struct Value {
  unsigned tag, type;
  std::string bytes;
};

// A 1x1 grey TIFF with `extra` entries in IFD0 (sorted by tag with the
// image's own), their values before IFD0.
std::string build(Tiff t, std::vector<Value> extra) {
  std::string f = t.be ? (t.big ? std::string("MM\0+", 4) : std::string("MM\0*", 4))
                       : (t.big ? std::string("II+\0", 4) : std::string("II*\0", 4));
  if (t.big) f += t.put(8, 2) + t.put(0, 2);
  const std::size_t link = f.size();
  f += t.put(0, t.field());
  const std::uint64_t pixel = f.size();
  f += std::string("\x7F\0", 2);
  const auto short_value = [&](unsigned v) { return t.put(v, 2); };
  std::vector<Value> all{{256, 3, short_value(1)}, {257, 3, short_value(1)},
                         {258, 3, short_value(8)}, {259, 3, short_value(1)},
                         {262, 3, short_value(1)}, {273, 4, t.put(pixel, 4)},
                         {278, 3, short_value(1)}, {279, 4, t.put(1, 4)}};
  all.insert(all.end(), extra.begin(), extra.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Value &a, const Value &b) { return a.tag < b.tag; });
  static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  std::vector<std::uint64_t> at(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].bytes.size() <= t.field()) continue;
    if (f.size() & 1) f += '\0';
    at[i] = f.size();
    f += all[i].bytes;
  }
  if (f.size() & 1) f += '\0';
  f.replace(link, t.field(), t.put(f.size(), t.field()));
  f += t.put(all.size(), t.count_width());
  for (std::size_t i = 0; i < all.size(); ++i) {
    f += t.put(all[i].tag, 2) + t.put(all[i].type, 2) +
         t.put(all[i].bytes.size() / sizes[all[i].type], t.field());
    if (all[i].bytes.size() <= t.field())
      f += all[i].bytes + std::string(t.field() - all[i].bytes.size(), '\0');
    else
      f += t.put(at[i], t.field());
  }
  f += t.put(0, t.field());
  return f;
}

const std::string xmp_packet =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
    "xml:lang='x-default'>Old title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta><?xpacket end='w'?>";

// IIM: record version, caption "Old caption", padded to whole LONGs.
std::string iim_block() {
  std::string b("\x1C\x02\x00\x00\x02\x00\x04", 7);
  b += std::string("\x1C\x02\x78\x00\x0B", 5) + "Old caption";
  b.resize((b.size() + 3) / 4 * 4, '\0');
  return b;
}

// --- Tools ---------------------------------------------------------------------------

std::string exiv2_print(const char *what, const std::string &path) {
  return testing_process::run({{which("exiv2"), what, path}, {}, {}, {}, {}}).out;
}

// The signature of the decoded pixels, empty when ImageMagick cannot tell.
std::string pixels(const std::string &path) {
  const std::string identify = fs::exists("/usr/bin/identify") ? "/usr/bin/identify" : "";
  if (identify.empty()) return {};
  const auto done =
      testing_process::run({{identify, "-quiet", "-format", "%#\n", path}, {}, {}, {}, {}});
  return done.out;
}

Edit sample_edit(const std::string &caption) {
  Edit edit;
  edit.set_text(Field::Caption, caption);
  edit.set_text(Field::City, "Z\xC3\xBCrich");
  edit.set_list(Field::Keywords, {"eins", "zwei", "drei \xE2\x82\xAC"});
  edit.set_date(36529);
  edit.set_priority(3);
  return edit;
}

// --- The samples ---------------------------------------------------------------------

struct SampleCase {
  const char *file;
  const char *name;  // the copy's name: a DNG is written as a .tif (a .dng gets a sidecar)
};

class TiffSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(TiffSamples, EditReadsBackEverywhereAndNothingElseChanges) {
  const SampleCase &c = GetParam();
  const fs::path sample = test_support::samples_dir() / "containers" / c.file;
  if (!fs::exists(sample)) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  const bool oracles = !which("exiftool").empty() && !which("exiv2").empty();
  if (!oracles && test_support::samples_required()) FAIL() << "exiftool or exiv2 missing";
  TempDir dir;
  const std::string path = dir / c.name;
  fs::copy_file(sample, path);
  const std::string before = read_file(path);
  std::set<std::string> warnings_before;
  std::map<std::string, std::string> others_before;
  bool had_iim = false;
  if (oracles) {
    warnings_before = warnings(path);
    others_before = other_tags(path);
    had_iim = exiftool_json({"-IPTC:all"}, path).contains("IPTC:ApplicationRecordVersion");
  }
  const std::string pixels_before = pixels(path);

  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  const bool iim = reader.sources().iim;
  TPicMetaData expected;
  expected.Assign(reader.fields());
  const std::string caption = "Caption \xC3\xA4\xC3\xB6\xC3\xBC & <b> " + std::string(2100, 'x');
  const Edit edit = sample_edit(caption);
  edit.apply(expected);

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, edit);
  ASSERT_FALSE(error) << error.message;
  ASSERT_TRUE(writer.changed());
  const std::string after = read_file(path);

  // picmeta reads the edit, from the XMP and (where the file had it) the IIM.
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_TRUE(reader.fields().Caption() == caption);
  EXPECT_TRUE(reader.fields().City() == "Z\xC3\xBCrich");
  EXPECT_EQ(reader.fields().Keywords()->items(),
            (std::vector<std::string>{"eins", "zwei", "drei \xE2\x82\xAC"}));
  EXPECT_EQ(reader.fields().Priority(), 3);
  EXPECT_EQ(reader.sources().iim, iim);
  if (iim) {
    EXPECT_EQ(reader.iim_fields().Caption().size(), 2000u);
    EXPECT_TRUE(reader.iim_fields().City() == "Z\xC3\xBCrich");
    EXPECT_NE(reader.sources().digest, picmeta::DigestState::mismatch);
  }

  // Nothing but IFD0 (and the header's link to it) changed in the old
  // bytes; the rest is appended, each new value at an even offset.
  const Ifd0 old_ifd = parse(before), new_ifd = parse(after);
  const bool big = old_ifd.t.big;
  ASSERT_GE(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool ifd = i >= old_ifd.offset && i < old_ifd.offset + old_ifd.size;
    const bool link = i >= old_ifd.t.header() - old_ifd.t.field() && i < old_ifd.t.header();
    if (!ifd && !link && before[i] != after[i]) {
      ADD_FAILURE() << "byte " << i << " changed";
      break;
    }
  }
  EXPECT_EQ(new_ifd.next, old_ifd.next);
  for (std::size_t i = 1; i < new_ifd.entries.size(); ++i)
    EXPECT_LT(new_ifd.entries[i - 1].tag, new_ifd.entries[i].tag);
  for (const unsigned tag : {700u, 33723u, 34377u}) {
    const Entry *e = new_ifd.find(tag);
    if (e && e->size > new_ifd.t.field() && e->at >= before.size()) {
      EXPECT_EQ(e->at % 2, 0u);
    }
  }
  for (const Entry &e : old_ifd.entries) {
    if (e.tag == 700 || e.tag == 33723 || e.tag == 34377) continue;
    const Entry *now = new_ifd.find(e.tag);
    ASSERT_TRUE(now) << e.tag;
    EXPECT_TRUE(value(after, *now) == value(before, e)) << "tag " << e.tag << " changed";
  }
  if (const Entry *old = old_ifd.find(700)) {
    EXPECT_EQ(new_ifd.find(700)->type, old->type);
  }
  if (const Entry *old = old_ifd.find(33723); old && iim) {
    EXPECT_EQ(new_ifd.find(33723)->type, old->type);
  }

  if (!pixels_before.empty()) {
    EXPECT_EQ(pixels(path), pixels_before);
  }
  if (!oracles) return;

  const nlohmann::json tags =
      exiftool_json({"-XMP:all", "-IPTC:all", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), caption);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Z\xC3\xBCrich");
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
  EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
  EXPECT_EQ(tags["XMP-photoshop:Urgency"], 3);
  if (iim) {
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), caption.substr(0, 2000));
    EXPECT_EQ(tags.value("IPTC:City", ""), "Z\xC3\xBCrich");
    EXPECT_EQ(tags["IPTC:Keywords"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
    EXPECT_EQ(tags.value("IPTC:DateCreated", ""), "2000:01:04");
    EXPECT_EQ(tags["IPTC:Urgency"], 3);
    if (tags.contains("Photoshop:IPTCDigest")) {
      EXPECT_EQ(tags.value("Photoshop:IPTCDigest", ""), tags.value("File:CurrentIPTCDigest", ""));
    }
    if (!big) {
      EXPECT_NE(exiv2_print("-pi", path).find("Iptc.Application2.City"), std::string::npos);
      EXPECT_NE(exiv2_print("-pi", path).find("Z\xC3\xBCrich"), std::string::npos);
    }
  } else if (!had_iim) {
    EXPECT_FALSE(tags.contains("IPTC:Caption-Abstract"));
  }
  // Exiv2 (0.27) does not read BigTIFF files.
  if (!big) {
    const std::string exiv2_xmp = exiv2_print("-px", path);
    EXPECT_NE(exiv2_xmp.find("Xmp.photoshop.City"), std::string::npos) << exiv2_xmp;
    EXPECT_NE(exiv2_xmp.find("Z\xC3\xBCrich"), std::string::npos) << exiv2_xmp;
  }

  for (const std::string &w : warnings(path))
    if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
  const auto others_after = other_tags(path);
  for (const auto &[key, v] : others_before) {
    const auto it = others_after.find(key);
    EXPECT_TRUE(it != others_after.end() && it->second == v) << key << " changed";
  }
  for (const auto &[key, v] : others_after)
    EXPECT_TRUE(others_before.contains(key)) << key << " added";

  // A second edit (IFD0 now keeps its size: rewritten in place).
  Edit again;
  again.set_text(Field::Caption, "Second");
  ASSERT_FALSE(writer.write(path, again));
  const std::string third = read_file(path);
  EXPECT_EQ(parse(third).offset, new_ifd.offset);
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_TRUE(reader.fields().Caption() == "Second");
  EXPECT_TRUE(reader.fields().City() == "Z\xC3\xBCrich");
  EXPECT_EQ(exiftool_json({"-XMP-dc:Description"}, path).value("XMP-dc:Description", ""), "Second");
}

INSTANTIATE_TEST_SUITE_P(Samples, TiffSamples,
                         testing::Values(SampleCase{"exiftool/BigTIFF.btf", "photo.btf"},
                                         SampleCase{"exiftool/DNG.dng", "photo.tif"},
                                         SampleCase{"exiv2/Reagan.tiff", "photo.tiff"},
                                         SampleCase{"exiv2/test.tiff", "photo.tiff"},
                                         SampleCase{"synthetic/tiff_be_long.tif", "photo.tif"},
                                         SampleCase{"synthetic/tiff_le_long.tif", "photo.tif"},
                                         SampleCase{"synthetic/tiff_le_undefined.tif", "photo.tif"},
                                         SampleCase{"synthetic/tiff_photoshop_only.tif",
                                                    "photo.tif"}),
                         [](const auto &test) {
                           std::string name;
                           for (const char ch : std::string(test.param.file))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// --- Built files: every byte order and size of offsets -------------------------------

struct Build {
  const char *name;
  bool be, big;
};

class TiffBuilt : public testing::TestWithParam<Build> {};

TEST_P(TiffBuilt, MetadataIsReplacedAndAddedInIfd0) {
  const Build &b = GetParam();
  const Tiff t{b.be, b.big};
  TempDir dir;
  for (const bool with_metadata : {true, false}) {
    SCOPED_TRACE(with_metadata ? "with XMP, IIM and resources" : "bare");
    std::vector<Value> extra;
    std::string resources;
    if (with_metadata) {
      // XMP as UNDEFINED, IIM as LONG, resources with a block that stays
      // and a copy of the IIM (which gets a digest after it).
      resources = std::string("8BIM\x0F\xA0\0\0\0\0\0\x04", 12) + "abcd";
      resources += std::string("8BIM\x04\x04\0\0\0\0\0\x14", 12) + iim_block();
      extra = {{700, 7, xmp_packet}, {33723, 4, iim_block()}, {34377, 1, resources}};
    }
    const std::string path = dir / (std::string("built") + (with_metadata ? "1" : "2") + ".tif");
    const std::string before = build(t, extra);
    write_file(path, before);

    Edit edit;
    edit.set_text(Field::Caption, "New caption");
    edit.set_text(Field::City, "Bern");
    MetadataWriter writer;
    const picmeta::WriteError error = writer.write(path, edit);
    ASSERT_FALSE(error) << error.message;
    const std::string after = read_file(path);
    MetadataReader reader;
    ASSERT_FALSE(reader.read_file(path.c_str()));
    EXPECT_TRUE(reader.fields().Caption() == "New caption");
    EXPECT_TRUE(reader.fields().City() == "Bern");

    const Ifd0 old_ifd = parse(before), ifd = parse(after);
    ASSERT_TRUE(ifd.find(700));
    EXPECT_EQ(ifd.find(700)->type, with_metadata ? 7u : 1u);
    EXPECT_EQ(ifd.find(700)->at % 2, 0u);
    if (with_metadata) {
      // Same number of entries: IFD0 stays where it was.
      EXPECT_EQ(ifd.offset, old_ifd.offset);
      EXPECT_TRUE(reader.sources().iim);
      EXPECT_TRUE(reader.iim_fields().Caption() == "New caption");
      EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
      const Entry *iim = ifd.find(33723);
      ASSERT_TRUE(iim);
      EXPECT_EQ(iim->type, 4u);
      EXPECT_EQ(iim->count * 4, iim->size);
      EXPECT_EQ(value(after, *iim)[0], '\x1C');  // stored as it reads, not swapped
      const std::string res = value(after, *ifd.find(34377));
      EXPECT_EQ(res.substr(0, 16), resources.substr(0, 16));  // the other block kept
      EXPECT_NE(res.find(std::string("8BIM\x04\x25", 6)), std::string::npos);
      EXPECT_EQ(ifd.find(34377)->type, 1u);
    } else {
      // A new entry: IFD0 goes to the end, the header points to it; no IIM
      // or resources are added.
      EXPECT_EQ(ifd.entries.size(), old_ifd.entries.size() + 1);
      EXPECT_GE(ifd.offset, before.size());
      EXPECT_EQ(ifd.offset % 2, 0u);
      EXPECT_FALSE(ifd.find(33723));
      EXPECT_FALSE(ifd.find(34377));
      EXPECT_EQ(after.substr(t.header(), before.size() - t.header()), before.substr(t.header()));
    }
    if (!which("exiftool").empty()) {
      const nlohmann::json tags = exiftool_json(
          {"-XMP:all", "-IPTC:all", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
      EXPECT_EQ(tags.value("XMP-dc:Description", ""), "New caption");
      if (with_metadata) {
        EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "New caption");
        EXPECT_EQ(tags.value("IPTC2:Caption-Abstract", ""), "New caption");
        EXPECT_EQ(tags.value("Photoshop:IPTCDigest", "none"),
                  tags.value("File:CurrentIPTCDigest", ""));
        EXPECT_EQ(tags.value("XMP-dc:Title", ""), "Old title");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffBuilt,
                         testing::Values(Build{"LittleEndian", false, false},
                                         Build{"BigEndian", true, false},
                                         Build{"BigTiffLittleEndian", false, true},
                                         Build{"BigTiffBigEndian", true, true}),
                         [](const auto &test) { return std::string(test.param.name); });

// Later entries of a rewritten tag (which no reader takes) go; IFD0 shrinks
// and moves to the end.
TEST(TiffPlanner, SecondXmpEntryIsDropped) {
  const Tiff t{false, false};
  std::string second = xmp_packet;
  second.replace(second.find("Old title"), 9, "Bad title");
  TempDir dir;
  const std::string path = dir / "twice.tif";
  const std::string before = build(t, {{700, 1, xmp_packet}, {700, 1, second}});
  write_file(path, before);
  Edit edit;
  edit.set_text(Field::Caption, "x");
  ASSERT_FALSE(MetadataWriter().write(path, edit));
  const Ifd0 ifd = parse(read_file(path));
  EXPECT_EQ(ifd.entries.size(), parse(before).entries.size() - 1);
  EXPECT_EQ(std::count_if(ifd.entries.begin(), ifd.entries.end(),
                          [](const Entry &e) { return e.tag == 700; }),
            1);
  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_TRUE(reader.fields().Caption() == "x");
}

// IIM stored as byte-swapped LONG words reads as IIM; the new IIM is stored
// as it reads (not swapped), so that every reader takes it as it is.  The
// Photoshop resources hold neither IIM nor a digest: they stay where they
// are.
TEST(TiffPlanner, SwappedIimIsWrittenStraightAndPlainResourcesStay) {
  const Tiff t{false, false};
  std::string swapped = iim_block();
  for (std::size_t at = 0; at < swapped.size(); at += 4)
    std::reverse(swapped.begin() + static_cast<std::ptrdiff_t>(at),
                 swapped.begin() + static_cast<std::ptrdiff_t>(at + 4));
  const std::string resources = std::string("8BIM\x0F\xA0\0\0\0\0\0\x06", 12) + "abcdef";
  TempDir dir;
  const std::string path = dir / "swapped.tif";
  const std::string before = build(t, {{33723, 4, swapped}, {34377, 7, resources}});
  write_file(path, before);
  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  ASSERT_TRUE(reader.iim_fields().Caption() == "Old caption");
  Edit edit;
  edit.set_text(Field::City, "Bern");
  const picmeta::WriteError error = MetadataWriter().write(path, edit);
  ASSERT_FALSE(error) << error.message;
  const std::string after = read_file(path);
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_TRUE(reader.iim_fields().Caption() == "Old caption");
  EXPECT_TRUE(reader.iim_fields().City() == "Bern");
  EXPECT_TRUE(reader.xmp_fields().City() == "Bern");
  const Ifd0 old_ifd = parse(before), ifd = parse(after);
  EXPECT_EQ(value(after, *ifd.find(33723))[0], '\x1C');
  EXPECT_EQ(ifd.find(33723)->type, 4u);
  EXPECT_EQ(ifd.find(34377)->at, old_ifd.find(34377)->at);
  if (!which("exiftool").empty()) {
    const nlohmann::json tags = exiftool_json({"-IPTC:all"}, path);
    EXPECT_EQ(tags.value("IPTC:City", ""), "Bern");
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "Old caption");
  }
}

// --- Damaged and refused files ----------------------------------------------------------

struct Damage {
  const char *name;
  const char *why;  // part of the refusal's sentence
  void (*spoil)(std::string &file, const Ifd0 &ifd);
};

class TiffRefused : public testing::TestWithParam<Damage> {};

TEST_P(TiffRefused, FileIsLeftAsItIs) {
  const Damage &d = GetParam();
  for (const bool be : {false, true}) {
    const Tiff t{be, false};
    std::string file = build(t, {{700, 1, xmp_packet}, {33723, 7, iim_block()}});
    d.spoil(file, parse(file));
    TempDir dir;
    const std::string path = dir / "bad.tif";
    write_file(path, file);
    Edit edit;
    edit.set_text(Field::Caption, "x");
    MetadataWriter writer;
    const picmeta::WriteError error = writer.write(path, edit);
    EXPECT_TRUE(error) << d.name;
    EXPECT_NE(error.message.find(d.why), std::string::npos) << error.message;
    EXPECT_TRUE(read_file(path) == file);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

void set(std::string &file, std::uint64_t at, std::uint64_t v, std::size_t width) {
  const Tiff t{file[0] == 'M', false};
  file.replace(at, width, t.put(v, width));
}

std::uint64_t entry_at(const Ifd0 &ifd, unsigned tag) {
  for (std::size_t i = 0; i < ifd.entries.size(); ++i)
    if (ifd.entries[i].tag == tag) return ifd.offset + 2 + i * 12;
  return 0;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, TiffRefused,
    testing::Values(
        Damage{"Ifd0PastTheEnd", "outside the file",
               [](std::string &f, const Ifd0 &) { set(f, 4, f.size() + 100, 4); }},
        Damage{"Ifd0InTheHeader", "outside the file",
               [](std::string &f, const Ifd0 &) { set(f, 4, 2, 4); }},
        Damage{"CountPastTheEnd", "runs past the end",
               [](std::string &f, const Ifd0 &d) { set(f, d.offset, 300, 2); }},
        Damage{"TooManyEntries", "too many entries",
               [](std::string &f, const Ifd0 &d) { set(f, d.offset, 5000, 2); }},
        Damage{"NoEntries", "no entries",
               [](std::string &f, const Ifd0 &d) { set(f, d.offset, 0, 2); }},
        Damage{
            "XmpPastTheEnd", "XMP (tag 700) runs past the end",
            [](std::string &f, const Ifd0 &d) { set(f, entry_at(d, 700) + 8, f.size() - 10, 4); }},
        Damage{
            "IimCountOf4G", "IPTC-NAA (tag 33723) runs past the end",
            [](std::string &f, const Ifd0 &d) { set(f, entry_at(d, 33723) + 4, 0xFFFFFFFF, 4); }},
        Damage{"XmpOfUnknownType", "a type that TIFF does not define",
               [](std::string &f, const Ifd0 &d) { set(f, entry_at(d, 700) + 2, 99, 2); }},
        Damage{"LastEntryOfUnknownType", "a type that TIFF does not define",
               [](std::string &f, const Ifd0 &d) {
                 set(f, d.offset + 2 + (d.entries.size() - 1) * 12 + 2, 0, 2);
               }},
        Damage{"OlympusRaw", "raw file",
               [](std::string &f, const Ifd0 &) { f.replace(0, 4, "IIRO"); }},
        Damage{"PanasonicRaw", "raw file",
               [](std::string &f, const Ifd0 &) { f.replace(0, 4, std::string("IIU\0", 4)); }}),
    [](const auto &test) { return std::string(test.param.name); });

// A classic TIFF whose new end would lie past 4 GiB cannot point there.
TEST(TiffPlanner, ClassicTiffNearFourGibIsRefused) {
  const Tiff t{false, false};
  std::string file = build(t, {{700, 1, xmp_packet}});
  TempDir dir;
  const std::string path = dir / "huge.tif";
  write_file(path, file);
  const std::uint64_t size = 0xFFFFFF00u;
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse file";
  Edit edit;
  edit.set_text(Field::Caption, "x");
  const picmeta::WriteError error = MetadataWriter().write(path, edit);
  EXPECT_TRUE(error);
  EXPECT_NE(error.message.find("4 GiB"), std::string::npos) << error.message;
  EXPECT_EQ(fs::file_size(path), size);
  std::string head(file.size(), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::close(fd);
  EXPECT_TRUE(head == file);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
