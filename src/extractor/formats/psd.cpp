// Photoshop documents (PSD, and PSB with its larger limits): the image
// resource section after the 26-byte header and the colour mode data.  IIM
// in resource 0x0404, XMP in 0x0424, EXIF (a TIFF structure) in 0x0422.
#include "formats/cursor.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"

namespace pixmark::detail::psd {

void find(Reader &in, Found &found) {
  constexpr std::uint64_t header = 26;
  Cursor c(in, header, in.size());
  std::uint64_t colour_data = 0, resources = 0;
  if (!c.u32(colour_data) || !c.skip(colour_data) || !c.u32(resources)) return;
  // A section that claims more than the file holds gives what is there.
  const std::uint64_t end = c.pos() + std::min(resources, c.left());
  Slot *iim = found.want_iim ? &found.iim : nullptr;
  // The EXIF block is held to be walked once the resources are read.
  Slot exif(exif_limit);
  const ResourceExtras extras{iim ? &found.iim_block : nullptr, iim ? &found.digest : nullptr,
                              found.want_xmp ? &found.xmp : nullptr,
                              found.want_exif ? &exif : nullptr};
  // Without IIM wanted the 0x0404 data goes to a sink of no room.
  Sink none(nullptr, 0);
  ResourceStream stream(iim ? iim->sink : none, &extras);
  walk_resources(in, c.pos(), end, stream, max_units);
  // IIM in the EXIF of a PSD is no place that is read.
  if (exif.present && tiff::find_exif(exif.sink.view(), found, nullptr) && exif.sink.dropped())
    found.limits |= PIXMARK_LIMIT_EXIF;
}

}  // namespace pixmark::detail::psd
