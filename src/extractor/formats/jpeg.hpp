// JPEG: the marker segments from SOI up to the start of scan.
#ifndef PIXMARK_FORMATS_JPEG_HPP
#define PIXMARK_FORMATS_JPEG_HPP

#include <cstdint>
#include <vector>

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

// How a walk of the marker segments ended.
enum class WalkEnd {
  scan,         // at the SOS marker: the image data follows
  eoi,          // at an EOI marker before any SOS
  end_of_data,  // the data ended (or a segment ran past it) before SOS
  bad_length,   // a segment length below 2
  stopped,      // the caller stopped it
};

// What a segment is, for a writer (pixmark.h's PIXMARK_SEGMENT_* values).
inline constexpr unsigned char segment_other = 0;
inline constexpr unsigned char segment_app0 = 1;
inline constexpr unsigned char segment_exif = 2;
inline constexpr unsigned char segment_xmp = 3;
inline constexpr unsigned char segment_xmp_extended = 4;
inline constexpr unsigned char segment_photoshop = 5;
inline constexpr unsigned char segment_iim_other = 6;
inline constexpr unsigned char segment_mpf = 7;

struct Segment {
  std::uint64_t offset;  // of the marker's FF byte
  std::uint64_t size;    // marker, length and payload
  unsigned char marker;
  unsigned char kind;
};

// More segments than a writer takes in one file.
inline constexpr std::size_t max_segments = 4096;

// The marker segments before the image data, in file order (fill bytes
// and markers without a length lie between them), each told what it is:
// the first EXIF APP1, the first XMP APP1, extended XMP, APP13 with
// Photoshop resources, APP13 with IIM in another form, the MPF APP2, APP0.
// `end` gets the offset of the SOS (or EOI) marker's FF byte.  The walk
// stops after max_segments segments (then WalkEnd::stopped).
WalkEnd layout(Reader &in, std::vector<Segment> &segments, std::uint64_t &end);

}  // namespace pixmark::detail::jpeg

#endif
