// The XMP fields and the merged fields of every sample JPEG, one test per
// file, against containers/expected.jsonl and expected-v2.jsonl.  The
// packets, the IIM block and the stored digest are found here by a small
// marker walk: the product's extractor is the code that finds them for real.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

#include "fields.hpp"
#include "fields/reconcile.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "test_support.hpp"
#include "xmp.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
using test_support::SampleRow;

// What a JPEG holds for XMP and reconciliation, found by the samples
// README's marker walk.
struct JpegParts {
  // The first main packet in the file, without its 29-byte namespace header; later main packets
  // are ignored.
  std::optional<Bytes> xmp;
  struct Chunk {
    std::string guid;
    std::uint32_t total, offset;
    Bytes data;
  };
  std::vector<Chunk> extended;
  Bytes resources;  // the Photoshop resource stream of all APP13 segments
  // Set when an APP13 payload starts directly with the bytes 1C 02 and no Photoshop header, so
  // that there are no resources to search for the block.
  bool raw_iim = false;
};

std::uint32_t be32(const unsigned char *p) {
  // Big-endian, with no bounds check: the caller must have four readable bytes at p. The bytes 00
  // 00 01 02 give 258.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool starts_with(const Bytes &b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

JpegParts jpeg_parts(const Bytes &d) {
  JpegParts parts;
  const std::size_t n = d.size();
  // Without the SOI marker the result is empty, and the same walk ends early with what it has so
  // far when a segment is cut short.
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return parts;
  std::size_t pos = 2;
  for (;;) {
    while (pos < n && d[pos] != 0xFF) ++pos;
    while (pos < n && d[pos] == 0xFF) ++pos;
    if (pos >= n) break;
    const unsigned char marker = d[pos++];
    // FF 00 is a stuffed data byte, not a marker.
    if (marker == 0x00) continue;
    // Nothing is looked for after the start of scan or the end of image.
    if (marker == 0xDA || marker == 0xD9) break;
    // Restart markers and TEM have no length field; reading one here would skip over real
    // segments.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (n - pos < 2) break;
    // The length counts its own two bytes, so 2 means an empty payload and 00 10 means 14 payload
    // bytes.
    const std::size_t length = std::size_t{d[pos]} << 8 | d[pos + 1];
    if (length < 2 || length > n - pos) break;
    const Bytes payload(d.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                        d.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    // The explicit length keeps the closing NUL in the prefix: 28 characters and the NUL make 29.
    const std::string_view xmp_ns("http://ns.adobe.com/xap/1.0/\0", 29);
    const std::string_view ext_ns("http://ns.adobe.com/xmp/extension/\0", 35);
    if (marker == 0xE1 && !parts.xmp && starts_with(payload, xmp_ns)) {
      parts.xmp = Bytes(payload.begin() + 29, payload.end());
    } else if (marker == 0xE1 && starts_with(payload, ext_ns) && payload.size() > 75) {
      // After the 35-byte namespace come 32 characters of GUID (35 to 66), the total (67 to 70),
      // the offset (71 to 74) and then the data, which is never empty here.
      parts.extended.push_back({std::string(payload.begin() + 35, payload.begin() + 67),
                                be32(&payload[67]), be32(&payload[71]),
                                Bytes(payload.begin() + 75, payload.end())});
    } else if (marker == 0xED && starts_with(payload, std::string_view("Photoshop 3.0\0", 14))) {
      // Segments are joined in file order, so a resource split across two of them can be read
      // whole.
      parts.resources.insert(parts.resources.end(), payload.begin() + 14, payload.end());
    } else if (marker == 0xED && starts_with(payload, "Adobe_Photoshop2.5:")) {
      if (payload.size() > 27)
        parts.resources.insert(parts.resources.end(), payload.begin() + 27, payload.end());
    } else if (marker == 0xED && payload.size() >= 2 && payload[0] == 0x1C && payload[1] == 0x02) {
      parts.raw_iim = true;
    }
  }
  return parts;
}

// The data of the first resource `id` (first) or of the last (!first).
std::optional<Bytes> resource_data(const Bytes &s, std::uint16_t id, bool first) {
  std::optional<Bytes> found;
  std::size_t pos = 0;
  // Seven bytes are the signature, the id and the name's length byte. pos never passes the end, so
  // the unsigned subtraction cannot wrap.
  while (s.size() - pos >= 7) {
    const std::string_view sig(reinterpret_cast<const char *>(&s[pos]), 4);
    if (sig != "8BIM" && sig != "MeSa" && sig != "PHUT" && sig != "AgHg" && sig != "DCSR") break;
    const std::uint16_t rid = static_cast<std::uint16_t>(s[pos + 4] << 8 | s[pos + 5]);
    // The name is a length byte and its characters, padded to an even count: an empty name takes 2
    // bytes, one of 3 characters 4, one of 4 characters 6.
    std::size_t name = 1 + s[pos + 6];
    name += name % 2;
    pos += 6;
    // The 4 covers the size field read right after the name.
    if (s.size() - pos < name + 4) break;
    pos += name;
    const std::size_t size = be32(&s[pos]);
    pos += 4;
    // A resource cut off by the end of the stream still gives the bytes that are there; the walk
    // then stops.
    const std::size_t take = std::min(size, s.size() - pos);
    if (sig == "8BIM" && rid == id && (first ? !found : true))
      found = Bytes(s.begin() + static_cast<std::ptrdiff_t>(pos),
                    s.begin() + static_cast<std::ptrdiff_t>(pos + take));
    if (take < size) break;
    pos += size;
    // Odd-sized data is followed by a pad byte, which may be missing at the very end.
    if (size % 2 && pos < s.size()) ++pos;
  }
  return found;
}

// The extended packet whose chunks of `guid` cover exactly their total
// length from offset 0 on.
std::optional<Bytes> extended_packet(const JpegParts &parts, const std::string &guid) {
  std::map<std::uint32_t, const JpegParts::Chunk *> by_offset;
  for (const JpegParts::Chunk &c : parts.extended)
    if (c.guid == guid) by_offset[c.offset] = &c;
  // This also keeps the lookup of offset 0 below from inserting a null pointer.
  if (!by_offset.count(0)) return std::nullopt;
  const std::uint32_t total = by_offset[0]->total;
  Bytes out;
  // Each chunk must start exactly where the last one ended: with a total of 100, 60 bytes at
  // offset 0 need a chunk at offset 60. A gap or overlap finds none, and an empty chunk would loop
  // forever.
  while (out.size() < total) {
    const auto it = by_offset.find(static_cast<std::uint32_t>(out.size()));
    if (it == by_offset.end() || it->second->data.empty()) return std::nullopt;
    out.insert(out.end(), it->second->data.begin(), it->second->data.end());
  }
  // The last chunk may have run past the total.
  if (out.size() != total) return std::nullopt;
  return out;
}

using test_fields::compact;

const fs::path v2_list = test_support::samples_dir() / "expected-v2.jsonl";
const fs::path containers_list = test_support::samples_dir() / "containers" / "expected.jsonl";

// The JPEG rows of both lists; `file` relative to the samples folder.
std::vector<SampleRow> jpeg_rows() {
  std::vector<SampleRow> rows;
  for (const auto &[list, folder, prefix] :
       {std::tuple{v2_list, std::string(), std::string("v2_")},
        std::tuple{containers_list, std::string("containers/"), std::string("containers_")}}) {
    for (SampleRow row : test_support::sample_rows(list)) {
      // This is a plain text match, so it depends on the single space after the colon in the
      // lists.
      if (row.file.empty() || row.json.find("\"container\": \"jpeg\"") == std::string::npos)
        continue;
      row.name = prefix + row.name;
      row.file = folder + row.file;
      rows.push_back(std::move(row));
    }
  }
  // An empty list would leave the parameterized suite without a test.
  if (rows.empty()) rows.push_back({"samples_absent", "", ""});
  return rows;
}

class XmpSamples : public testing::TestWithParam<SampleRow> {};

TEST_P(XmpSamples, XmpFieldsAndMergedAsExpected) {
  const SampleRow &row = GetParam();
  PICMETA_REQUIRE_SAMPLE(containers_list);
  PICMETA_REQUIRE_SAMPLE(v2_list);
  const QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(row.json)).object();
  const Bytes jpeg = test_support::read_bytes(test_support::samples_dir() / row.file);
  const JpegParts parts = jpeg_parts(jpeg);

  // The IIM fields as the extractor and the scanner give them.
  Bytes iptc(PIXMARK_IPTC_LIMIT);
  std::size_t length = 0;
  picmeta::TPicMetaData iim, xmp, merged;
  if (pixmark_extract_memory(jpeg.data(), jpeg.size(), iptc.data(), iptc.size(), &length) ==
      PIXMARK_OK)
    picmeta::Scan(iptc.data(), length, iim);
  // Fatal, because the merge below takes these fields as input.
  ASSERT_EQ(test_fields::fields_json(iim), line["fields"].toObject());

  picmeta::XmpReader reader;
  if (parts.xmp) {
    // The extended packet is looked up by the GUID that the main packet names, so the main one
    // must be read first.
    if (reader.read_main(*parts.xmp) && !reader.extended_guid().empty())
      if (const auto ext = extended_packet(parts, reader.extended_guid()))
        reader.read_extended(*ext);
    reader.fields(xmp);
  }
  EXPECT_EQ(test_fields::fields_json(xmp), line["xmp_fields"].toObject())
      << "got:      " << compact(test_fields::fields_json(xmp))
      << "\nexpected: " << compact(line["xmp_fields"].toObject());

  std::optional<Bytes> block = resource_data(parts.resources, 0x0404, true);
  // A 0x0404 resource goes before raw IIM, for which the extractor's bytes stand in.
  if (!block && parts.raw_iim)
    block = Bytes(iptc.begin(), iptc.begin() + static_cast<std::ptrdiff_t>(length));
  const std::optional<Bytes> stored = resource_data(parts.resources, 0x0425, false);
  // The span borrows from stored, and stays unset when there is no digest resource.
  std::optional<std::span<const unsigned char>> stored_span;
  if (stored) stored_span = std::span<const unsigned char>(*stored);
  const picmeta::DigestState digest = picmeta::iim_digest_state(
      block ? std::span<const unsigned char>(*block) : std::span<const unsigned char>(),
      stored_span);
  picmeta::Reconcile(iim, block.has_value(), digest, xmp, merged);
  EXPECT_EQ(test_fields::fields_json(merged), line["merged"].toObject())
      << "got:      " << compact(test_fields::fields_json(merged))
      << "\nexpected: " << compact(line["merged"].toObject());
}

INSTANTIATE_TEST_SUITE_P(Samples, XmpSamples, testing::ValuesIn(jpeg_rows()),
                         [](const auto &row_info) {
                           return test_support::row_name(row_info.param);
                         });

// Guards against sample lists that lost most of their JPEGs.
TEST(XmpSampleSet, ListsTheJpegs) {
  PICMETA_REQUIRE_SAMPLE(containers_list);
  PICMETA_REQUIRE_SAMPLE(v2_list);
  // The placeholder row alone would count as 1, so it cannot satisfy this.
  EXPECT_GT(jpeg_rows().size(), 200u);
}

}  // namespace
