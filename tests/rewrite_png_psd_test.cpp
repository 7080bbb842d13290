// Writing PNG and Photoshop (PSD, PSB) files: the samples take an edit that
// picmeta, ExifTool and Exiv2 read back, with every other tag and the pixels
// as they were; built files show where each part goes, which chunks and
// blocks stay byte for byte, and which broken files are refused (and left
// as they were).
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_builder.hpp"
#include "fields.hpp"
#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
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
using testing_containers::be32;
using testing_containers::Bytes;
using testing_containers::bytes;
using testing_containers::cat;
using testing_containers::keyword;
using testing_containers::raw_profile;
using testing_containers::zlib;
using testing_jpeg::iim;
using testing_jpeg::resource;

namespace {

constexpr auto describe = test_fields::field_summary;

using oracles::exiftool_json;
using oracles::other_tags;
using oracles::warnings;
using oracles::which;

// --- Tools ------------------------------------------------------------------

std::string exiv2_print(const char *what, const std::string &path) {
  // Returns standard output and drops the exit status. A run that prints nothing yields an empty
  // string, which makes the callers' searches for a tag or a city fail.
  return testing_process::run({{which("exiv2"), what, path}, {}, {}, {}, {}}).out;
}

// ImageMagick's signature of the decoded pixels (of a PSD's composite).
std::string pixels(const std::string &path, bool psd) {
  // The frame index [0] picks the merged image of a PSD. Without it identify would print one
  // signature per layer as well, all run together in one string.
  const auto done = testing_process::run(
      {{"/usr/bin/identify", "-format", "%#", psd ? path + "[0]" : path}, {}, {}, {}, {}});
  return done.out;
}

// --- The samples --------------------------------------------------------------

const std::string caption = "Bildunterschrift \xC3\xA4\xC3\xB6\xC3\xBC & <b> \xE2\x82\xAC";
const std::vector<std::string> keywords{"eins", "zwei", "drei \xE2\x82\xAC"};

// The one edit that the tests here share. It mixes plain text, a list, a date and a number, and
// its texts hold characters outside ASCII, so that a wrong character set in the IIM or the XMP
// shows when the values are compared.
Edit sample_edit() {
  Edit e;
  e.set_text(Field::Caption, caption);
  e.set_text(Field::City, "Z\xC3\xBCrich");
  e.set_list(Field::Keywords, keywords);
  // The number counts days from 1899-12-30: 36526 is 2000-01-01, so 36529 is the 4th.
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  return e;
}

struct SampleCase {
  const char *file;  // under the containers folder of the samples
  bool iim;          // holds IIM: the edit shows there too
};

class RewriteSamples : public testing::TestWithParam<SampleCase> {};

// The expected values come from the file itself: its fields are read first, the edit is applied to
// a copy in memory, and the written file must read back as that copy. The outside tools then
// compare the same file before and after the write.
TEST_P(RewriteSamples, ReadsBackEverywhereWithAllElseKept) {
  const SampleCase &c = GetParam();
  const fs::path sample = test_support::samples_dir() / "containers" / c.file;
  if (!fs::exists(sample)) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  const bool psd = sample.extension() == ".psd";
  TempDir dir;
  const std::string path = dir / sample.filename().string();
  fs::copy_file(sample, path);

  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  // Checks the flag in the sample table against the file before anything is written, since the
  // flag decides below which IIM checks run.
  ASSERT_EQ(reader.sources().iim, c.iim);
  TPicMetaData expected;
  expected.Assign(reader.fields());
  sample_edit().apply(expected);

  const bool oracles =
      !which("exiftool").empty() && !which("exiv2").empty() && fs::exists("/usr/bin/identify");
  if (!oracles && test_support::samples_required()) FAIL() << "exiftool, exiv2 or identify missing";
  std::set<std::string> warnings_before;
  std::map<std::string, std::string> others_before;
  std::string pixels_before;
  // These have to be taken now: the write replaces the file at the same path, and the comparisons
  // at the end need the earlier state.
  if (oracles) {
    warnings_before = warnings(path);
    others_before = other_tags(path);
    pixels_before = pixels(path, psd);
  }

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, sample_edit());
  ASSERT_FALSE(error) << error.message;
  ASSERT_TRUE(writer.changed());
  ASSERT_FALSE(reader.read_file(path.c_str()));
  for (Field f :
       {Field::Caption, Field::City, Field::Keywords, Field::DateCreated, Field::Priority}) {
    // Fresh records in each round, into which a single field is copied, so that a difference
    // belongs to that field alone. The merged view and the XMP view are compared separately: a
    // stale XMP value could otherwise hide behind a correct IIM one, or the other way round.
    TPicMetaData want, got, got_xmp;
    want.AssignField(f, expected);
    got.AssignField(f, reader.fields());
    got_xmp.AssignField(f, reader.xmp_fields());
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_EQ(describe(got_xmp), describe(want));
  }
  // A digest where the file has a place for one (raw IIM in a PNG has none).
  if (c.iim) {
    // A PNG need only avoid a mismatch, whereas a PSD must report a match. The sample whose digest
    // was wrong beforehand therefore has to come out with a right one.
    EXPECT_NE(reader.sources().digest, picmeta::DigestState::mismatch);
    if (psd) {
      EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
    }
  }
  // Placed after picmeta's own checks, so that those still run and can fail on a machine without
  // the tools. Only the comparisons from here on are skipped.
  if (!oracles) GTEST_SKIP() << "exiftool, exiv2 or identify missing";

  // CurrentIPTCDigest has to be named: ExifTool computes it from the IIM only on request. It is
  // compared below with the digest stored in the file.
  const nlohmann::json tags =
      exiftool_json({"-XMP:all", "-IPTC:all", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), caption);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Z\xC3\xBCrich");
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json(keywords));
  EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
  EXPECT_EQ(tags["XMP-photoshop:Urgency"], 3);
  if (c.iim) {
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), caption);
    EXPECT_EQ(tags.value("IPTC:City", ""), "Z\xC3\xBCrich");
    EXPECT_EQ(tags["IPTC:Keywords"], nlohmann::json(keywords));
    EXPECT_EQ(tags.value("IPTC:DateCreated", ""), "2000:01:04");
    EXPECT_EQ(tags["IPTC:Urgency"], 3);
    // ExifTool takes the digest of the IIM of Photoshop files only.
    if (psd) {
      // The two defaults differ on purpose: if both tags were missing, "none" against the empty
      // string would still fail.
      EXPECT_EQ(tags.value("Photoshop:IPTCDigest", "none"),
                tags.value("File:CurrentIPTCDigest", ""));
    }
    EXPECT_NE(exiv2_print("-pi", path).find("Iptc.Application2.City"), std::string::npos);
    EXPECT_NE(exiv2_print("-pi", path).find("Z\xC3\xBCrich"), std::string::npos);
  } else {
    // An edit must not bring IIM into a file that had none; there it goes into the XMP alone.
    EXPECT_FALSE(tags.contains("IPTC:Caption-Abstract"));
  }
  const std::string xmp = exiv2_print("-px", path);
  EXPECT_NE(xmp.find("Xmp.photoshop.City"), std::string::npos) << xmp;
  EXPECT_NE(xmp.find("Z\xC3\xBCrich"), std::string::npos) << xmp;

  // Samples may already give warnings of their own, so a warning fails the test only if it was not
  // there before the write.
  for (const std::string &w : warnings(path))
    if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
  // Compared in both directions: the first loop finds tags that were lost or changed, the second
  // finds tags that were added. Going key by key lets each failure name its tag.
  const auto others_after = other_tags(path);
  for (const auto &[key, value] : others_before) {
    const auto it = others_after.find(key);
    EXPECT_TRUE(it != others_after.end() && it->second == value) << key << " changed";
  }
  for (const auto &[key, value] : others_after)
    EXPECT_TRUE(others_before.contains(key)) << key << " added";
  EXPECT_EQ(pixels(path, psd), pixels_before);
}

INSTANTIATE_TEST_SUITE_P(Samples, RewriteSamples,
                         testing::Values(SampleCase{"exiftool/PNG.png", false},
                                         SampleCase{"exiv2/1343_exif.png", false},
                                         SampleCase{"exiv2/ReaganSmallPng.png", true},
                                         SampleCase{"exiv2/ReaganLargePng.png", true},
                                         SampleCase{"exiv2/exiv2-bug922.png", true},
                                         SampleCase{"synthetic/png_itxt_xmp.png", false},
                                         SampleCase{"synthetic/png_ztxt_iptc_raw.png", true},
                                         SampleCase{"exiv2/20110626_213900.psd", true},
                                         SampleCase{"exiv2/exiv2-bug800-8BIM.psd", true},
                                         SampleCase{"exiv2/exiv2-bug800-PHUT.psd", true},
                                         SampleCase{"synthetic/psd_digest_mismatch.psd", true}),
                         [](const auto &test) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so exiftool/PNG.png becomes exiftool_PNG_png. The cast is
                           // needed because isalnum is undefined for negative char values.
                           std::string name;
                           for (const char ch : std::string(test.param.file))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// --- Built PNG files ------------------------------------------------------------

std::uint32_t crc_of(const Bytes &type_and_data) {
  // A PNG CRC covers the chunk type and the data but not the length field, so callers must pass
  // those two joined.
  return static_cast<std::uint32_t>(
      crc32(0, type_and_data.data(), static_cast<uInt>(type_and_data.size())));
}

// A chunk with its CRC.
Bytes chunk(std::string_view type, const Bytes &data) {
  const Bytes body = cat({bytes(type), data});
  // The length counts the data alone. With the length, type and CRC fields a chunk takes 12 bytes
  // more than its data, a figure that the chunk walk and the test for a missing IEND rely on.
  return cat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc_of(body))});
}

const Bytes png_signature = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
// A 1x1 grey image.
const Bytes ihdr = chunk("IHDR", bytes({0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
// One scanline: the filter byte 0 and a single grey sample, 0x80, which is what the 1x1 image of 8
// bits in the IHDR calls for.
const Bytes idat = chunk("IDAT", zlib(bytes({0, 0x80})));
const Bytes iend = chunk("IEND", {});

// IHDR comes first and IEND last, so the chunks of before_idat start at index 1 of what chunks_of
// returns for the built file.
Bytes png(std::initializer_list<Bytes> before_idat, std::initializer_list<Bytes> after_idat = {}) {
  Bytes out = cat({png_signature, ihdr});
  for (const Bytes &c : before_idat) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), idat.begin(), idat.end());
  for (const Bytes &c : after_idat) out.insert(out.end(), c.begin(), c.end());
  return cat({out, iend});
}

// Holds a headline, a field that the edit leaves alone. Finding it after the write shows that the
// old packet was merged into the new one and not just dropped.
const Bytes xmp_packet = bytes(
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' photoshop:Headline='old headline'/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>");

Bytes xmp_chunk(const Bytes &packet = xmp_packet) {
  // The four zeros are the compression flag, the compression method, and the ends of an empty
  // language tag and an empty translated keyword. The packet follows directly.
  return chunk("iTXt", cat({keyword("XML:com.adobe.xmp"), bytes({0, 0, 0, 0}), packet}));
}

// The length 2 must be given, because the value starts with a zero byte and a view made from the
// bare literal would be empty.
const Bytes old_iim = cat({iim(0, std::string_view("\0\4", 2)), iim(120, "old caption")});

struct PngChunk {
  std::string type;
  Bytes data;
  bool crc_ok;
};

// The chunks of a PNG, from IHDR on; what follows IEND is `rest`.
std::vector<PngChunk> chunks_of(const std::string &file, std::string *rest = nullptr) {
  // Walks the chunks from behind the 8-byte signature. A CRC that does not fit is recorded in
  // crc_ok and does not stop the walk, since some tests expect such a chunk to be kept.
  std::vector<PngChunk> out;
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + pos;
    const std::size_t length =
        std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    // The loop condition ensures that 12 bytes are left, so the subtraction cannot wrap. A chunk
    // that claims more than the file holds ends the walk, and its bytes then count as the rest.
    if (length > file.size() - pos - 12) break;
    // Type and data together, as crc_of needs them. For an IHDR of 13 bytes the body is 17 bytes
    // long and the stored CRC starts 21 bytes into the chunk.
    const Bytes body(p + 4, p + 8 + length);
    const unsigned char *c = p + 8 + length;
    const std::uint32_t stored =
        std::uint32_t{c[0]} << 24 | std::uint32_t{c[1]} << 16 | std::uint32_t{c[2]} << 8 | c[3];
    out.push_back(
        {file.substr(pos + 4, 4), Bytes(body.begin() + 4, body.end()), stored == crc_of(body)});
    // Must come before the test for IEND, so that the rest starts behind that chunk and not at it.
    pos += 12 + length;
    if (out.back().type == "IEND") break;
  }
  if (rest) *rest = file.substr(pos);
  return out;
}

// The text of a text chunk (inflated where compressed), with its keyword.
std::string text_of(const PngChunk &c, std::string *key = nullptr) {
  const std::string data(c.data.begin(), c.data.end());
  const std::size_t zero = data.find('\0');
  if (key) *key = data.substr(0, zero);
  std::size_t at = zero + 1;
  bool compressed = c.type == "zTXt";
  // In a zTXt chunk one byte for the compression method stands between the keyword and the data.
  if (c.type == "zTXt") at += 1;
  if (c.type == "iTXt") {
    compressed = data[at] != 0;
    // Skips flag and method, then finds the ends of the language tag and the translated keyword.
    // With the keyword XML:com.adobe.xmp and both of those empty, the keyword's zero is at 17, the
    // flag at 18, the two further ends at 20 and 21, and the text starts at 22.
    at = data.find('\0', data.find('\0', at + 2) + 1) + 1;
  }
  if (!compressed) return data.substr(at);
  // uncompress needs the room up front and replaces size by the length it really wrote. A text
  // above 1 MiB does not fit and gives the same "<broken>" as damaged data.
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef *>(out.data()), &size,
                 reinterpret_cast<const Bytef *>(data.data() + at), data.size() - at) != Z_OK)
    return "<broken>";
  out.resize(size);
  return out;
}

// The span only borrows the string's bytes, so the string has to outlive each use of it.
std::span<const unsigned char> span_of(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

struct Written {
  picmeta::WriteError error;
  std::string before, after;
};

// Runs one write in a directory of its own and returns the file's bytes from before and after it,
// on success and on refusal alike. The caller checks the error. The file name has no extension, so
// nothing in it tells the format.
Written write(const Bytes &file, const Edit &edit = sample_edit()) {
  TempDir dir;
  const std::string path = dir / "built";
  test_support::write_file(path, file);
  Written w;
  w.before = read_file(path);
  MetadataWriter writer;
  w.error = writer.write(path, edit);
  w.after = read_file(path);
  // Exactly one entry may remain, the file itself. A temporary file left over from the write would
  // be counted here, also when the write was refused.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "something left beside the file";
  return w;
}

// The caption that picmeta reads.
std::string read_back(const std::string &file) {
  MetadataReader reader;
  EXPECT_FALSE(reader.read_memory(span_of(file)));
  return picmeta::to_utf8(reader.fields().Caption());
}

// Of four places a packet could matter, the input fills three: one in raw-profile form before the
// image data and two iTXt chunks behind it. One iTXt right after IHDR must be left, with the
// remaining chunks in their old order and the bytes after IEND still there.
TEST(RewritePng, XmpGoesBeforeTheImageDataAndEveryOtherPacketGoes) {
  const Bytes comment = chunk("tEXt", cat({keyword("Comment"), bytes("kept")}));
  const Bytes bad_crc_other = [] {
    Bytes c = chunk("tIME", bytes({7, 0xD0, 1, 1, 0, 0, 0}));
    // Flips one bit in the last CRC byte. Length and type stay intact, so the chunk can still be
    // stepped over.
    c.back() ^= 1;
    return c;
  }();
  const Bytes raw_xmp = chunk("zTXt", cat({keyword("Raw profile type xmp"), bytes({0}),
                                           zlib(raw_profile("xmp", xmp_packet))}));
  // The packet behind the image data, a second one, ImageMagick's form.
  const Written w = write(cat({png({comment, bad_crc_other, raw_xmp}, {xmp_chunk(), xmp_chunk()}),
                               bytes("trailing bytes")}));
  ASSERT_FALSE(w.error) << w.error.message;
  std::string rest;
  const auto chunks = chunks_of(w.after, &rest);
  std::vector<std::string> types;
  for (const PngChunk &c : chunks) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tIME", "IDAT", "IEND"}));
  EXPECT_EQ(rest, "trailing bytes");
  // The new chunk: iTXt, uncompressed, no language, with its CRC.
  std::string key;
  const std::string packet = text_of(chunks[1], &key);
  EXPECT_EQ(key, "XML:com.adobe.xmp");
  // The keyword takes 17 bytes, so bytes 17 to 21 are its closing zero and the four zeros of an
  // uncompressed chunk without language or translated keyword.
  EXPECT_EQ(std::string(chunks[1].data.begin() + 17, chunks[1].data.begin() + 22),
            std::string(5, '\0'));
  EXPECT_TRUE(chunks[1].crc_ok);
  EXPECT_NE(packet.find("old headline"), std::string::npos);
  // The chunk with a wrong CRC is no metadata: copied as it was.
  EXPECT_NE(w.after.find(std::string(bad_crc_other.begin(), bad_crc_other.end())),
            std::string::npos);
  EXPECT_FALSE(chunks[3].crc_ok);
  EXPECT_EQ(read_back(w.after), caption);
}

TEST(RewritePng, XmpBeforeTheImageDataIsReplacedInPlace) {
  const Bytes gama = chunk("gAMA", be32(45455));
  // The gAMA chunks on both sides serve as markers: a new packet put straight after IHDR or just
  // before IDAT would change the order checked below.
  const Written w = write(png({gama, xmp_chunk(), gama}));
  ASSERT_FALSE(w.error) << w.error.message;
  const auto chunks = chunks_of(w.after);
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks[1].type, "gAMA");
  EXPECT_EQ(chunks[2].type, "iTXt");
  EXPECT_EQ(chunks[3].type, "gAMA");
  EXPECT_NE(text_of(chunks[2]).find("Z\xC3\xBCrich"), std::string::npos);
}

std::string unhex(const std::string &text) {
  std::string out;
  // Holds the upper half of a byte until its second digit comes, -1 meaning that none is waiting.
  // Line breaks are skipped without losing it, so "1c\n02" gives the bytes 0x1C and 0x02.
  int high = -1;
  for (const char ch : text) {
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                  : ch >= 'a' && ch <= 'f'                     ? ch - 'a' + 10
                                                               : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// The bytes of a raw-profile text: "\n" name "\n" length "\n" hex lines,
// checked for the form ImageMagick and ExifTool write.
std::string profile_bytes(const std::string &text, const std::string &name) {
  const std::string head = "\n" + name + "\n";
  EXPECT_TRUE(text.starts_with(head)) << text;
  const std::size_t length_end = text.find('\n', head.size());
  const std::string length = text.substr(head.size(), length_end - head.size());
  // The length is a decimal number in a field eight characters wide; stoul further down skips
  // leading spaces.
  EXPECT_EQ(length.size(), 8u) << length;
  const std::string hex = text.substr(length_end + 1);
  for (std::size_t from = 0; from < hex.size();) {
    const std::size_t to = hex.find('\n', from);
    EXPECT_NE(to, std::string::npos);
    if (to == std::string::npos) break;
    // A full line has 72 digits, that is 36 bytes, and only the last may differ. A profile of 40
    // bytes makes 80 digits: a line of 72 and one of 8, each closed by a line break.
    EXPECT_TRUE(to - from == 72 || to + 1 == hex.size()) << "a line of " << to - from;
    from = to + 1;
  }
  const std::string out = unhex(hex);
  EXPECT_EQ(std::stoul(length), out.size());
  return out;
}

// The IIM is written in the chunk type, compression and form it had, and
// the digest of every resource profile follows it.
TEST(RewritePng, IimKeepsItsChunkFormAndDigestsFollow) {
  const Bytes other_block = resource(0x03ED, Bytes(16, 7));
  // The IIM (0x0404) wrapped in image resources next to an unrelated block, which has to survive
  // when the IIM beside it is replaced.
  const Bytes resources_iim = cat({resource(0x0404, old_iim), other_block});
  struct Case {
    const char *name;
    Bytes chunk;
    std::size_t header;  // bytes before the text
    bool raw;
  };
  // The keyword and its closing zero, 21 + 1 = 22 bytes. The cases add what their chunk type puts
  // before the text: 1 for the method of zTXt, and for iTXt 2 for flag and method plus the
  // language and translated keyword with their zeros, 3 + 2 for "de" and "x" or 1 + 1 when empty.
  const std::size_t key = std::string_view("Raw profile type iptc").size() + 1;
  const Case cases[] = {
      {"tEXt raw",
       chunk("tEXt", cat({keyword("Raw profile type iptc"), raw_profile("iptc", old_iim)})), key,
       true},
      {"zTXt raw",
       chunk("zTXt", cat({keyword("Raw profile type iptc"), bytes({0}),
                          zlib(raw_profile("IPTC profile", old_iim))})),
       key + 1, true},
      {"iTXt compressed resources",
       chunk("iTXt", cat({keyword("Raw profile type iptc"), bytes({1, 0}), keyword("de"),
                          keyword("x"), zlib(raw_profile("iptc", resources_iim))})),
       key + 2 + 3 + 2, false},
      {"iTXt plain resources",
       chunk("iTXt", cat({keyword("Raw profile type iptc"), bytes({0, 0}), keyword(""), keyword(""),
                          raw_profile("iptc", resources_iim)})),
       key + 2 + 2, false},
  };
  // A second resource profile that has a digest (0x0425) but no IIM. The digest must follow the
  // IIM although that lies in another chunk.
  const Bytes eight_bim = chunk(
      "zTXt", cat({keyword("Raw profile type 8bim"), bytes({0}),
                   zlib(raw_profile("8bim", cat({other_block, resource(0x0425, Bytes(16, 0))})))}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A later copy of the IIM goes: it would contradict the new one.
    const Written w = write(png({c.chunk, eight_bim, c.chunk}));
    ASSERT_FALSE(w.error) << w.error.message;
    const auto chunks = chunks_of(w.after);
    ASSERT_EQ(chunks.size(), 6u);  // IHDR, XMP, IIM, 8bim, IDAT, IEND
    const PngChunk &iim_chunk = chunks[2];
    EXPECT_EQ(iim_chunk.type, std::string(c.chunk.begin() + 4, c.chunk.begin() + 8));
    EXPECT_TRUE(iim_chunk.crc_ok);
    // The built chunk still starts with its length and type, 8 bytes that chunks_of has already
    // taken off the other side.
    EXPECT_TRUE(std::equal(iim_chunk.data.begin(),
                           iim_chunk.data.begin() + static_cast<std::ptrdiff_t>(c.header),
                           c.chunk.begin() + 8))
        << "keyword, compression and language changed";
    // The name inside the text must be "iptc" for all cases, including the zTXt one whose old text
    // was named "IPTC profile"; only the header bytes before the text are kept as they were.
    const std::string iim_bytes = profile_bytes(text_of(iim_chunk), "iptc");
    EXPECT_NE(iim_bytes.find("Z\xC3\xBCrich"), std::string::npos);
    // Raw IIM starts with the marker byte 0x1C of its first dataset. Wrapped IIM starts with the
    // 8BIM signature and the ID 0x0404, and the unrelated block must still be there.
    if (c.raw) {
      EXPECT_EQ(iim_bytes[0], '\x1C');
    } else {
      EXPECT_TRUE(iim_bytes.starts_with("8BIM\x04\x04"));
      EXPECT_NE(iim_bytes.find(std::string(other_block.begin(), other_block.end())),
                std::string::npos);
    }
    EXPECT_TRUE(chunks[3].crc_ok);
    const std::string resources = profile_bytes(text_of(chunks[3]), "8bim");
    EXPECT_TRUE(resources.starts_with(std::string(other_block.begin(), other_block.end())));
    MetadataReader reader;
    ASSERT_FALSE(reader.read_memory(span_of(w.after)));
    EXPECT_EQ(picmeta::to_utf8(reader.fields().Caption()), caption);
    EXPECT_EQ(picmeta::to_utf8(reader.iim_fields().Caption()), caption);
    EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
  }
}

// Files that cannot be rewritten safely are refused and left as they were.
TEST(RewritePng, BrokenFilesAreRefused) {
  // Unlike the tIME chunk with a wrong CRC above, which is copied, a damaged chunk that carries
  // XMP or IIM makes the writer refuse the whole file.
  const Bytes bad_xmp = [] {
    Bytes c = xmp_chunk();
    c.back() ^= 1;
    return c;
  }();
  const Bytes iim_text =
      chunk("tEXt", cat({keyword("Raw profile type iptc"), raw_profile("iptc", old_iim)}));
  const Bytes bad_iim = [&] {
    Bytes c = iim_text;
    c.back() ^= 1;
    return c;
  }();
  const Bytes whole = png({xmp_chunk()});
  struct Case {
    const char *name;
    Bytes file;
    // A part of the expected message, so that a case passes only if the file is refused for the
    // fault it was built with.
    const char *why;
  };
  // Apart from the fault in its name each file is kept simple. The first one announces 999 bytes
  // of IDAT but has only 10 after the type.
  const Case cases[] = {
      {"chunk past the end",
       cat({png_signature, ihdr, chunk("tEXt", bytes("a\0b")), be32(999), bytes("IDAT"),
            Bytes(10, 0)}),
       "past the end"},
      {"no IHDR", cat({png_signature, idat, iend}), "IHDR"},
      {"no IDAT", cat({png_signature, ihdr, iend}), "no image data"},
      {"no IEND", Bytes(whole.begin(), whole.end() - 12), "IEND"},
      {"XMP with a wrong CRC", png({bad_xmp}), "CRC"},
      {"IIM with a wrong CRC", png({bad_iim}), "CRC"},
      {"XMP far behind the image data",
       [] {
         Bytes f = cat({png_signature, ihdr});
         // Forty chunks of 8192 bytes put 327,680 bytes of image data before the packet. Behind
         // the tiny image of the first test a packet is found and moved; at this distance the file
         // has to be refused.
         for (int i = 0; i < 40; ++i) {
           const Bytes c = chunk("IDAT", Bytes(8192, 0));
           f.insert(f.end(), c.begin(), c.end());
         }
         return cat({f, xmp_chunk(), iend});
       }(),
       "behind its image data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write(c.file);
    ASSERT_TRUE(w.error);
    EXPECT_NE(w.error.message.find(c.why), std::string::npos) << w.error.message;
    EXPECT_TRUE(w.after == w.before);
  }
  // A packet too large to be read would be lost: refused.
  const Bytes huge = cat({bytes("<?xpacket begin=''?>"), Bytes((9u << 20), ' ')});
  const Written w = write(png({xmp_chunk(huge)}));
  ASSERT_TRUE(w.error);
  EXPECT_NE(w.error.message.find("too large"), std::string::npos) << w.error.message;
  EXPECT_TRUE(w.after == w.before);
}

// --- Built Photoshop files ------------------------------------------------------

// A PSD (version 1) or PSB (2) with colour mode data, the resources, and a
// layer section and image data after them.
Bytes photoshop(int version, const Bytes &resources, const Bytes &rest) {
  // The header is 26 bytes: signature, version, six reserved bytes, channels, height, width, depth
  // and colour mode. The tests below count on the offsets that follow from it.
  Bytes b = bytes("8BPS");
  b.insert(b.end(), {0, static_cast<unsigned char>(version),
                     0, 0,
                     0, 0,
                     0, 0,
                     0, 1,
                     0, 0,
                     0, 1,
                     0, 0,
                     0, 1,
                     0, 8,
                     0, 1});
  // The length of the colour data is at 26 and its six bytes at 30; the length of the resource
  // section is at 36 and the resources start at 40.
  return cat({b, be32(6), bytes("colour"), be32(static_cast<std::uint32_t>(resources.size())),
              resources, rest});
}

// Everything after the image resource section.
std::string after_resources(const std::string &file) {
  // Steps over two sections, each a 4-byte big-endian length and its data: colour mode data, then
  // resources. With 6 bytes of colour data the position goes from 26 to 36, and with n bytes of
  // resources to 40 + n.
  std::size_t at = 26;
  for (int section = 0; section < 2; ++section) {
    const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + at;
    at += 4 + (std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3]);
  }
  return file.substr(at);
}

TEST(RewritePsd, ResourcesReplacedOthersAndLaterSectionsKept) {
  const Bytes named = resource(0x03ED, Bytes(16, 3), "8BIM", "named");
  // The same ID as the IIM digest but another signature, so it is not the digest and has to stay
  // byte for byte.
  const Bytes other_signature = resource(0x0425, Bytes(16, 9), "PHUT");
  const Bytes resources = cat({named, resource(0x0404, old_iim), other_signature,
                               resource(0x0424, xmp_packet), resource(0x0425, Bytes(16, 0)),
                               resource(0x0424, xmp_packet), resource(0x040C, Bytes(33, 5))});
  // PSD: a 4-byte layer section length; PSB: 8 bytes.
  const Bytes psd_rest = cat({be32(6), bytes("layers"), bytes({0, 0}), Bytes(7, 0x55)});
  // The two 32-bit numbers form one 64-bit length of 6, as a PSB has it.
  const Bytes psb_rest = cat({be32(0), be32(6), bytes("layers"), bytes({0, 0}), Bytes(7, 0x55)});
  for (const auto &[version, rest] : {std::pair{1, psd_rest}, std::pair{2, psb_rest}}) {
    SCOPED_TRACE(version);
    const Written w = write(photoshop(version, resources, rest));
    ASSERT_FALSE(w.error) << w.error.message;
    EXPECT_EQ(after_resources(w.after), std::string(rest.begin(), rest.end()));
    EXPECT_EQ(w.after.substr(0, 36), w.before.substr(0, 36));  // header, colour mode data
    std::vector<pixmark_resource> blocks(64);
    std::size_t n = 0, end = 0;
    // Cuts out the resource section alone, from 40 up to the unchanged tail. Its length field at
    // 36 is left out of the comparison above because it changes with the contents.
    const std::string section = w.after.substr(40, w.after.size() - 40 - rest.size());
    ASSERT_EQ(pixmark_resource_layout(reinterpret_cast<const unsigned char *>(section.data()),
                                      section.size(), blocks.data(), blocks.size(), &n, &end),
              PIXMARK_OK);
    // The blocks must fill the section exactly; stray bytes behind the last one would make end
    // smaller.
    EXPECT_EQ(end, section.size());
    std::vector<int> ids;
    for (std::size_t b = 0; b < n; ++b) ids.push_back(blocks[b].id);
    // The second packet is gone.
    EXPECT_EQ(ids, (std::vector<int>{0x03ED, 0x0404, 0x0425, 0x0424, 0x0425, 0x040C}));
    EXPECT_TRUE(section.starts_with(std::string(named.begin(), named.end())));
    EXPECT_NE(section.find(std::string(other_signature.begin(), other_signature.end())),
              std::string::npos);
    // The last 44 bytes lie within the 0x040C block, which has 12 bytes before its 33 bytes of
    // data. The odd data length makes the padding to an even size matter.
    EXPECT_TRUE(section.ends_with(std::string(resources.end() - 44, resources.end())));
    MetadataReader reader;
    ASSERT_FALSE(reader.read_memory(span_of(w.after)));
    EXPECT_EQ(picmeta::to_utf8(reader.iim_fields().Caption()), caption);
    EXPECT_EQ(picmeta::to_utf8(reader.xmp_fields().Caption()), caption);
    EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
  }
  // Without any resources: the XMP is added.
  const Written w = write(photoshop(1, {}, psd_rest));
  ASSERT_FALSE(w.error) << w.error.message;
  EXPECT_EQ(after_resources(w.after), std::string(psd_rest.begin(), psd_rest.end()));
  EXPECT_EQ(read_back(w.after), caption);
}

TEST(RewritePsd, BrokenFilesAreRefused) {
  const Bytes block = resource(0x0424, xmp_packet);
  Bytes past_section = cat({block, resource(0x03ED, Bytes(16, 0))});
  past_section.resize(past_section.size() - 4);  // the last block's data runs on
  const Bytes rest = cat({be32(0), Bytes(5, 1)});
  struct Case {
    const char *name;
    Bytes file;
    const char *why;
  };
  Bytes section_past_end = photoshop(1, block, {});
  // Announces two bytes more than the section holds. Nothing follows the section in this file, so
  // it runs past the end.
  const Bytes longer = be32(static_cast<std::uint32_t>(block.size() + 2));
  std::copy(longer.begin(), longer.end(), section_past_end.begin() + 36);
  Bytes colour_past_end = photoshop(1, {}, {});
  // The lowest byte of the colour data length, raised from 6 to 127. The data would then end at 30
  // + 127 = 157 in a file of 40 bytes.
  colour_past_end[29] = 0x7F;
  Bytes version3 = photoshop(1, block, rest);
  version3[5] = 3;
  // In the first case the section's length fits its shortened contents and more bytes follow it,
  // so the last block stays inside the file. Only a check against the end of the section can
  // notice it.
  const Case cases[] = {
      {"resource past the section", cat({photoshop(1, past_section, {}), Bytes(4, 0), rest}),
       "cannot be taken apart"},
      {"section past the end of the file", section_past_end, "past the end of the file"},
      {"colour data past the end of the file", colour_past_end, "past the end of the file"},
      {"unknown version", version3, "version"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write(c.file);
    ASSERT_TRUE(w.error);
    EXPECT_NE(w.error.message.find(c.why), std::string::npos) << w.error.message;
    // A refused file must be left exactly as it was, not partly written.
    EXPECT_TRUE(w.after == w.before);
  }
}

}  // namespace
