// The top-level boxes of a JPEG 2000 or JPEG XL file, for their planners:
// each box's place and type, checked so that the boxes follow each other
// to the end of the file exactly.
#ifndef PIXMARK_REWRITE_BOXES_HPP
#define PIXMARK_REWRITE_BOXES_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "found.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite {

struct TopBox {
  std::uint32_t type = 0;
  std::uint64_t at = 0;    // the box header
  std::uint64_t data = 0;  // the payload
  std::uint64_t end = 0;
  bool to_end = false;  // size 0: the box runs to the end of the file
};

// The boxes from `pos` to the end of the file.  Refuses (naming the file
// as `kind`) a box that runs past the end or is smaller than its header,
// and more than max_units boxes.
inline std::vector<TopBox> top_boxes(Reader &in, std::uint64_t pos, const std::string &kind) {
  std::vector<TopBox> boxes;
  const std::uint64_t end = in.size();
  while (pos < end) {
    if (boxes.size() >= max_units) throw Refusal{"the " + kind + " has too many boxes"};
    const bytes h = in.view(pos, 16);
    if (end - pos < 8 || h.size() < 8) throw Refusal{"the " + kind + " ends inside a box header"};
    TopBox box;
    box.type = static_cast<std::uint32_t>(big_endian(h.data() + 4, 4));
    box.at = pos;
    std::uint64_t size = big_endian(h.data(), 4), header = 8;
    if (size == 1) {
      if (end - pos < 16 || h.size() < 16)
        throw Refusal{"the " + kind + " ends inside a box header"};
      size = big_endian(h.data() + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
      box.to_end = true;
    }
    if (size < header) throw Refusal{"the " + kind + " has a box smaller than its header"};
    if (size > end - pos) throw Refusal{"a box of the " + kind + " runs past the end of the file"};
    box.data = pos + header;
    box.end = pos + size;
    boxes.push_back(box);
    pos = box.end;
  }
  return boxes;
}

// A box header for `payload` bytes of type `type` (four characters), with a
// 64-bit size where 32 bits do not hold it.
inline std::string box_header(const char (&type)[5], std::uint64_t payload) {
  std::string out;
  const auto put = [&out](std::uint64_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
      out += static_cast<char>((v >> shift) & 0xFF);
  };
  if (payload + 8 <= 0xFFFFFFFFu) {
    put(payload + 8, 4);
    out.append(type, 4);
  } else {
    put(1, 4);
    out.append(type, 4);
    put(payload + 16, 8);
  }
  return out;
}

}  // namespace pixmark::detail::rewrite

#endif
