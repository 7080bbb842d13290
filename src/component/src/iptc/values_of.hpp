// Conversions of texts into the standard's values, shared by the readers
// of each source.  Not installed.
#ifndef PICMETA_IPTC_VALUES_OF_HPP
#define PICMETA_IPTC_VALUES_OF_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "picmeta/iptc_standard.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta::iptc {

// A number as the standard's XMP writes it: a C-locale decimal number (the
// whole text, white space around it allowed) or a rational "n/d" (d not 0);
// for gpsLatitude/gpsLongitude also "DDD,MM,SSk" or "DDD,MM.mmk" (k one of
// N S E W) as signed decimal degrees.
PICMETA_EXPORT std::optional<double> number_of(std::string_view text, bool coordinate);
// An optional sign and digits (white space around allowed).
PICMETA_EXPORT std::optional<std::int64_t> integer_of(std::string_view text);
// An XMP date: YYYY, YYYY-MM, YYYY-MM-DD, then optionally Thh:mm, :ss,
// .s..., and a zone (Z or +hh:mm / -hh:mm), every part in its range.
PICMETA_EXPORT bool is_xmp_date(std::string_view text);

// The property of each place in xmp_names that is a top-level property's
// XMP name, or -1.
inline constexpr std::array<std::int8_t, xmp_names.size()> top_of_key = [] {
  std::array<std::int8_t, xmp_names.size()> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (properties[i].xmp_key >= 0)
      t[static_cast<std::size_t>(properties[i].xmp_key)] = static_cast<std::int8_t>(i);
  return t;
}();

// The place of a property in `properties`, by its id, or -1.
constexpr int property_index(std::string_view id) {
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (properties[i].id == id) return static_cast<int>(i);
  return -1;
}

}  // namespace picmeta::iptc

#endif
