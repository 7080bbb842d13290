// WebP: RIFF chunks from offset 12, each padded to an even size.  EXIF in
// the "EXIF" chunk (a TIFF structure), XMP in the "XMP " chunk.
#include "formats/cursor.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"

namespace pixmark::detail::webp {

void find(Reader &in, Found &found) {
  bool exif_seen = !found.want_iim && !found.want_exif, xmp_seen = !found.want_xmp;
  std::uint64_t pos = 12;
  for (std::uint64_t n = 0; n < max_boxes && !(exif_seen && xmp_seen); ++n) {
    const bytes h = in.view(pos, 8);
    if (h.size() < 8) break;
    const std::uint64_t size = little_endian(h.data() + 4, 4);
    const std::uint64_t data = pos + 8;
    if (size > in.size() - data) break;
    const std::uint64_t end = data + size;
    if (!exif_seen && starts_with(h, "EXIF", 4)) {
      exif_seen = true;
      tiff::find_exif(in, data, end, found, "WebP-EXIF/IFD0/33723");
    } else if (!xmp_seen && starts_with(h, "XMP ", 4)) {
      xmp_seen = true;
      if (size <= xmp_limit && found.take_xmp()) copy_bytes(in, data, size, found.xmp.sink);
    }
    pos = end + (size & 1);
  }
}

}  // namespace pixmark::detail::webp
