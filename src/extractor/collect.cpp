/*
 * Both functions probe the leading bytes, let the format's code fill a result object, and consult
 * `in.error()` after each stage, because that is where a failed read shows up.
 */
#include "collect.hpp"

#include "formats/formats.hpp"
#include "formats/jpeg.hpp"
#include "formats/tiff.hpp"
#include "pixmark/pixmark.h"
#include "resources.hpp"

namespace pixmark::detail {

std::int32_t collect_iptc(Reader &in, unsigned char *out, std::size_t capacity,
                          std::size_t *length) {
  *length = 0;
  const bytes head = in.view(0, 2);
  if (in.error() != 0) return PIXMARK_READ_FAILED;
  if (!jpeg::recognise(head)) return PIXMARK_NOT_JPEG;
  Sink iptc(out, capacity);
  jpeg::collect(in, iptc);
  // Checked before `*length` is set, so a read that fails midway leaves the length at 0.
  if (in.error() != 0) return PIXMARK_READ_FAILED;
  *length = iptc.size();
  return iptc.size() > 0 ? PIXMARK_OK : PIXMARK_NO_IPTC;
}

std::int32_t find_all(Reader &in, Found &found) {
  found.reset();
  const bytes head = in.view(0, 16);
  if (in.error() != 0) return PIXMARK_READ_FAILED;
  found.container = recognise(head);
  // Tried only when the 16-byte head matched nothing; it takes the reader itself, not `head`.
  if (found.container == Container::other && xmp_file::recognise(in))
    found.container = Container::xmp;
  switch (found.container) {
    case Container::jpeg: jpeg::find(in, found); break;
    case Container::tiff:
    case Container::bigtiff:
    case Container::jxr: tiff::find(in, found); break;
    case Container::psd: psd::find(in, found); break;
    case Container::png: png::find(in, found); break;
    case Container::webp: webp::find(in, found); break;
    case Container::avif:
    case Container::heif: isobmff::find(in, found); break;
    case Container::jxl: jxl::find(in, found); break;
    case Container::jp2: jp2::find(in, found); break;
    case Container::gif: gif::find(in, found); break;
    case Container::cr3: cr3::find(in, found); break;
    case Container::xmp: xmp_file::find(in, found); break;
    // An unknown container is no error: it still reaches `finish()` and PIXMARK_OK.
    case Container::other: break;
  }
  // Also catches a read that failed in `xmp_file::recognise`; the reset drops whatever was found
  // before the failure.
  if (in.error() != 0) {
    found.reset();
    return PIXMARK_READ_FAILED;
  }
  found.finish();
  return PIXMARK_OK;
}

}  // namespace pixmark::detail
