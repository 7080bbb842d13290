// TIFF structures: the TIFF, BigTIFF and JPEG XR containers, and the IFD0
// of the EXIF blocks that other containers carry (JPEG APP1, PNG eXIf and
// raw profiles, the JPEG 2000 Exif box, WebP EXIF, the HEIF Exif item, the
// JPEG XL Exif box).  Only IFD0 is ever read.
#ifndef PIXMARK_FORMATS_TIFF_HPP
#define PIXMARK_FORMATS_TIFF_HPP

#include <cstdint>

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail::tiff {

// Where an entry's value lies in the reader: `size` bytes at `offset`.
struct Value {
  bool found = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The entries of IFD0 that hold metadata; of two with the same tag the
// first counts.
struct Ifd0 {
  Value iptc;       // 33723 IPTC-NAA
  Value photoshop;  // 34377 Photoshop image resources
  Value xmp;        // 700 XMP
};

// Reads IFD0 of the TIFF structure whose header is at `base` and whose
// data ends at `end` (offsets in it count from `base`).  False when there
// is no TIFF header at `base`.  Entries whose value runs past `end`, or of
// a type TIFF does not define, are skipped.
bool read_ifd0(Reader &in, std::uint64_t base, std::uint64_t end, Ifd0 &ifd0);

// The TIFF, BigTIFF and JPEG XR containers.
void find(Reader &in, Found &found);

// Tag 33723 of IFD0 as IIM: its first 64 KiB into `iim`, with byte-swapped
// words put right, and when `block` is given all its bytes as stored.
void read_iim(Reader &in, const Value &value, Sink &iim, Slot *block);

// The IIM of an EXIF block: tag 33723 of the IFD0 of the TIFF structure in
// [pos, end) of `in`, after an "Exif\0\0" header if there is one, goes to
// the place `location`.
void find_exif_iim(Reader &in, std::uint64_t pos, std::uint64_t end, Found &found,
                   const char *location);
// The same for an EXIF block held in memory.
void find_exif_iim(bytes exif, Found &found, const char *location);

}  // namespace pixmark::detail::tiff

#endif
