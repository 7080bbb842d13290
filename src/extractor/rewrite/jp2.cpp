// The planner of JPEG 2000 files (JP2, JPX).  The first top-level uuid box
// of XMP gets the new packet where it stands, and so does the first one of
// IIM when the IIM is written; later boxes of the same kind go (a second
// one would contradict the first).  A file without an XMP box gets one
// before the first codestream box, after the header box, where writers put
// metadata.  Every other box is copied as it is.  Boxes move, so a file
// that points at places in itself (a JPX fragment table, a JPM compound
// document, a Motion JPEG 2000 file) is refused: only the brands JP2, JPX
// and JPH are written.
#include <algorithm>
#include <string>
#include <vector>

#include "rewrite/boxes.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::jp2 {
namespace {

constexpr std::string_view signature{"\0\0\0\x0CjP  \x0D\x0A\x87\x0A", 12};
constexpr std::string_view xmp_uuid{
    "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16};
constexpr std::string_view iptc_uuid{
    "\x33\xC7\xA4\xD2\xB8\x1D\x47\x23\xA0\xBA\xF1\xA3\xE0\x97\xAD\x38", 16};

std::string printable(bytes four) {
  std::string out;
  for (const unsigned char ch : four)
    out += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
  return out;
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  if (!starts_with(in.view(0, 12), signature.data(), signature.size()))
    throw Refusal{"the JPEG 2000 file does not start with its signature box"};
  const std::vector<TopBox> boxes = top_boxes(in, 0, "JPEG 2000 file");
  const std::uint32_t uuid = four_cc("uuid"), jp2c = four_cc("jp2c"), ftyp = four_cc("ftyp");

  if (boxes.size() < 2 || boxes[1].type != ftyp)
    throw Refusal{"the JPEG 2000 file has no file type box after its signature"};
  enum class Kind { other, xmp, iptc };
  std::vector<Kind> kinds(boxes.size(), Kind::other);
  std::size_t insert = boxes.size();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const TopBox &b = boxes[i];
    if (b.type == four_cc("ftbl") || b.type == four_cc("page") || b.type == four_cc("pcol") ||
        b.type == four_cc("moov") || b.type == four_cc("moof"))
      throw Refusal{"the JPEG 2000 file points at places in itself (fragments or pages)"};
    if (b.type == ftyp) {
      const bytes brand = in.view(b.data, 4);
      if (b.end - b.data < 4 || brand.size() < 4)
        throw Refusal{"the JPEG 2000 file's type box is too short"};
      // A compound document (JPM) and a motion file (MJ2, with its sample
      // tables) point at places in themselves.
      if (!starts_with(brand, "jp2 ", 4) && !starts_with(brand, "jpx ", 4) &&
          !starts_with(brand, "jph ", 4))
        throw Refusal{"the JPEG 2000 file is of a kind that points at places in itself (brand " +
                      printable(brand) + ")"};
    }
    if (insert == boxes.size() && b.type == jp2c) insert = i;
    if (b.type != uuid || b.end - b.data < 16) continue;
    const bytes id = in.view(b.data, 16);
    if (id.size() < 16) throw Refusal{"the JPEG 2000 file cannot be read"};
    if (starts_with(id, xmp_uuid.data(), 16)) kinds[i] = Kind::xmp;
    if (starts_with(id, iptc_uuid.data(), 16)) kinds[i] = Kind::iptc;
  }
  if (insert == boxes.size() && !boxes.empty() && boxes.back().to_end) insert = boxes.size() - 1;

  const std::string xmp_box =
      box_header("uuid", 16 + parts.xmp.size()) + std::string(xmp_uuid) + std::string(parts.xmp);
  const std::string iptc_box = box_header("uuid", 16 + parts.iim_block.size()) +
                               std::string(iptc_uuid) + std::string(parts.iim_block);
  bool xmp_placed = false, iptc_placed = false;
  const bool has_xmp = std::find(kinds.begin(), kinds.end(), Kind::xmp) != kinds.end();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const TopBox &b = boxes[i];
    if (i == insert) {
      if (parts.iim && !iptc_placed &&
          std::find(kinds.begin(), kinds.end(), Kind::iptc) == kinds.end()) {
        out.put(iptc_box);
        iptc_placed = true;
      }
      if (!has_xmp) {
        out.put(xmp_box);
        xmp_placed = true;
      }
    }
    if (kinds[i] == Kind::xmp) {
      if (!xmp_placed) out.put(xmp_box);
      xmp_placed = true;
    } else if (kinds[i] == Kind::iptc && parts.iim) {
      if (!iptc_placed) out.put(iptc_box);
      iptc_placed = true;
    } else {
      out.copy(b.at, b.end - b.at);
    }
  }
  if (parts.iim && !iptc_placed) out.put(iptc_box);
  if (!xmp_placed) out.put(xmp_box);
}

}  // namespace pixmark::detail::rewrite::jp2
