// TIFF structures: the TIFF, BigTIFF and JPEG XR containers, and the EXIF
// blocks that other containers carry (JPEG APP1, PNG eXIf and raw profiles,
// the PSD resource 0x0422, the JPEG 2000 Exif box, WebP EXIF, the HEIF Exif
// item, the JPEG XL Exif box).  IFD0 is read for IIM and XMP; for EXIF,
// IFD0 and the Exif IFD that it points to, and no other IFD.
#ifndef PIXMARK_FORMATS_TIFF_HPP
#define PIXMARK_FORMATS_TIFF_HPP

#include <cstdint>

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail::tiff {

// Where an entry's value lies in the reader: `size` bytes at `offset`.
struct Value {
  bool found = false;
  std::uint16_t type = 0;  // the entry's TIFF type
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

// The entries of IFD0 that EXIF takes, and what the IFDs it points to are
// read with.
struct ExifIfd0 {
  Value description;  // 270 ImageDescription
  Value copyright;    // 33432 Copyright
  Value exif_ifd;     // 34665 the offset of the Exif IFD
  // The structure's byte order and offset size.
  bool big_endian = false;
  bool big = false;
  // IFD0 stated more entries than are walked (max_units).
  bool cut = false;
};

// Reads IFD0 of the TIFF structure whose header is at `base` and whose
// data ends at `end` (offsets in it count from `base`).  False when there
// is no TIFF header at `base`.  Entries whose value runs past `end`, or of
// a type TIFF does not define, are skipped.
bool read_ifd0(Reader &in, std::uint64_t base, std::uint64_t end, Ifd0 &ifd0);
// The same, with the entries of EXIF.
bool read_ifd0(Reader &in, std::uint64_t base, std::uint64_t end, Ifd0 &ifd0, ExifIfd0 &exif);

// The TIFF, BigTIFF and JPEG XR containers.
void find(Reader &in, Found &found);

// Tag 33723 of IFD0 as IIM: its first 64 KiB into `iim`, with byte-swapped
// words put right, and when `block` is given all its bytes as stored.
void read_iim(Reader &in, const Value &value, Sink &iim, Slot *block);

// An EXIF block: the TIFF structure in [pos, end) of `in`, after an
// "Exif\0\0" header if there is one.  The IIM of its IFD0's tag 33723 goes
// to the place `location` (none when null); when it is an EXIF place
// (`exif_place`), the first one of the file, and EXIF is wanted, its tags
// go to found.exif.  Returns true when its EXIF tags were taken (whatever
// they held).
bool find_exif(Reader &in, std::uint64_t pos, std::uint64_t end, Found &found, const char *location,
               bool exif_place = true);
// The same for an EXIF block held in memory.
bool find_exif(bytes exif, Found &found, const char *location, bool exif_place = true);

}  // namespace pixmark::detail::tiff

#endif
