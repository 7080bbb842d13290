// The planner of GIF files.  The XMP is an application extension "XMP
// DataXMP" holding the packet raw, followed by the 258-byte magic trailer
// that brings a decoder reading it as sub-blocks to their end.  The new one
// stands where the first one stood when that lay before the first image,
// else before the first image (and its graphic control extension), where
// readers find it without walking image data; every other XMP extension
// goes (a second packet would contradict it).  The blocks are walked from
// the header to the trailer, image data sub-block by sub-block without
// decoding it, and copied as they are.  A GIF87a file, which cannot hold
// extensions, becomes GIF89a.
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "found.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::gif {
namespace {

constexpr std::string_view xmp_id{"\x21\xFF\x0BXMP DataXMP", 14};

// 0x01, 0xFF down to 0x00, and the terminator.
const std::string &magic_trailer() {
  static const std::string trailer = [] {
    std::string t(1, '\x01');
    for (int v = 0xFF; v >= 0; --v) t += static_cast<char>(v);
    return t + '\0';
  }();
  return trailer;
}

std::uint64_t colour_table(std::uint64_t flags) {
  return (flags & 0x80) ? 3 * (std::uint64_t{2} << (flags & 7)) : 0;
}

// Moves `pos` past the sub-blocks that start there and their terminator.
void skip_sub_blocks(Reader &in, std::uint64_t &pos) {
  for (;;) {
    const bytes b = in.from(pos);
    if (b.empty()) throw Refusal{"the GIF ends inside a block"};
    std::size_t i = 0;
    while (i < b.size() && b[i] != 0) i += 1 + std::size_t{b[i]};
    if (i < b.size()) {  // the terminator
      pos += i + 1;
      return;
    }
    pos += i;  // the next length byte lies past the bytes at hand
    if (pos >= in.size()) throw Refusal{"the GIF ends inside a block"};
  }
}

struct Block {
  std::uint64_t at = 0, end = 0;
  bool xmp = false;
  bool graphic = false;  // an image, or the control extension before one
};

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  const bytes head = in.view(0, 13);
  if (head.size() < 13 || !(starts_with(head, "GIF87a", 6) || starts_with(head, "GIF89a", 6)))
    throw Refusal{"the file is not a GIF"};
  if (parts.xmp.find('\0') != std::string_view::npos)
    throw Refusal{"the XMP packet holds a zero byte, which a GIF cannot store"};
  const std::uint64_t start = 13 + colour_table(head[10]);
  if (start > in.size()) throw Refusal{"the GIF ends inside its colour table"};

  std::vector<Block> blocks;
  std::uint64_t pos = start;
  bool trailer = false;
  while (!trailer) {
    if (blocks.size() >= max_units) throw Refusal{"the GIF has too many blocks"};
    Cursor c(in, pos, in.size());
    std::uint64_t introducer = 0, label = 0;
    if (!c.u8(introducer)) throw Refusal{"the GIF ends before its trailer"};
    Block block;
    block.at = pos;
    if (introducer == 0x21) {
      if (!c.u8(label)) throw Refusal{"the GIF ends inside a block"};
      block.xmp =
          label == 0xFF && starts_with(in.view(pos, xmp_id.size()), xmp_id.data(), xmp_id.size());
      block.graphic = label == 0xF9;
      pos = c.pos();
      skip_sub_blocks(in, pos);
      // Read as sub-blocks, a packet ends where its magic trailer does; one
      // without the trailer ends elsewhere, and what lies between would go
      // with it.
      if (block.xmp && (pos - block.at < xmp_id.size() + magic_trailer().size() ||
                        !starts_with(in.view(pos - magic_trailer().size(), magic_trailer().size()),
                                     magic_trailer().data(), magic_trailer().size())))
        throw Refusal{"the GIF's XMP extension does not end with its magic trailer"};
    } else if (introducer == 0x2C) {
      bytes d;
      if (!c.take(9, d) || !c.skip(colour_table(d[8]) + 1))
        throw Refusal{"the GIF ends inside an image"};
      block.graphic = true;
      pos = c.pos();
      skip_sub_blocks(in, pos);
    } else if (introducer == 0x3B) {
      trailer = true;
      pos = c.pos();
    } else {
      throw Refusal{"the GIF has a block of an unknown kind"};
    }
    block.end = pos;
    blocks.push_back(block);
  }

  std::size_t insert = blocks.size() - 1;  // the trailer
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].xmp || blocks[i].graphic) {
      insert = i;
      break;
    }
  }

  std::string xmp(xmp_id);
  xmp += parts.xmp;
  xmp += magic_trailer();

  if (starts_with(head, "GIF87a", 6)) {
    out.put(std::string_view("GIF89a"));
    out.copy(6, start - 6);
  } else {
    out.copy(0, start);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i == insert) out.put(xmp);
    if (!blocks[i].xmp) out.copy(blocks[i].at, blocks[i].end - blocks[i].at);
  }
  // Bytes after the trailer stay after it.
  out.copy(pos, in.size() - pos);
}

}  // namespace pixmark::detail::rewrite::gif
