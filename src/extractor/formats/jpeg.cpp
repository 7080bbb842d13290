#include "formats/jpeg.hpp"

#include "formats/tiff.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace pixmark::detail::jpeg {
namespace {

constexpr unsigned char marker_sos = 0xDA;
constexpr unsigned char marker_eoi = 0xD9;
constexpr unsigned char marker_app13 = 0xED;
constexpr unsigned char marker_app1 = 0xE1;
constexpr unsigned char marker_tem = 0x01;

constexpr std::string_view photoshop3{"Photoshop 3.0\0", 14};
constexpr std::string_view photoshop25{"Adobe_Photoshop2.5:"};
// The old form keeps 8 more bytes after its identifier before the resources.
constexpr std::size_t photoshop25_skip = 27;

constexpr std::string_view exif_id{"Exif\0", 5};
// The TIFF header follows "Exif\0" and a pad byte.
constexpr std::size_t exif_header = 6;
constexpr std::string_view xmp_id{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view xmp_extension_id{"http://ns.adobe.com/xmp/extension/\0", 35};
// The extension signature, a GUID of 32 characters, and the total length
// and offset: a segment of no more carries no chunk.
constexpr std::size_t xmp_extension_header = 35 + 32 + 4 + 4;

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

// Walks the marker segments from SOI to SOS or EOI, calling
// `segment(marker, at, size)` with the position and size of each segment's
// payload; the walk stops where `segment` returns false, and at a length
// that is impossible or runs past the end of the file.
// Returns how the walk ended, with `end` at the SOS or EOI marker's FF
// byte for those ends.
template <class OnSegment>
WalkEnd walk_segments(Reader &in, OnSegment &&segment, std::uint64_t *end = nullptr) {
  std::uint64_t pos = 2;
  for (;;) {
    const int marker = next_marker(in, pos);
    if (marker < 0) return WalkEnd::end_of_data;
    if (marker == marker_sos || marker == marker_eoi) {
      if (end) *end = pos - 2;
      return marker == marker_sos ? WalkEnd::scan : WalkEnd::eoi;
    }
    if (has_no_length(marker)) continue;
    const bytes len = in.view(pos, 2);
    if (len.size() < 2) return WalkEnd::end_of_data;
    const std::uint32_t length = std::uint32_t{len[0]} << 8 | len[1];
    // The two length bytes are there, so pos + 2 <= size().
    if (length < 2) return WalkEnd::bad_length;
    if (!in.holds(pos, length)) return WalkEnd::end_of_data;
    if (!segment(marker, pos + 2, std::size_t{length} - 2)) return WalkEnd::stopped;
    pos += length;
  }
}

void collect(Reader &in, Sink &iptc) {
  ResourceStream resources(iptc);
  // Raw payloads go after everything the resources give, so no more of
  // them is kept than the sink has room for in all.
  RawPayloads raw(iptc.room());
  if (iptc.full()) return;
  walk_segments(in, [&](int marker, std::uint64_t at, std::size_t size) {
    if (marker == marker_app13) {
      const bytes payload = in.view(at, size);
      if (payload.size() < size) return false;
      take_app13(payload, resources, raw);
    }
    // Once the resource data alone fills the sink, nothing later can be kept.
    return !iptc.full();
  });
  iptc.append(raw.view());
}

void find(Reader &in, Found &found) {
  const ResourceExtras extras{&found.iim_block, &found.digest, nullptr};
  Sink none(nullptr, 0);
  Sink &iptc = found.want_iim ? found.iim.sink : none;
  ResourceStream resources(iptc, &extras);
  RawPayloads raw(iptc.room());
  bool exif_seen = false;
  walk_segments(in, [&](int marker, std::uint64_t at, std::size_t size) {
    if (marker == marker_app13 && found.want_iim) {
      const bytes payload = in.view(at, size);
      if (payload.size() < size) return false;
      take_app13(payload, resources, raw);
    } else if (marker == marker_app1) {
      const bytes head = in.view(at, std::min(size, xmp_extension_id.size()));
      if (starts_with(head, exif_id)) {
        // Only the first EXIF segment counts.
        if (!exif_seen && size >= exif_header)
          tiff::find_exif(in, at + exif_header, at + size, found, "APP1-Exif/IFD0/33723");
        exif_seen = true;
      } else if (starts_with(head, xmp_id)) {
        if (found.take_xmp())
          copy_bytes(in, at + xmp_id.size(), size - xmp_id.size(), found.xmp.sink);
      } else if (found.want_xmp && size > xmp_extension_header &&
                 starts_with(head, xmp_extension_id)) {
        const bytes payload = in.view(at + xmp_extension_id.size(), size - xmp_extension_id.size());
        if (payload.size() < size - xmp_extension_id.size()) return false;
        found.extended.add(payload, xmp_limit);
      }
    }
    return true;
  });
  iptc.append(raw.view());
  // Without a 0x0404 block, raw IIM segments are the block a digest is of.
  if (found.want_iim && !found.iim_block.present && !raw.view().empty()) {
    found.iim_block.present = true;
    found.iim_block.sink.append(iptc.view());
  }
}

WalkEnd layout(Reader &in, std::vector<Segment> &segments, std::uint64_t &end) {
  segments.clear();
  bool exif_seen = false, xmp_seen = false;
  return walk_segments(
      in,
      [&](int marker, std::uint64_t at, std::size_t size) {
        Segment s{at - 4, size + 4, static_cast<unsigned char>(marker), segment_other};
        const bytes head = in.view(at, std::min(size, xmp_extension_id.size()));
        if (marker == marker_app1) {
          if (starts_with(head, exif_id) && !exif_seen) {
            s.kind = segment_exif;
            exif_seen = true;
          } else if (starts_with(head, xmp_id) && !xmp_seen) {
            s.kind = segment_xmp;
            xmp_seen = true;
          } else if (size > xmp_extension_header && starts_with(head, xmp_extension_id)) {
            s.kind = segment_xmp_extended;
          }
        } else if (marker == marker_app13) {
          if (starts_with(head, photoshop3))
            s.kind = segment_photoshop;
          else if (starts_with(head, photoshop25) ||
                   (head.size() >= 2 && head[0] == 0x1C && head[1] == 0x02))
            s.kind = segment_iim_other;
        } else if (marker == 0xE2 && starts_with(head, std::string_view("MPF\0", 4))) {
          s.kind = segment_mpf;
        } else if (marker == 0xE0) {
          s.kind = segment_app0;
        }
        segments.push_back(s);
        return segments.size() < max_segments;
      },
      &end);
}

}  // namespace pixmark::detail::jpeg
