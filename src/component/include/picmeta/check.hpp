// What a file's IPTC metadata breaks of the standard, or where its forms
// (IIM, XMP, EXIF) are out of step: the findings of `picmeta --check`.
#ifndef PICMETA_CHECK_HPP
#define PICMETA_CHECK_HPP

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "picmeta/iptc_standard.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class MetadataReader;

// What a finding is about.
enum class CheckKind : unsigned char {
  differs,        // a property's IIM, XMP and EXIF values differ: values
  digest,         // the IPTC digest is stale, or missing where IIM is
  iim_length,     // an IIM value longer than its dataset allows
  iim_charset,    // IIM text not UTF-8, or not declared so (1:90)
  type,           // a value not of its property's type (number, integer,
                  // date-time, URI): in XMP, passed over by the reading
  no_x_default,   // a text in several languages without x-default
  unknown_field,  // a field that its structure does not define
};

struct CheckFinding {
  CheckKind kind;
  // The property, as the CSV columns name it ("description",
  // "locationsShown[1].city"), or the IIM dataset ("2:105").
  std::string property;
  std::string message;
  // For differs: each source's value ("iim", "xmp", "exif"), in that
  // order; a source without the property is left out.  For the others
  // the value in question, under "value", where there is one.
  std::vector<std::pair<std::string, std::string>> values;
};

// "differs", "digest", "iim_length", "iim_charset", "type", "no_x_default",
// "unknown_field".
PICMETA_EXPORT const char *check_kind_name(CheckKind kind);

// Why `text` is not a value of `p` (a number, a whole number, an XMP
// date-time, a URI with its scheme), or empty when it is.
PICMETA_EXPORT std::string value_problem(const iptc::Property &p, std::string_view text);

// The findings of the last read of `reader` (in the merged mode, with
// MetadataReader::set_checks on): appended to `out`, in the order of the
// kinds above.
PICMETA_EXPORT void check_reading(const MetadataReader &reader, std::vector<CheckFinding> &out);

}  // namespace picmeta

#endif
