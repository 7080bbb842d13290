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

// `text` made safe to print on a terminal, one line for one value: every
// control character written as \n, \r, \t, \xNN (C0 and DEL) or \uNNNN
// (C1), the invisible characters that reorder or hide text (bidirectional
// marks, embeddings, overrides and isolates: U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) as \uNNNN, and every byte that is not part
// of a valid UTF-8 sequence as \xNN.
PICMETA_EXPORT std::string escape_for_terminal(std::string_view text);

}  // namespace picmeta

#endif
