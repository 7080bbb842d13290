// The EXIF values of the IPTC properties that EXIF carries: ImageDescription
// and Copyright of IFD0, ImageUniqueID and the original date and time of the
// Exif IFD, from a find made with PIXMARK_WANT_EXIF, decoded as texts.
// Exported for the tests and fuzz targets only; not installed.
#ifndef PICMETA_EXIF_VALUES_HPP
#define PICMETA_EXIF_VALUES_HPP

#include <string>
#include <string_view>

#include "picmeta/picmeta_export.h"
#include "pixmark/pixmark.h"

namespace picmeta::detail {

// Each is UTF-8, empty where the file has no value.
struct ExifValues {
  std::string description;      // IFD0 ImageDescription (270)
  std::string copyright;        // IFD0 Copyright (33432)
  std::string image_unique_id;  // Exif IFD ImageUniqueID (42016)
  // DateTimeOriginal (36867) as YYYY-MM-DDThh:mm:ss, with "." and the
  // digits of SubSecTimeOriginal (37521) and the zone of
  // OffsetTimeOriginal (36881) where they are valid.
  std::string date_created;
};

// An EXIF text: its bytes up to the first 0, trailing spaces dropped, UTF-8
// when they are valid UTF-8, else Windows-1252 converted; spaces only (or
// nothing) give an empty text.
PICMETA_EXPORT std::string exif_text(std::string_view stored);

// The date and time of DateTimeOriginal, SubSecTimeOriginal and
// OffsetTimeOriginal as stored: "YYYY:MM:DD hh:mm:ss" (up to a 0, trailing
// spaces dropped), each part in its range (a real day of its month) gives
// "YYYY-MM-DDThh:mm:ss"; anything else an empty text.  Then "." and the
// sub-second digits (leading and trailing spaces dropped, digits only) and
// the zone "+hh:mm" or "-hh:mm" (hours 00-23, minutes 00-59), each where it
// has that form.
PICMETA_EXPORT std::string exif_date_created(std::string_view date_time, std::string_view sub_sec,
                                             std::string_view offset);

// The values of the last find of `found` (made with PIXMARK_WANT_EXIF; a
// null context or a find without it gives none).
PICMETA_EXPORT ExifValues read_exif_values(const pixmark_found *found);

}  // namespace picmeta::detail

#endif
