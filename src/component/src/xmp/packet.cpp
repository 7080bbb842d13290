// The text of an XMP packet: its encoding told from its first bytes,
// decoded to UTF-8 and cut where the packet ends.
#include "xmp/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "picmeta/text.hpp"
#include "utf8.hpp"
#include "xmp.hpp"

namespace picmeta {
namespace detail {
namespace {

// "<?xpacket end=": the trailer whose closing "?>" ends a packet.
constexpr std::string_view packet_end = "<?xpacket end=";

template <PacketEncoding E>
struct Units;
template <>
struct Units<PacketEncoding::utf16be> {
  static constexpr std::size_t width = 2;
  static std::uint32_t at(const unsigned char *p) { return std::uint32_t{p[0]} << 8 | p[1]; }
};
template <>
struct Units<PacketEncoding::utf16le> {
  static constexpr std::size_t width = 2;
  static std::uint32_t at(const unsigned char *p) { return std::uint32_t{p[1]} << 8 | p[0]; }
};
template <>
struct Units<PacketEncoding::utf32be> {
  static constexpr std::size_t width = 4;
  static std::uint32_t at(const unsigned char *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
};
template <>
struct Units<PacketEncoding::utf32le> {
  static constexpr std::size_t width = 4;
  static std::uint32_t at(const unsigned char *p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }
};

// Writes `cp` (a Unicode scalar value from 0x80) in UTF-8 at `w`; returns
// the end of what it wrote.
char *put_utf8(char *w, std::uint32_t cp) {
  auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
  if (cp < 0x800) {
    w[0] = byte(0xC0 | cp >> 6);
    w[1] = byte(0x80 | (cp & 0x3F));
    return w + 2;
  }
  if (cp < 0x10000) {
    w[0] = byte(0xE0 | cp >> 12);
    w[1] = byte(0x80 | (cp >> 6 & 0x3F));
    w[2] = byte(0x80 | (cp & 0x3F));
    return w + 3;
  }
  w[0] = byte(0xF0 | cp >> 18);
  w[1] = byte(0x80 | (cp >> 12 & 0x3F));
  w[2] = byte(0x80 | (cp >> 6 & 0x3F));
  w[3] = byte(0x80 | (cp & 0x3F));
  return w + 4;
}

// UTF-16 and UTF-32 packets, decoded here rather than by QStringDecoder:
// Qt's UTF-16 decoder passes unpaired surrogates through without reporting
// an error, and such a packet must be refused.
template <PacketEncoding E>
bool decode_units(std::span<const unsigned char> packet, std::string &out) {
  using U = Units<E>;
  const unsigned char *const p = packet.data();
  const std::size_t count = packet.size() / U::width;
  auto unit = [&](std::size_t i) { return U::at(p + i * U::width); };

  // The cut, unit by unit: a zero unit, or the "?>" after the first
  // "<?xpacket end=".
  std::size_t end = count;
  bool cut = false;
  bool in_trailer = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t u = unit(i);
    if (u == 0) {
      end = i, cut = true;
      break;
    }
    if (in_trailer) {
      if (u == '?' && i + 1 < count && unit(i + 1) == '>') {
        end = i + 2, cut = true;
        break;
      }
    } else if (u == '<' && count - i >= packet_end.size()) {
      std::size_t k = 1;
      while (k < packet_end.size() && unit(i + k) == static_cast<unsigned char>(packet_end[k])) ++k;
      if (k == packet_end.size()) {
        in_trailer = true;
        i += k - 1;
      }
    }
  }
  // A code unit cut short by the end of the data does not decode.
  if (!cut && packet.size() % U::width != 0) return false;

  // Written through a pointer into room for the longest encoding (three
  // bytes a UTF-16 unit, four a UTF-32 one), then cut to what was written.
  out.resize(end * (U::width == 2 ? 3 : 4));
  char *w = out.data();
  for (std::size_t i = 0; i < end; ++i) {
    std::uint32_t cp = unit(i);
    if (cp < 0x80) {
      *w++ = static_cast<char>(cp);
      continue;
    }
    if constexpr (U::width == 2) {
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 == end) return false;
        const std::uint32_t low = unit(++i);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      }
    } else {
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    if (i == 0 && cp == 0xFEFF) continue;
    w = put_utf8(w, cp);
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// The first "<?xpacket end=" of `s`, or npos: found by its '?' (few are
// in a packet).
std::size_t find_packet_end(std::string_view s) {
  for (std::size_t q = s.find('?', 1); q != std::string_view::npos; q = s.find('?', q + 1))
    if (s[q - 1] == '<' && s.substr(q - 1).starts_with(packet_end)) return q - 1;
  return std::string_view::npos;
}
}  // namespace

std::string_view utf8_packet_text(std::span<const unsigned char> packet) {
  std::string_view s(reinterpret_cast<const char *>(packet.data()), packet.size());
  s = s.substr(0, s.find('\0'));
  if (const std::size_t at = find_packet_end(s); at != std::string_view::npos) {
    const std::size_t close = s.find("?>", at + packet_end.size());
    if (close != std::string_view::npos) s = s.substr(0, close + 2);
  }
  // A byte order mark is valid UTF-8: left out before the text is checked
  // or not.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

PacketEncoding packet_encoding(std::span<const unsigned char> packet) {
  auto starts = [&](std::initializer_list<unsigned char> bytes) {
    return packet.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), packet.begin());
  };
  if (starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0x00, 0x00, 0x00, '<'}))
    return PacketEncoding::utf32be;
  if (starts({0xFF, 0xFE, 0x00, 0x00}) || starts({'<', 0x00, 0x00, 0x00}))
    return PacketEncoding::utf32le;
  if (starts({0xFE, 0xFF}) || starts({0x00, '<'})) return PacketEncoding::utf16be;
  if (starts({0xFF, 0xFE}) || starts({'<', 0x00})) return PacketEncoding::utf16le;
  return PacketEncoding::utf8;
}

bool packet_text(std::span<const unsigned char> packet, std::string &out, std::string_view &text) {
  switch (packet_encoding(packet)) {
    case PacketEncoding::utf16be:
      if (!decode_units<PacketEncoding::utf16be>(packet, out)) return false;
      text = out;
      return true;
    case PacketEncoding::utf16le:
      if (!decode_units<PacketEncoding::utf16le>(packet, out)) return false;
      text = out;
      return true;
    case PacketEncoding::utf32be:
      if (!decode_units<PacketEncoding::utf32be>(packet, out)) return false;
      text = out;
      return true;
    case PacketEncoding::utf32le:
      if (!decode_units<PacketEncoding::utf32le>(packet, out)) return false;
      text = out;
      return true;
    case PacketEncoding::utf8: break;
  }
  text = utf8_packet_text(packet);
  return is_utf8(text);
}

}  // namespace detail

}  // namespace picmeta
