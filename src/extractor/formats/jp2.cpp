// JPEG 2000 (JP2, JPX): top-level uuid boxes hold the IIM, the XMP and EXIF,
// each told apart by its UUID.  Canon's CR3 keeps its XMP in the same kind
// of box.
#include "formats/boxes.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"

namespace pixmark::detail::jp2 {

// Walks the top-level boxes of two containers for uuid boxes, whose first 16 payload bytes tell
// the kind of metadata. The JPEG 2000 walk goes on until each wanted kind has been seen, while the
// CR3 walk ends at its first XMP box. Both count the first box of a kind only and leave out XMP
// larger than xmp_limit.
constexpr unsigned char xmp_uuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                        0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

namespace {

constexpr unsigned char iptc_uuid[16] = {0x33, 0xC7, 0xA4, 0xD2, 0xB8, 0x1D, 0x47, 0x23,
                                         0xA0, 0xBA, 0xF1, 0xA3, 0xE0, 0x97, 0xAD, 0x38};
// Written by the EXIF writers as these 16 ASCII characters.
constexpr char exif_uuid[] = "JpgTiffExif->JP2";

}  // namespace

void find(Reader &in, Found &found) {
  // Unwanted kinds start as seen, so they are neither matched nor keep the walk going. EXIF is
  // searched when either IIM or EXIF is wanted.
  bool iptc_seen = !found.want_iim, xmp_seen = !found.want_xmp,
       exif_seen = !found.want_iim && !found.want_exif;
  std::uint64_t pos = 0;
  Box box;
  for (std::uint64_t n = 0;
       n < max_boxes && !(iptc_seen && xmp_seen && exif_seen) && read_box(in, pos, in.size(), box);
       ++n) {
    // Set before any continue; read_box() puts the end at least 8 bytes on, so the walk always
    // advances.
    pos = box.end;
    if (box.type != four_cc("uuid") || box.end - box.data < 16) continue;
    const bytes uuid = in.view(box.data, 16);
    if (uuid.size() < 16) break;
    // A box at 1000 with a 32-bit size of 124 has its payload at 1008, so data is 1024 and size is
    // 100.
    const std::uint64_t data = box.data + 16, size = box.end - data;
    if (!iptc_seen && starts_with(uuid, iptc_uuid, 16)) {
      iptc_seen = true;
      found.iim_block.present = true;
      copy_bytes(in, data, std::min<std::uint64_t>(size, iim_limit), found.iim.sink);
      copy_bytes(in, data, size, found.iim_block.sink);
    } else if (!xmp_seen && starts_with(uuid, xmp_uuid, 16)) {
      // Set before the size check: an oversized first XMP box is not replaced by a later one.
      xmp_seen = true;
      if (size <= xmp_limit && found.take_xmp()) copy_bytes(in, data, size, found.xmp.sink);
    } else if (!exif_seen && starts_with(uuid, exif_uuid, 16)) {
      exif_seen = true;
      tiff::find_exif(in, data, box.end, found, "JP2-Exif/IFD0/33723");
    }
  }
}

}  // namespace pixmark::detail::jp2

namespace pixmark::detail::cr3 {

void find(Reader &in, Found &found) {
  if (!found.want_xmp) return;
  std::uint64_t pos = 0;
  Box box;
  for (std::uint64_t n = 0; n < max_boxes && read_box(in, pos, in.size(), box); ++n) {
    pos = box.end;
    if (box.type != four_cc("uuid") || box.end - box.data < 16) continue;
    const bytes uuid = in.view(box.data, 16);
    if (uuid.size() < 16) break;
    if (!starts_with(uuid, jp2::xmp_uuid, 16)) continue;
    const std::uint64_t data = box.data + 16, size = box.end - data;
    if (size <= xmp_limit && found.take_xmp()) copy_bytes(in, data, size, found.xmp.sink);
    // Returns even when the packet was too large to take.
    return;
  }
}

}  // namespace pixmark::detail::cr3
