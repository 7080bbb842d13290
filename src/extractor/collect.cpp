#include "collect.hpp"

#include "formats/jpeg.hpp"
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
  if (in.error() != 0) return PIXMARK_READ_FAILED;
  *length = iptc.size();
  return iptc.size() > 0 ? PIXMARK_OK : PIXMARK_NO_IPTC;
}

}  // namespace pixmark::detail
