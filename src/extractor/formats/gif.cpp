// GIF: the blocks after the header, the logical screen descriptor and the
// global colour table.  XMP is an application extension "XMP DataXMP" that
// stores the packet raw: a GIF decoder reads its bytes as sub-blocks, which
// a 258-byte "magic trailer" after the packet brings to their end, and the
// packet is those bytes, length bytes included, up to the terminating 0.
#include "formats/cursor.hpp"
#include "formats/formats.hpp"

namespace pixmark::detail::gif {
namespace {

std::uint64_t colour_table(std::uint64_t flags) {
  return (flags & 0x80) ? 3 * (std::uint64_t{2} << (flags & 7)) : 0;
}

class Walk {
 public:
  explicit Walk(Reader &in) : in_(in) {}

  // Walks the sub-blocks from `pos` to their terminator; `keep` (if given)
  // gets every byte before it.  Returns false at the end of the data, or
  // once the budget of bytes walked is spent (if `keep` is null).
  bool sub_blocks(std::uint64_t &pos, Sink *keep) {
    for (;;) {
      const bytes b = in_.from(pos);
      if (b.empty()) return false;
      // The sub-blocks that lie whole within the bytes at hand.
      std::size_t i = 0;
      while (i < b.size() && b[i] != 0 && b[i] < b.size() - i) {
        i += 1 + b[i];
        // Counted at each sub-block, so that where the walk stops does not
        // depend on how much was read at once.
        if (!keep && i > image_window - walked_) return false;
      }
      if (i < b.size() && b[i] == 0) {
        if (keep) keep->append(b.first(i));
        walked_ += keep ? 0 : i;
        pos += i + 1;
        return true;
      }
      // The next length byte lies past the bytes at hand.
      std::uint64_t next = pos + i;
      if (i < b.size()) next += 1 + std::uint64_t{b[i]};
      if (keep) {
        keep->append(b);
        copy_bytes(in_, pos + b.size(), next - pos - b.size(), *keep);
        if (keep->dropped()) return false;
      } else {
        walked_ += next - pos;
        if (walked_ > image_window) return false;
      }
      pos = next;
    }
  }

 private:
  Reader &in_;
  std::uint64_t walked_ = 0;
};

}  // namespace

void find(Reader &in, Found &found) {
  if (!found.want_xmp) return;
  Cursor c(in, 10, in.size());
  std::uint64_t flags = 0;
  if (!c.u8(flags) || !c.skip(2 + colour_table(flags))) return;
  std::uint64_t pos = c.pos();
  Walk walk(in);
  for (std::uint64_t n = 0; n < max_units; ++n) {
    Cursor b(in, pos, in.size());
    std::uint64_t introducer = 0, label = 0;
    if (!b.u8(introducer)) return;
    if (introducer == 0x21) {
      if (!b.u8(label)) return;
      pos = b.pos();  // the first sub-block
      if (label == 0xFF && starts_with(in.view(pos, 12), "\x0BXMP DataXMP", 12)) {
        // The first XMP extension counts, and nothing else is looked for.
        pos += 12;
        found.take_xmp();
        if (!walk.sub_blocks(pos, &found.xmp.sink)) found.xmp.clear();
        return;
      }
      if (!walk.sub_blocks(pos, nullptr)) return;
    } else if (introducer == 0x2C) {
      // Image descriptor, local colour table, LZW code size, image data.
      bytes d;
      if (!b.take(9, d) || !b.skip(colour_table(d[8]) + 1)) return;
      pos = b.pos();
      if (!walk.sub_blocks(pos, nullptr)) return;
    } else {
      return;  // the trailer 0x3B, or no block at all
    }
  }
}

}  // namespace pixmark::detail::gif
