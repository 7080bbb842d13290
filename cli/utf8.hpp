// Decoding UTF-8 one sequence at a time, for text that may hold bytes that
// are not UTF-8 (file names).
#ifndef PICMETA_CLI_UTF8_HPP
#define PICMETA_CLI_UTF8_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace picmeta::cli {

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// empty) with its code point in `cp`, or 0 when none starts there: no
// overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence(std::string_view s, std::uint32_t &cp) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t extra;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() <= extra) return 0;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace picmeta::cli

#endif
