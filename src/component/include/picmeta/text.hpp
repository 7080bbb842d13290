// IPTC texts are bytes; these turn them into characters for display.
#ifndef PICMETA_TEXT_HPP
#define PICMETA_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "picmeta/picmeta_export.h"

namespace picmeta {

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// empty) with its code point in `cp`, or 0 when none starts there: no
// overlong forms, no surrogates, nothing above U+10FFFF.
PICMETA_EXPORT std::size_t utf8_sequence(std::string_view s, std::uint32_t &cp);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
PICMETA_EXPORT bool is_utf8(std::string_view bytes);

// The text as UTF-8: bytes that are valid UTF-8 stay as they are; otherwise
// every byte is read as Windows-1252, with its five unassigned bytes (81, 8D,
// 8F, 90, 9D) taken as the control characters of the same number.  Control
// characters, 0 included, are kept.
PICMETA_EXPORT std::string to_utf8(std::string_view bytes);

}  // namespace picmeta

#endif
