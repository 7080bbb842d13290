// Reading IIM records (IPTC application record 2) out of a byte buffer.
#ifndef PICMETA_SCANNER_HPP
#define PICMETA_SCANNER_HPP

#include <cstdint>
#include <string_view>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

// The value of a text of hexadecimal digits as a 32-bit pattern ("FFFFFFFF"
// is -1).  Longer than 8 characters gives 0; a character that is no hex
// digit counts 0, so "1G" is 16.
PICMETA_EXPORT std::int32_t HexToInt(std::string_view text);

}  // namespace picmeta

#endif
