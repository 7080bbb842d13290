// Reading numbers and fields of a structure whose bytes lie between `pos`
// and `end` of a Reader: every read checks that it fits before `end` (and
// the reader checks the data's size), so a length from a file can move the
// cursor nowhere past its structure.
#ifndef PIXMARK_FORMATS_CURSOR_HPP
#define PIXMARK_FORMATS_CURSOR_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reader.hpp"

namespace pixmark::detail {

inline std::uint64_t big_endian(const unsigned char *p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline std::uint64_t little_endian(const unsigned char *p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

inline std::uint32_t four_cc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(big_endian(reinterpret_cast<const unsigned char *>(s), 4));
}

inline bool starts_with(bytes b, const void *prefix, std::size_t n) {
  return b.size() >= n && std::memcmp(b.data(), prefix, n) == 0;
}

class Cursor {
 public:
  Cursor(Reader &in, std::uint64_t pos, std::uint64_t end) : in_(in), pos_(pos), end_(end) {}

  std::uint64_t pos() const { return pos_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t left() const { return pos_ < end_ ? end_ - pos_ : 0; }

  // The `n` (<= max_view) bytes at the cursor, which then moves past them;
  // false (and the cursor stays) when they are not all there.
  bool take(std::size_t n, bytes &out) {
    if (n > left()) return false;
    const bytes b = in_.view(pos_, n);
    if (b.size() < n) return false;
    out = b;
    pos_ += n;
    return true;
  }
  // An unsigned number of `width` bytes (0 to 8), big- or little-endian.
  bool number(std::size_t width, std::uint64_t &v, bool big = true) {
    bytes b;
    if (!take(width, b)) return false;
    v = big ? big_endian(b.data(), width) : little_endian(b.data(), width);
    return true;
  }
  bool u8(std::uint64_t &v) { return number(1, v); }
  bool u16(std::uint64_t &v) { return number(2, v); }
  bool u32(std::uint64_t &v) { return number(4, v); }
  bool u64(std::uint64_t &v) { return number(8, v); }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  // Moves past a string ended by a 0 byte, or by the end of the structure.
  // `out` is the string (without its 0) when it has at most `most` bytes;
  // a longer one gives `too_long`.
  bool string(bytes &out, bool &too_long, std::size_t most = 256) {
    const std::uint64_t start = pos_;
    std::uint64_t length = 0;
    for (;;) {
      if (pos_ >= end_) {
        length = pos_ - start;
        break;
      }
      bytes b = in_.from(pos_);
      if (b.empty()) return false;
      if (b.size() > left()) b = b.first(static_cast<std::size_t>(left()));
      if (const void *zero = std::memchr(b.data(), 0, b.size())) {
        const auto at =
            static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - b.data());
        length = pos_ + at - start;
        pos_ += at + 1;
        break;
      }
      pos_ += b.size();
    }
    too_long = length > most;
    out = {};
    if (too_long || length == 0) return true;
    out = in_.view(start, static_cast<std::size_t>(length));
    return out.size() == length;
  }

 private:
  Reader &in_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

}  // namespace pixmark::detail

#endif
