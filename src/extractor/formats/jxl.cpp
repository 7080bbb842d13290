// JPEG XL: the boxes after the signature box.  XMP is in an "xml " box, EXIF
// in an "Exif" box (after a 4-byte offset to its TIFF header); either may be
// stored Brotli-compressed in a "brob" box whose first 4 bytes name it.  A
// bare codestream (FF 0A) has no boxes and nothing to read.
#include "formats/boxes.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"
#include "inflate.hpp"

namespace pixmark::detail::jxl {
namespace {

constexpr std::uint64_t signature_box = 12;

// The EXIF box's content: the offset of the TIFF header after these four
// bytes, then the EXIF data.
void exif(Reader &in, std::uint64_t pos, std::uint64_t end, Found &found) {
  Cursor c(in, pos, end);
  std::uint64_t offset = 0;
  if (!c.u32(offset) || !c.skip(offset)) return;
  tiff::find_exif(in, c.pos(), end, found, "JXL-Exif/IFD0/33723");
}

}  // namespace

void find(Reader &in, Found &found) {
  if (in.size() < signature_box || !starts_with(in.view(0, 4), "\0\0\0\x0C", 4)) return;
  bool xml_seen = !found.want_xmp, exif_seen = !found.want_iim && !found.want_exif;
  std::uint64_t pos = signature_box;
  Box box;
  for (std::uint64_t n = 0;
       n < max_boxes && !(xml_seen && exif_seen) && read_box(in, pos, in.size(), box); ++n) {
    pos = box.end;
    std::uint32_t type = box.type;
    std::uint64_t data = box.data;
    const bool compressed = type == four_cc("brob");
    if (compressed) {
      const bytes inner = in.view(data, 4);
      if (inner.size() < 4 || box.end - data < 4) continue;
      type = static_cast<std::uint32_t>(big_endian(inner.data(), 4));
      data += 4;
    }
    const bool is_xml = type == four_cc("xml ") && !xml_seen;
    const bool is_exif = type == four_cc("Exif") && !exif_seen;
    if (!is_xml && !is_exif) continue;
    // The first box of its kind counts, whether or not it can be read.
    (is_xml ? xml_seen : exif_seen) = true;
    if (!compressed) {
      if (is_exif) {
        exif(in, data, box.end, found);
      } else if (box.end - data <= xmp_limit && found.take_xmp()) {
        copy_bytes(in, data, box.end - data, found.xmp.sink);
      }
      continue;
    }
    std::vector<unsigned char> &out = is_xml ? found.text : found.scratch;
    if (found.inflate_brotli(in, data, box.end - data, out, is_xml ? xmp_limit : inflate_limit) !=
        InflateResult::ok)
      continue;
    if (is_xml) {
      found.take_xmp();
      found.xmp.sink.append(out);
    } else {
      Reader memory(out.data(), out.size());
      exif(memory, 0, out.size(), found);
    }
  }
}

}  // namespace pixmark::detail::jxl
