// The box structure that ISO BMFF (HEIF, AVIF), JPEG 2000 and JPEG XL share:
// a 32-bit size (0: to the end, 1: a 64-bit size follows the type), a
// four-character type, the payload.
#ifndef PIXMARK_FORMATS_BOXES_HPP
#define PIXMARK_FORMATS_BOXES_HPP

#include <algorithm>
#include <cstdint>

#include "formats/cursor.hpp"
#include "reader.hpp"

namespace pixmark::detail {

struct Box {
  std::uint32_t type = 0;
  std::uint64_t data = 0;  // where the payload starts
  std::uint64_t end = 0;   // where the box ends
};

// Reads the header of the box at `pos` of a structure that ends at `end`.
// False where no box header fits, and for a box whose size is smaller than
// its header (which would never move on).  A box that claims more than the
// structure holds ends where the structure does.
inline bool read_box(Reader &in, std::uint64_t pos, std::uint64_t end, Box &box) {
  if (pos >= end || end - pos < 8) return false;
  const bytes h = in.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(16, end - pos)));
  if (h.size() < 8) return false;
  std::uint64_t size = big_endian(h.data(), 4);
  std::uint64_t header = 8;
  if (size == 1) {
    if (h.size() < 16) return false;
    size = big_endian(h.data() + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  if (size < header) return false;
  box.type = static_cast<std::uint32_t>(big_endian(h.data() + 4, 4));
  box.data = pos + header;
  box.end = pos + std::min(size, end - pos);
  return true;
}

}  // namespace pixmark::detail

#endif
