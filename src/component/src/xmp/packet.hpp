// The text of a UTF-8 packet, for the reader that checks its UTF-8 itself.
// Not installed.
#ifndef PICMETA_XMP_PACKET_HPP
#define PICMETA_XMP_PACKET_HPP

#include <span>
#include <string_view>

namespace picmeta::detail {

// The text of a UTF-8 packet as packet_text gives it, its UTF-8 not
// checked.
std::string_view utf8_packet_text(std::span<const unsigned char> packet);

}  // namespace picmeta::detail

#endif
