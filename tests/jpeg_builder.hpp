// Builds JPEG files byte by byte for tests: segments, Photoshop resource
// blocks and IIM records, so each test shows exactly the bytes it is about.
#ifndef PICMETA_TESTS_JPEG_BUILDER_HPP
#define PICMETA_TESTS_JPEG_BUILDER_HPP

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testing_jpeg {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<unsigned char>(v));
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put16(Bytes &b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32(Bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// An IIM record: 1C, record, dataset, 16-bit length, data.
inline Bytes iim(int dataset, std::string_view data, int record = 2) {
  Bytes b = bytes({0x1C, record, dataset});
  put16(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A marker segment with a length that matches its payload.
inline Bytes segment(int marker, const Bytes &payload) {
  Bytes b = bytes({0xFF, marker});
  put16(b, static_cast<std::uint32_t>(payload.size() + 2));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An image resource block, name and data padded to even sizes.
inline Bytes resource(std::uint16_t id, const Bytes &data, std::string_view signature = "8BIM",
                      std::string_view name = "") {
  Bytes b = bytes(signature);
  put16(b, id);
  b.push_back(static_cast<unsigned char>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  if ((name.size() + 1) % 2) b.push_back(0);
  put32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2) b.push_back(0);
  return b;
}

inline Bytes photoshop_payload(const Bytes &resources) {
  return cat({bytes(std::string_view("Photoshop 3.0\0", 14)), resources});
}

inline Bytes app13(const Bytes &resources) { return segment(0xED, photoshop_payload(resources)); }

inline const Bytes soi = bytes({0xFF, 0xD8});
inline const Bytes eoi = bytes({0xFF, 0xD9});
// SOS with a one-component header, then a little entropy-coded data.
inline const Bytes sos_and_scan =
    cat({segment(0xDA, bytes({1, 1, 0, 0, 63, 0})), bytes({0x3F}), eoi});

// A complete JPEG whose header segments are `segments`.
inline Bytes jpeg(std::initializer_list<Bytes> segments) {
  Bytes out = soi;
  for (const Bytes &s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), sos_and_scan.begin(), sos_and_scan.end());
  return out;
}

// A JPEG whose Photoshop resources are `resources`, split over as many APP13
// segments as they need (a segment holds at most 65,533 bytes).
inline Bytes jpeg_with_resources(const Bytes &resources) {
  constexpr std::size_t room = 65533 - 14;
  Bytes out = soi;
  for (std::size_t at = 0; at < resources.size(); at += room) {
    const auto from = resources.begin() + static_cast<std::ptrdiff_t>(at);
    const Bytes part(from,
                     from + static_cast<std::ptrdiff_t>(std::min(room, resources.size() - at)));
    const Bytes s = app13(part);
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), sos_and_scan.begin(), sos_and_scan.end());
  return out;
}

// `size` bytes of IIM in which a header of `dataset` starts every 5 bytes,
// each claiming the rest of the block as its data: every record holds all
// the later ones, so a scan that takes nested records finds size / 5 of
// them with size² / 10 bytes of data in all.
inline Bytes dense_nested_records(std::size_t size, int dataset = 25) {
  Bytes b;
  for (std::size_t at = 0; at + 5 <= size; at += 5) {
    b.insert(b.end(), {0x1C, 0x02, static_cast<unsigned char>(dataset)});
    put16(b, static_cast<std::uint32_t>(size - at - 5));
  }
  b.resize(size, 0x20);
  return b;
}

}  // namespace testing_jpeg

#endif
