#include "formats/jpeg.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace pixmark::detail::jpeg {
namespace {

constexpr unsigned char marker_sos = 0xDA;
constexpr unsigned char marker_eoi = 0xD9;
constexpr unsigned char marker_app13 = 0xED;
constexpr unsigned char marker_tem = 0x01;

constexpr std::string_view photoshop3{"Photoshop 3.0\0", 14};
constexpr std::string_view photoshop25{"Adobe_Photoshop2.5:"};
// The old form keeps 8 more bytes after its identifier before the resources.
constexpr std::size_t photoshop25_skip = 27;

bool starts_with(bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Finds the next marker from `pos` the way common decoders do: bytes other
// than FF are extraneous, further FF bytes are fill, and FF 00 is no marker.
// Returns the marker code with `pos` just after it, or -1 at the end of the
// data.  Looks at no byte after the marker it returns, though the reader
// may have more at hand.
int next_marker(Reader &in, std::uint64_t &pos) {
  bool after_ff = false;
  for (;;) {
    const bytes b = in.from(pos);
    if (b.empty()) return -1;
    for (std::size_t i = 0; i < b.size(); ++i) {
      const unsigned char c = b[i];
      if (c == 0xFF) {
        after_ff = true;
      } else if (after_ff && c != 0x00) {
        pos += i + 1;
        return c;
      } else {
        after_ff = false;
      }
    }
    pos += b.size();
  }
}

bool has_no_length(int marker) {
  return (marker >= 0xD0 && marker <= 0xD7) || marker == marker_tem;
}

// Raw IIM payloads follow the resource contributions, whatever their place in
// the file, so they wait here; only as many bytes as could ever fit are kept.
class RawPayloads {
 public:
  explicit RawPayloads(std::size_t limit) : limit_(limit) {}
  void append(bytes b) {
    const std::size_t n = std::min(b.size(), limit_ - data_.size());
    data_.insert(data_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bytes view() const { return data_; }

 private:
  std::size_t limit_;
  std::vector<unsigned char> data_;
};

void take_app13(bytes payload, ResourceStream &resources, RawPayloads &raw) {
  if (starts_with(payload, photoshop3)) {
    resources.feed(payload.subspan(photoshop3.size()));
  } else if (starts_with(payload, photoshop25)) {
    if (payload.size() > photoshop25_skip) resources.feed(payload.subspan(photoshop25_skip));
  } else if (payload.size() >= 2 && payload[0] == 0x1C && payload[1] == 0x02) {
    raw.append(payload);
  }
}

}  // namespace

bool recognise(bytes head) { return head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8; }

void collect(Reader &in, Sink &iptc) {
  ResourceStream resources(iptc);
  // Raw payloads go after everything the resources give, so no more of
  // them is kept than the sink has room for in all.
  RawPayloads raw(iptc.room());
  std::uint64_t pos = 2;
  // Once the resource data alone fills the sink, nothing later can be kept.
  while (!iptc.full()) {
    const int marker = next_marker(in, pos);
    if (marker < 0 || marker == marker_sos || marker == marker_eoi) break;
    if (has_no_length(marker)) continue;
    const bytes len = in.view(pos, 2);
    if (len.size() < 2) break;
    const std::uint32_t segment = std::uint32_t{len[0]} << 8 | len[1];
    // The two length bytes are there, so pos + 2 <= size().
    if (segment < 2 || segment > in.size() - pos) break;
    if (marker == marker_app13) {
      const bytes payload = in.view(pos + 2, segment - 2);
      if (payload.size() < segment - 2) break;
      take_app13(payload, resources, raw);
    }
    pos += segment;
  }
  iptc.append(raw.view());
}

}  // namespace pixmark::detail::jpeg
