// JPEG: the marker segments from SOI up to the start of scan.
#ifndef PIXMARK_FORMATS_JPEG_HPP
#define PIXMARK_FORMATS_JPEG_HPP

#include "found.hpp"
#include "reader.hpp"
#include "resources.hpp"

namespace pixmark::detail::jpeg {

// True when `head` (the first bytes of the data) starts with SOI.
bool recognise(bytes head);

// Walks the marker segments after SOI and appends the IPTC bytes of the
// APP13 segments to `iptc`.  Stops at SOS or EOI: no byte after the SOS
// marker is ever looked at.
void collect(Reader &in, Sink &iptc);

// The same walk for everything a JPEG carries: the IIM of its APP13
// segments (with the IIM block and the stored digest of their resources),
// the IIM of its first EXIF segment, its first XMP packet and the chunks of
// its extended XMP.
void find(Reader &in, Found &found);

}  // namespace pixmark::detail::jpeg

#endif
