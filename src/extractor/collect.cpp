#include "collect.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pixmark/pixmark.h"

namespace pixmark::detail {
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

std::uint32_t big_endian(const unsigned char *p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

bool known_signature(const unsigned char *sig) {
  static constexpr const char *signatures[] = {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"};
  return std::any_of(std::begin(signatures), std::end(signatures),
                     [sig](const char *s) { return std::memcmp(sig, s, 4) == 0; });
}

// Finds the next marker from `pos` the way common decoders do: bytes other
// than FF are extraneous, further FF bytes are fill, and FF 00 is no marker.
// Returns the marker code with `pos` just after it, or -1 at the end of data.
// A clean file costs one 2-byte read per marker; a run of extraneous bytes is
// read in growing chunks, so even a huge one costs few reads.
int next_marker(Source &src, std::uint64_t &pos) {
  bool after_ff = false;
  std::size_t chunk = 2;
  for (;;) {
    bytes b = src.fetch(pos, chunk);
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
    chunk = std::min(chunk * 2, max_fetch);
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

void Sink::append(bytes b) {
  const std::size_t n = std::min(b.size(), capacity_ - size_);
  if (n == 0) return;
  std::memcpy(out_ + size_, b.data(), n);
  size_ += n;
}

bool ResourceStream::gather(bytes &piece, std::size_t width) {
  const std::size_t n = std::min(width - have_, piece.size());
  std::memcpy(field_ + have_, piece.data(), n);
  have_ += n;
  piece = piece.subspan(n);
  if (have_ < width) return false;
  have_ = 0;
  return true;
}

bool ResourceStream::pass(bytes &piece) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size()));
  if (step_ == Step::data && contributes_) iptc_.append(piece.first(n));
  piece = piece.subspan(n);
  left_ -= n;
  return left_ == 0;
}

void ResourceStream::feed(bytes piece) {
  while (!piece.empty()) {
    switch (step_) {
      case Step::signature:
        if (!gather(piece, 4)) return;
        if (!known_signature(field_)) {
          step_ = Step::done;
          return;
        }
        is_8bim_ = std::memcmp(field_, "8BIM", 4) == 0;
        step_ = Step::id;
        break;
      case Step::id:
        if (!gather(piece, 2)) return;
        id_ = big_endian(field_, 2);
        step_ = Step::name_length;
        break;
      case Step::name_length:
        if (!gather(piece, 1)) return;
        // The name field, length byte included, is padded to an even size.
        left_ = field_[0] + ((field_[0] % 2 == 0) ? 1u : 0u);
        step_ = Step::name;
        break;
      case Step::name:
        if (!pass(piece)) return;
        step_ = Step::data_size;
        break;
      case Step::data_size:
        if (!gather(piece, 4)) return;
        left_ = big_endian(field_, 4);
        odd_size_ = left_ % 2 != 0;
        contributes_ = is_8bim_ && id_ == 0x0404;
        step_ = Step::data;
        break;
      case Step::data:
        if (!pass(piece)) return;
        left_ = odd_size_ ? 1 : 0;
        step_ = Step::pad;
        break;
      case Step::pad:
        if (!pass(piece)) return;
        step_ = Step::signature;
        break;
      case Step::done: return;
    }
  }
}

std::int32_t collect_iptc(Source &src, unsigned char *out, std::size_t capacity,
                          std::size_t *length) {
  *length = 0;
  bytes soi = src.fetch(0, 2);
  if (src.error() != 0) return PIXMARK_READ_FAILED;
  if (soi.size() < 2 || soi[0] != 0xFF || soi[1] != 0xD8) return PIXMARK_NOT_JPEG;

  Sink iptc(out, capacity);
  ResourceStream resources(iptc);
  RawPayloads raw(capacity);
  const std::uint64_t end = src.size();
  std::uint64_t pos = 2;
  // Once the resource data alone fills `out`, nothing later can be kept.
  while (!iptc.full()) {
    const int marker = next_marker(src, pos);
    if (marker < 0 || marker == marker_sos || marker == marker_eoi) break;
    if (has_no_length(marker)) continue;
    bytes len = src.fetch(pos, 2);
    if (len.size() < 2) break;
    const std::uint32_t segment = big_endian(len.data(), 2);
    if (segment < 2 || segment > end - pos) break;
    if (marker == marker_app13) {
      bytes payload = src.fetch(pos + 2, segment - 2);
      if (payload.size() < segment - 2) break;
      take_app13(payload, resources, raw);
    }
    pos += segment;
  }
  if (src.error() != 0) return PIXMARK_READ_FAILED;
  iptc.append(raw.view());
  *length = iptc.size();
  return iptc.size() > 0 ? PIXMARK_OK : PIXMARK_NO_IPTC;
}

}  // namespace pixmark::detail
