#include "xmp.hpp"

#include <libxml/tree.h>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <QByteArrayView>
#include <QCryptographicHash>

#include "iim_scan.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/text.hpp"
#include "utf8.hpp"
#include "xmp/model.hpp"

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

// The text of a UTF-8 packet as packet_text gives it, its UTF-8 not
// checked.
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

}  // namespace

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

namespace {

constexpr std::string_view ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view ns_xmlns = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view ns_xmp_note = "http://ns.adobe.com/xmp/note/";

// The outermost element is level 1; a deeper one refuses the packet.
constexpr std::size_t max_depth = 100;

// Packets above this size (few are) leave no buffers behind in a reader.
constexpr std::size_t large_packet = std::size_t{1} << 20;

// What a packet may make the reader hold at once: its copy that the parser
// works in, the parser's tree of it, the names and bindings the checks
// keep.  A packet whose markup could need more is refused before it is
// parsed.  The tree's nodes have a fixed size, so the bound is counted
// from the markup: at most two nodes (an element and the text before its
// tag) per '<', one attribute and its checks per '=' (the parser's 40
// bytes, then as a namespace binding its entry, its place in the table of
// prefixes and its name, or as an attribute its name and value as written
// and resolved).
constexpr std::size_t parser_memory_limit = std::size_t{28} << 20;
constexpr std::size_t node_cost = 2 * 64;
constexpr std::size_t attribute_cost = 40 + 160;

// How the parser is asked to read: its tree in the packet's own bytes; line
// ends normalised in text and attribute values, white space in attribute
// values turned into spaces; every text kept, white space alone too (a
// property of a space is a space); comments, processing instructions, the
// XML declaration and the DOCTYPE kept as nodes so that they can be
// checked.  References are left as written (checked and replaced below),
// and the document is read as a fragment so that text outside the root
// element reaches the tree to be refused.
constexpr unsigned parse_options = pugi::parse_cdata | pugi::parse_wconv_attribute |
                                   pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_comments |
                                   pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_fragment;
// The same, but white space alone kept only as the one child of an element:
// the white space between elements (most of a packet's nodes) is left out.
// What an element holds beside child elements is never a value, so this
// reads the same as parse_options unless an element holds white space
// beside a comment, a processing instruction or CDATA: a packet with any
// of those inside its root element is read again with parse_options.
constexpr unsigned parse_options_lean =
    (parse_options & ~pugi::parse_ws_pcdata) | pugi::parse_ws_pcdata_single;

// What the markup of a packet holds, from one pass over its bytes.
struct Markup {
  bool characters_ok = true;  // no control character, no U+FFFE or U+FFFF
  std::size_t tags = 0;       // '<' (counted only past counted_markup bytes)
  std::size_t equals = 0;     // '=' (the same)
  bool references = false;    // an '&'
  bool brackets = false;      // a ']'
  // The bytes from the first from 0x80 to the last (at most fifteen more on
  // either side, all ASCII); empty for ASCII text.
  std::size_t high_from = 0;
  std::size_t high_to = 0;
};

bool is_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether `s` holds a control character that XML does not allow: the C0
// controls but tab, line feed and carriage return.
bool has_control(std::string_view s) {
  std::size_t done = 0;
#ifdef __SSE2__
  const __m128i control_max = _mm_set1_epi8(0x1F), four = _mm_set1_epi8(4),
                cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  __m128i invalid = _mm_setzero_si128();
  for (; s.size() - done >= 16; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
    // Below 0x20 as unsigned bytes (the minimum of byte and 0x1F is the
    // byte), but not tab, line feed or carriage return: tab (9) and
    // carriage return (13) are the bytes that are 13 with bit 2 set.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i space =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, four), cr), _mm_cmpeq_epi8(v, lf));
    invalid = _mm_or_si128(invalid, _mm_andnot_si128(space, low));
  }
  if (_mm_movemask_epi8(invalid) != 0) return true;
#endif
  return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(done), s.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// Texts up to this size cannot make the parser need parser_memory_limit
// (each byte is at most one '=' or '<'), so their markup is not counted.
constexpr std::size_t counted_markup = parser_memory_limit / (1 + attribute_cost + node_cost);

// The '<' and '=' of `s`, sixteen bytes at a time where SSE2 is there.
void count_markup(std::string_view s, Markup &m) {
  std::size_t done = 0;
#ifdef __SSE2__
  const __m128i lt = _mm_set1_epi8('<'), eq = _mm_set1_epi8('='), zero = _mm_setzero_si128();
  while (s.size() - done >= 16) {
    // The counts are kept per byte lane (each match subtracts -1) and
    // summed after at most 255 blocks, before a lane can overflow.
    __m128i tags = zero, equals = zero;
    const std::size_t blocks = std::min<std::size_t>((s.size() - done) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, done += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
      tags = _mm_sub_epi8(tags, _mm_cmpeq_epi8(v, lt));
      equals = _mm_sub_epi8(equals, _mm_cmpeq_epi8(v, eq));
    }
    const __m128i t = _mm_sad_epu8(tags, zero), e = _mm_sad_epu8(equals, zero);
    m.tags += static_cast<std::size_t>(_mm_cvtsi128_si32(t) + _mm_extract_epi16(t, 4));
    m.equals += static_cast<std::size_t>(_mm_cvtsi128_si32(e) + _mm_extract_epi16(e, 4));
  }
#endif
  for (; done < s.size(); ++done) {
    m.tags += s[done] == '<';
    m.equals += s[done] == '=';
  }
}

// The bytes that XML does not allow as characters (zero bytes never reach
// here: the packet text ends before the first), U+FFFE and U+FFFF (which
// start with 0xEF) and what the checks need to know; the markup counted
// only where it could pass the memory bound.  Sixteen bytes at a time with
// SSE2 (always there on x86-64): a byte below 0x20 but line feed is only
// noted there and looked at again (tabs and carriage returns are rare);
// '&' and ']' are looked for by memchr.  With `out`, the bytes are copied
// there as they are looked at.
Markup scan_markup(std::string_view s, char *out) {
  Markup m;
  std::size_t done = 0;  // the bytes looked at sixteen at a time
  bool low = false;      // a byte below 0x20 but line feed
  std::size_t high_from = std::string_view::npos, high_to = 0;
#ifdef __SSE2__
  const __m128i control_max = _mm_set1_epi8(0x1F), lf = _mm_set1_epi8('\n');
  __m128i lows = _mm_setzero_si128();
  for (; s.size() - done >= 16; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), v);
    // Below 0x20 as unsigned bytes (the minimum of byte and 0x1F is the
    // byte), line feeds aside.
    lows = _mm_or_si128(lows, _mm_andnot_si128(_mm_cmpeq_epi8(v, lf),
                                               _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v)));
    if (_mm_movemask_epi8(v) != 0) {
      if (high_from == std::string_view::npos) high_from = done;
      high_to = done + 16;
    }
  }
  low = _mm_movemask_epi8(lows) != 0;
#endif
  if (out && done < s.size()) std::memcpy(out + done, s.data() + done, s.size() - done);
  for (std::size_t i = done; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (high_from == std::string_view::npos) high_from = i;
      high_to = i + 1;
    }
    low = low || (c < 0x20 && c != '\n');
  }
  m.references = s.find('&') != std::string_view::npos;
  m.brackets = s.find(']') != std::string_view::npos;
  if (low) m.characters_ok = !has_control(s);
  if (high_from != std::string_view::npos) {
    m.high_from = high_from;
    m.high_to = high_to;
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF (EF BF itself is rare).
    const std::string_view high = s.substr(high_from, high_to - high_from);
    for (std::size_t at = high.find("\xEF\xBF"); at != std::string_view::npos && m.characters_ok;
         at = high.find("\xEF\xBF", at + 2))
      if (at + 2 < high.size() && (static_cast<unsigned char>(high[at + 2]) & 0xFE) == 0xBE)
        m.characters_ok = false;
  }
  if (s.size() > counted_markup) count_markup(s, m);
  return m;
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The references in a text or an attribute value as written (the parser
// leaves them): each must be one of the five predefined entities or a
// character reference to an XML character; nothing else is defined, there
// being no DOCTYPE.  With `out`, the value with them replaced is appended
// to it.  False for any other reference.
bool replace_references(std::string_view raw, std::string *out) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t amp = raw.find('&', from);
    if (out) out->append(raw.substr(from, amp == std::string_view::npos ? amp : amp - from));
    if (amp == std::string_view::npos) return true;
    const std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return false;
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    from = semicolon + 1;
    if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t c = 0;
      for (const char d : digits) {
        unsigned v;
        if (d >= '0' && d <= '9')
          v = static_cast<unsigned>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
          v = static_cast<unsigned>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
          v = static_cast<unsigned>(d - 'A' + 10);
        else
          return false;
        c = c * (hex ? 16 : 10) + v;
        if (c > 0x10FFFF) return false;
      }
      if (!is_xml_char(c)) return false;
      if (out) detail::append_utf8(*out, c);
      continue;
    }
    char c;
    if (name == "amp")
      c = '&';
    else if (name == "lt")
      c = '<';
    else if (name == "gt")
      c = '>';
    else if (name == "quot")
      c = '"';
    else if (name == "apos")
      c = '\'';
    else
      return false;
    if (out) *out += c;
  }
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A name without a colon beyond ASCII, judged by libxml2's tables of XML
// name characters.
bool is_ncname_beyond_ascii(std::string_view s) {
  const std::string copy(s);
  return xmlValidateNCName(reinterpret_cast<const xmlChar *>(copy.c_str()), 0) == 0;
}

// A qualified name split at its colon; false when it is not one: a name
// without a colon, or two such names around one.  The parser has taken
// only name bytes (ASCII name characters and any byte from 0x80) and a
// name start first; names with characters beyond ASCII are judged whole.
bool split_qname(std::string_view q, std::string_view &prefix, std::string_view &local) {
  // Names are short: one pass for the colons and any byte from 0x80.
  std::size_t colon = std::string_view::npos;
  std::size_t colons = 0;
  unsigned high = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c == ':') colon = i, ++colons;
    high |= c;
  }
  if (colons > 1) return false;
  const bool ascii = high < 0x80;
  if (colon == std::string_view::npos) {
    prefix = {};
    local = q;
  } else {
    prefix = q.substr(0, colon);
    local = q.substr(colon + 1);
    if (prefix.empty() || !is_name_start(prefix[0])) return false;
  }
  if (local.empty() || !is_name_start(local[0])) return false;
  return ascii ||
         ((prefix.empty() || is_ncname_beyond_ascii(prefix)) && is_ncname_beyond_ascii(local));
}

// A name without a colon, as namespaces require of a prefix and of a local
// name.
bool is_ncname(std::string_view s) {
  std::string_view prefix, local;
  return split_qname(s, prefix, local) && prefix.empty();
}

// The items of the list and text properties kept from a file's packets
// count against scan_list_limit as IIM list entries do: each its bytes and
// this much for the item itself, so that empty items count too (IIM
// entries have a 5-byte header each, and 64 KiB of IIM hold few of them).
constexpr std::size_t item_overhead = 32;

// The slots of the properties kept: one per field, in the field table's
// order, then xmpNote:HasExtendedXMP.
constexpr std::size_t guid_slot = field_count;
constexpr std::size_t slot_count = field_count + 1;

// The namespaces that the mapping looks for, and any other (or none).
enum Known : std::uint8_t {
  known_other,
  known_rdf,
  known_xml,
  known_dc,
  known_photoshop,
  known_note,
  known_count
};
constexpr std::array<std::string_view, known_count> known_uris = {
    std::string_view{}, ns_rdf, ns_xml, xmp_dc, xmp_photoshop, ns_xmp_note};

Known known_of(std::string_view uri) {
  for (std::size_t k = 1; k < known_count; ++k)
    if (uri == known_uris[k]) return static_cast<Known>(k);
  return known_other;
}

// What a resolved name is to the mapping: the RDF and XML names it looks
// for, or any other name.
enum class Term : std::uint8_t {
  other,
  rdf_other,
  rdf_RDF,
  rdf_Description,
  rdf_li,
  rdf_Bag,
  rdf_Seq,
  rdf_Alt,
  rdf_resource,
  rdf_parseType,
  xml_lang,
  xml_other,
};

struct Name {
  std::string_view ns;
  std::string_view local;
  Term term = Term::other;
  int slot = -1;  // the slot of a kept property, else -1
};

// An attribute's name: local, as written, and its namespace; `key` is a
// hash of the local name, so that most pairs differ by it alone.
struct AttributeName {
  std::string_view local;
  std::string_view qname;
  std::string_view ns;
  std::uint32_t key;
};

// An attribute of an element, its name resolved and its value with its
// references replaced.
struct Attribute {
  Name name;
  std::string_view value;
};

// The slot of a property name, or -1 for a property that is not kept.
int slot_of(const Name &n) {
  if (n.ns == xmp_dc || n.ns == xmp_photoshop) {
    for (const FieldInfo &f : field_table)
      if (f.xmp_name == n.local && f.xmp_namespace == n.ns) return static_cast<int>(f.field);
    return -1;
  }
  if (n.ns == ns_xmp_note && n.local == "HasExtendedXMP") return static_cast<int>(guid_slot);
  return -1;
}

Term term_of(std::string_view ns, std::string_view local) {
  if (ns == ns_rdf) {
    if (local == "RDF") return Term::rdf_RDF;
    if (local == "Description") return Term::rdf_Description;
    if (local == "li") return Term::rdf_li;
    if (local == "Bag") return Term::rdf_Bag;
    if (local == "Seq") return Term::rdf_Seq;
    if (local == "Alt") return Term::rdf_Alt;
    if (local == "resource") return Term::rdf_resource;
    if (local == "parseType") return Term::rdf_parseType;
    return Term::rdf_other;
  }
  if (ns == ns_xml) return local == "lang" ? Term::xml_lang : Term::xml_other;
  return Term::other;
}

bool in_rdf(Term t) { return t >= Term::rdf_other && t <= Term::rdf_parseType; }
bool in_xml(Term t) { return t == Term::xml_lang || t == Term::xml_other; }

xmp::Rdf rdf_of(Term t) {
  switch (t) {
    case Term::other: return xmp::Rdf::none;
    case Term::rdf_other: return xmp::Rdf::other;
    case Term::rdf_RDF: return xmp::Rdf::RDF;
    case Term::rdf_Description: return xmp::Rdf::Description;
    case Term::rdf_li: return xmp::Rdf::li;
    case Term::rdf_Bag: return xmp::Rdf::Bag;
    case Term::rdf_Seq: return xmp::Rdf::Seq;
    case Term::rdf_Alt: return xmp::Rdf::Alt;
    case Term::rdf_resource: return xmp::Rdf::resource;
    case Term::rdf_parseType: return xmp::Rdf::parseType;
    case Term::xml_lang: return xmp::Rdf::xml_lang;
    case Term::xml_other: return xmp::Rdf::xml_other;
  }
  return xmp::Rdf::none;
}

// A short text (a name) by its length and its first and last bytes: eight
// and eight (overlapping) from eight bytes on, four and four from four, else
// all of them.  Texts up to sixteen bytes long are equal when their words
// are; longer ones also need their middles compared.
struct NameWords {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  NameWords(const char *p, std::size_t n) {
    if (n >= 8) {
      std::memcpy(&first, p, 8);
      std::memcpy(&last, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      first = a;
      last = b;
    } else {
      for (std::size_t i = 0; i < n; ++i) first = first << 8 | static_cast<unsigned char>(p[i]);
    }
  }
  bool operator==(const NameWords &) const = default;
  // A hash of them and the length (their sum, each rotated, mixed by the
  // finaliser of MurmurHash3, so that every bit counts in the low bits).
  std::uint32_t hash(std::size_t n) const {
    std::uint64_t h = first + ((last ^ n) << 31 | (last ^ n) >> 33) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
  }
};

std::uint32_t name_hash(const char *p, std::size_t n) { return NameWords(p, n).hash(n); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// YYYY-MM-DD, a real date in years 1 to 9999, then the end or a 'T'.
std::optional<TDate> xmp_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text.size() > 10 && text[10] != 'T') return std::nullopt;
  std::string digits;
  digits.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
  return detail::iim_date(digits);
}

}  // namespace

struct XmpReader::Impl {
  enum class Role : std::uint8_t { outside, rdf, description, property, array, li, inside };
  enum class ArrayKind : std::uint8_t { none, bag, seq, alt };

  // A kept property's last occurrence: its text (a simple value, a URI, or
  // an array by the text rule) and, for the two list fields, its items.
  struct Slot {
    bool occurred = false;
    std::string text;
    std::vector<std::string> list;

    void clear() {
      occurred = false;
      if (text.capacity() > large_packet) std::string().swap(text);
      text.clear();
      if (list.capacity() > 1024) std::vector<std::string>().swap(list);
      list.clear();
    }
  };
  using Slots = std::array<Slot, slot_count>;

  // A namespace binding in scope: the prefix (empty for the default
  // namespace), its URI, and the binding of the same prefix it hides.
  struct Binding {
    std::string_view prefix;
    std::string_view uri;
    std::size_t hidden;
    std::uint32_t prefix_hash;  // name_hash of the prefix
    Known known;
  };
  static constexpr std::size_t no_binding = SIZE_MAX;

  // What the file's packets made the items of kept properties hold, against
  // scan_list_limit; `too_large` once they passed it (the packet being
  // parsed is then refused).
  std::size_t list_bytes = 0;
  bool too_large = false;
  bool memory_refused = false;  // a packet of the file was refused for parser_memory_limit

  // The packet text decoded from UTF-16 or UTF-32, and the copy of a UTF-8
  // one: the parser's tree lies in it.
  std::string decoded;
  // The copy of the packet text that the parser works in (the text and
  // two line feeds), its room kept from packet to packet.
  std::unique_ptr<char[]> buffer;
  std::size_t buffer_room = 0;
  pugi::xml_document document;
  Markup markup;
  bool declaration_first = false;  // the packet starts with "<?xml"

  // The namespace bindings in scope (outermost first), the latest of each
  // prefix, and for each open element where its bindings start.  The
  // latest of each prefix (and what each binding hides) is kept only once
  // a packet has had more than few_bindings in scope at once; fewer are
  // looked through.
  static constexpr std::size_t few_bindings = 16;
  std::vector<Binding> bindings;
  std::unordered_map<std::string_view, std::size_t> latest;
  bool latest_kept = false;
  std::vector<std::size_t> scopes;
  // Binding URIs and attribute values whose references were replaced.
  std::deque<std::string> replaced_uris;
  std::vector<std::string> replaced_values;
  // The attributes of the element entered now.
  struct RawAttribute {
    std::string_view qname;
    std::string_view value;
  };
  std::vector<RawAttribute> raw_attributes;
  std::vector<Attribute> attributes;
  std::vector<AttributeName> names;
  std::vector<std::uint64_t> name_keys;

  // The names met, each split and checked once, and the prefixes met,
  // each resolved once for the bindings in scope (`generation` counts
  // their changes): tables of names and prefixes as written (those up to
  // max_cached_name bytes) kept from packet to packet, emptied when full.
  // The same few hundred names make most packets.
  enum NameUse { element_name, attribute_name };
  struct PrefixEntry {
    std::string text;
    std::uint32_t hash = 0;
    std::uint64_t generation = 0;  // of the resolution below; 0: none
    bool bound = false;
    Known known = known_other;
    std::string_view uri;
  };
  struct NameEntry {
    std::string qname;
    NameWords words{nullptr, 0};
    std::uint32_t hash = 0;
    std::uint32_t local_key = 0;  // name_hash of the local name
    std::uint16_t prefix = 0;     // its entry in `prefixes`
    bool prefixed = false;
    std::uint8_t local_at = 0;
    bool valid = false;  // a qualified name
    // What the name is to the mapping in each namespace that it looks for
    // (worked out when first needed: bit k of `mapped` for known_uris[k]).
    std::uint8_t mapped = 0;
    std::array<Term, known_count> term{};
    std::array<std::int8_t, known_count> slot{};
  };
  static constexpr std::size_t name_cache_size = 512;
  static constexpr std::size_t prefix_cache_size = 64;
  static constexpr std::size_t max_cached_name = 64;
  static constexpr std::size_t max_probes = 16;
  std::vector<NameEntry> name_entries;
  std::array<std::uint16_t, 2 * name_cache_size> name_index{};  // entry + 1; 0: free
  std::vector<PrefixEntry> prefixes;
  std::uint64_t generation = 0;

  Slots main;
  Slots extended;

  // The general model's builder, when one is kept (keep_model), and what
  // the walk hands it.
  xmp::Model *model = nullptr;
  std::unique_ptr<xmp::ModelBuilder> builder;
  std::vector<xmp::EventAttribute> event_attributes;
  std::string event_text;
  // Why the packet being read was refused.
  XmpRefusal refusal = XmpRefusal::none;
  bool cut_by_nul = false;       // its text ends at a zero byte
  Slot *target_slots = nullptr;  // where the packet being parsed puts its values

  // The roles of the open elements, outermost first.
  std::vector<Role> stack;
  bool stopped = false;
  // The tree was parsed with parse_options_lean; `other_nodes` once the
  // walk met what makes it read the packet again.
  bool lean = false;
  bool other_nodes = false;

  // The property element open now (properties never nest: what lies
  // inside a property is its value, not a description).
  int property = -1;
  bool resource = false;
  bool structure_attribute = false;
  int child_elements = 0;
  ArrayKind array = ArrayKind::none;
  std::string resource_text;

  // Text content of the property element or of the rdf:li open now.
  bool collecting = false;
  std::string text;

  // The items of the property's array: items[0..item_count).
  std::vector<std::string> items;
  std::size_t item_count = 0;
  std::size_t default_item = SIZE_MAX;
  bool li_skipped = false;
  bool li_default = false;

  Impl() {
    stack.reserve(max_depth);
    scopes.reserve(max_depth);
    name_entries.reserve(name_cache_size);
    prefixes.reserve(prefix_cache_size + 1);
  }

  // After a large packet the buffers it grew (the parser's tree among
  // them) are let go, so that a reader kept for a whole batch holds only
  // what ordinary packets need.
  void release_large_buffers(std::size_t packet_size) {
    if (packet_size <= large_packet) return;
    document.reset();
    buffer.reset();
    buffer_room = 0;
    std::string().swap(decoded);
    std::string().swap(text);
    std::string().swap(resource_text);
    std::vector<std::string>().swap(items);
    std::vector<Binding>().swap(bindings);
    std::unordered_map<std::string_view, std::size_t>().swap(latest);
    std::deque<std::string>().swap(replaced_uris);
    std::vector<std::string>().swap(replaced_values);
    std::vector<RawAttribute>().swap(raw_attributes);
    std::vector<Attribute>().swap(attributes);
    std::vector<AttributeName>().swap(names);
    std::vector<std::uint64_t>().swap(name_keys);
  }

  // Decodes and parses a packet into `target`; false when it is refused,
  // and `target` then holds nothing.
  bool read(std::span<const unsigned char> packet, Slots &target);
  bool parse(std::string_view packet, Slots &target, bool check_utf8);
  // Forgets what a walk over a tree took, to take it into `target`.
  void start_walk(Slots &target);
  // Room in `buffer` for a text of `size` bytes and the line feeds (its
  // bytes left as they are).
  void reserve_buffer(std::size_t size) {
    const std::size_t room = size + 2;
    if (room <= buffer_room) return;
    buffer.reset();
    buffer.reset(new char[room]);
    buffer_room = room;
  }
  // The checks and the mapping over the parsed tree.
  bool walk();
  bool top_level();
  bool enter(const pugi::xml_node &element);
  void leave();
  bool visit(const pugi::xml_node &node, pugi::xml_node_type type);

  bool bind(std::string_view prefix, std::string_view uri);
  // The name as written resolved for `use`; false when it is not a
  // qualified name or its prefix is not bound.
  bool resolve_name(std::string_view qname, NameUse use, Name &name, std::uint32_t &local_key);
  // The URI bound to `prefix` in scope; false when none is.
  bool resolve(std::string_view prefix, std::uint32_t prefix_hash, std::string_view &uri,
               Known &known) const;
  // A name longer than max_cached_name (or one the table has no room for
  // near its hash), resolved without the table.
  bool resolve_long_name(std::string_view qname, NameUse use, Name &name,
                         std::uint32_t &local_key) const;
  // A name not in the table: checked, split, added (where `slot` of
  // name_index is free).
  NameEntry &add_name(std::string_view qname, const NameWords &words, std::uint32_t hash,
                      std::size_t slot);
  // The value of an attribute as written, checked, its references replaced.
  bool attribute_value(std::string_view raw, std::size_t index, std::string_view &value);

  void stop() { stopped = true; }

  void start_element(const Name &n, std::span<const Attribute> atts);
  void end_element();
  void description_attributes(std::span<const Attribute> atts);
  void start_property(const Name &n, std::span<const Attribute> atts);
  Role property_child(const Name &n);
  void start_li(std::span<const Attribute> atts);
  void end_li();
  void end_property();

  void set_text(std::size_t slot, std::string_view value);
  void take_as_item(std::size_t slot);
  // Counts an item of `size` bytes against the list bound; false (and the
  // packet stopped) when it does not fit.
  bool count_item(std::size_t size);
  void set_array(std::size_t slot);
};

bool XmpReader::Impl::read(std::span<const unsigned char> packet, Slots &target) {
  refusal = XmpRefusal::none;
  cut_by_nul = false;
  if (builder) builder->begin_packet();
  bool ok;
  // A UTF-8 packet's UTF-8 is checked in parse(), after the pass over its
  // bytes has told whether it is ASCII.
  if (detail::packet_encoding(packet) == detail::PacketEncoding::utf8) {
    const std::string_view cut = detail::utf8_packet_text(packet);
    const auto end = static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(cut.data()) +
                                              cut.size() - packet.data());
    cut_by_nul = end < packet.size() && packet[end] == 0;
    ok = parse(cut, target, true);
  } else if (std::string_view packet_text; detail::packet_text(packet, decoded, packet_text)) {
    ok = parse(packet_text, target, false);
  } else {
    refusal = XmpRefusal::encoding;
    for (Slot &s : target) s.clear();
    release_large_buffers(packet.size());
    ok = false;
  }
  if (!ok) {
    if (builder) builder->drop_packet();
    if (refusal == XmpRefusal::none) refusal = XmpRefusal::not_well_formed;
    if (refusal == XmpRefusal::not_well_formed && cut_by_nul) refusal = XmpRefusal::nul_byte;
    if (too_large) refusal = XmpRefusal::lists;
    if (memory_refused) refusal = XmpRefusal::memory;
  }
  return ok;
}

void XmpReader::Impl::start_walk(Slots &target) {
  for (Slot &s : target) s.clear();
  target_slots = target.data();
  stack.clear();
  scopes.clear();
  bindings.clear();
  ++generation;
  latest.clear();
  latest_kept = false;
  replaced_uris.clear();
  stopped = false;
  property = -1;
  collecting = false;
  other_nodes = false;
  refusal = XmpRefusal::none;
  if (builder) builder->restart_packet();
}

bool XmpReader::Impl::parse(std::string_view packet, Slots &target, bool check_utf8) {
  const std::size_t size = packet.size();
  start_walk(target);

  // A text short enough (all that could be refused for memory is longer)
  // is copied for the parser as it is looked at.
  const bool copied = size <= counted_markup;
  if (copied) reserve_buffer(size);
  markup = scan_markup(packet, copied ? buffer.get() : nullptr);
  declaration_first = packet.starts_with("<?xml");
  // What parsing would hold: the copy of the packet (a decoded one is held
  // already), the tree, the checks.  The counts are at most the packet's
  // size, far from overflowing; a packet too short to pass the bound
  // counts as its size.
  const std::size_t need = size + markup.tags * node_cost + markup.equals * attribute_cost;
  // The bytes outside the span that scan_markup gives are ASCII, so the
  // UTF-8 of the span is that of the whole text.
  bool ok =
      markup.characters_ok &&
      (!check_utf8 || is_utf8(packet.substr(markup.high_from, markup.high_to - markup.high_from)));
  if (!ok && markup.characters_ok) refusal = XmpRefusal::encoding;
  if (ok && need > parser_memory_limit) {
    memory_refused = true;
    ok = false;
  }
  if (ok) {
    // The parser works in place, in the reader's copy of the text (room
    // kept from the packets before).  Two line feeds are put after the
    // packet: the parser sets its buffer's last byte apart and ends the
    // parse there, passing over what it cannot tell from the end (text
    // after the root element in the last byte, a '<' just before it);
    // white space after the packet changes nothing else.
    if (!copied) {
      reserve_buffer(size);
      if (size != 0) std::memcpy(buffer.get(), packet.data(), size);
    }
    buffer[size] = buffer[size + 1] = '\n';
    // First without the white space between elements; a packet that the
    // parser refuses then, or that holds comments, processing instructions
    // or CDATA inside its root element, is read again with every text
    // (what the first walk took and counted forgotten).
    const std::size_t list_bytes_before = list_bytes;
    lean = true;
    const bool parsed =
        document
            .load_buffer_inplace(buffer.get(), size + 2, parse_options_lean, pugi::encoding_utf8)
            .status == pugi::status_ok;
    ok = parsed && walk();
    if (!parsed || (!ok && other_nodes)) {
      start_walk(target);
      list_bytes = list_bytes_before;
      lean = false;
      // The parser changed its copy.
      if (size != 0) std::memcpy(buffer.get(), packet.data(), size);
      buffer[size] = buffer[size + 1] = '\n';
      ok = document.load_buffer_inplace(buffer.get(), size + 2, parse_options, pugi::encoding_utf8)
                   .status == pugi::status_ok &&
           walk();
    }
  }
  if (!ok)
    for (Slot &s : target) s.clear();
  document.reset();
  release_large_buffers(need);
  return ok;
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// White space alone, in a text whose characters were found allowed (no
// control character but tab, line feed and carriage return): then the
// bytes up to 0x20 are exactly the white space.  The padding writers leave
// is kilobytes long, so it is looked at sixteen bytes at a time where SSE2
// is there (always on x86-64).
bool is_xml_space_only(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' ');
  while (s.size() - i >= 16) {
    // The greatest byte of up to 1 KB at a time.
    __m128i greatest = _mm_setzero_si128();
    const std::size_t end = i + std::min<std::size_t>((s.size() - i) / 16, 64) * 16;
    for (; i < end; i += 16)
      greatest =
          _mm_max_epu8(greatest, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(greatest, space), space)) != 0xFFFF)
      return false;
  }
#endif
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), is_xml_space);
}

// A comment may not hold "--" nor end in '-'.
bool comment_ok(std::string_view s) {
  return s.find("--") == std::string_view::npos && !s.ends_with('-');
}

// A processing instruction's target is a name without a colon, and not
// "xml" in any case (the XML
// declaration, at the very start, is a node of its own).
bool pi_ok(const pugi::xml_node &pi) {
  const std::string_view target = pi.name();
  return is_ncname(target) && !ascii_iequal(target, "xml");
}

// The XML declaration: version, then optionally encoding and standalone.
bool declaration_ok(const pugi::xml_node &declaration) {
  pugi::xml_attribute a = declaration.first_attribute();
  auto is = [&](std::string_view name) { return a && name == a.name(); };
  if (!is("version")) return false;
  const std::string_view version = a.value();
  if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == ':' || c == '-';
      }))
    return false;
  a = a.next_attribute();
  if (is("encoding")) {
    const std::string_view e = a.value();
    if (e.empty() || !((e[0] >= 'a' && e[0] <= 'z') || (e[0] >= 'A' && e[0] <= 'Z')) ||
        !std::all_of(e.begin(), e.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-';
        }))
      return false;
    a = a.next_attribute();
  }
  if (is("standalone")) {
    const std::string_view s = a.value();
    if (s != "yes" && s != "no") return false;
    a = a.next_attribute();
  }
  return !a;
}

}  // namespace

// What lies outside the root element: one element, white space, comments,
// processing instructions, and an XML declaration only at the very start;
// no DOCTYPE.
bool XmpReader::Impl::top_level() {
  int elements = 0;
  for (pugi::xml_node n = document.first_child(); n; n = n.next_sibling()) {
    switch (n.type()) {
      case pugi::node_element: ++elements; break;
      case pugi::node_pcdata:
        if (!is_xml_space_only(n.value())) return false;
        break;
      case pugi::node_comment:
        if (!comment_ok(n.value())) return false;
        break;
      case pugi::node_pi:
        if (!pi_ok(n)) return false;
        break;
      case pugi::node_declaration:
        if (n != document.first_child() || !declaration_ok(n)) return false;
        break;
      default:  // DOCTYPE, text in CDATA
        if (n.type() == pugi::node_doctype) refusal = XmpRefusal::doctype;
        return false;
    }
  }
  return elements == 1;
}

bool XmpReader::Impl::walk() {
  if (!top_level()) return false;
  if (document.first_child().type() == pugi::node_declaration) {
    // Only the packet's first bytes can be the declaration.
    if (!declaration_first) return false;
  }
  pugi::xml_node root = document.first_child();
  while (root.type() != pugi::node_element) root = root.next_sibling();

  // Depth first, without recursion: `parent` is the element whose children
  // are gone through, `child` the next of them.
  if (!enter(root)) return false;
  pugi::xml_node parent = root;
  pugi::xml_node child = root.first_child();
  for (;;) {
    if (child) {
      const pugi::xml_node_type type = child.type();
      if (type == pugi::node_element) {
        if (!enter(child)) return false;
        parent = child;
        child = child.first_child();
      } else {
        if (!visit(child, type)) return false;
        child = child.next_sibling();
      }
      continue;
    }
    leave();
    if (stopped) return false;
    if (parent == root) return true;
    child = parent.next_sibling();
    parent = parent.parent();
  }
}

bool XmpReader::Impl::visit(const pugi::xml_node &node, pugi::xml_node_type type) {
  switch (type) {
    case pugi::node_pcdata: {
      // Text that is not kept and cannot hold "]]>" or a reference (most
      // of it the white space between elements) needs no look.
      const bool model_text = builder && builder->collecting();
      if (!collecting && !model_text && !markup.brackets && !markup.references) return true;
      const std::string_view raw = node.value();
      // "]]>" is not allowed in text.
      if (markup.brackets && raw.find("]]>") != std::string_view::npos) return false;
      if (markup.references) {
        if (!model_text) return replace_references(raw, collecting ? &text : nullptr);
        event_text.clear();
        if (!replace_references(raw, &event_text)) return false;
        if (collecting) text.append(event_text);
        builder->text(event_text);
        return true;
      }
      if (collecting) text.append(raw);
      if (model_text) builder->text(raw);
      return true;
    }
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      // White space beside it may have been left out: read again.
      if (lean) {
        other_nodes = true;
        return false;
      }
      if (type == pugi::node_comment) return comment_ok(node.value());
      if (type == pugi::node_pi) return pi_ok(node);
      if (collecting) text.append(node.value());
      if (builder && builder->collecting()) builder->text(node.value());
      return true;
    default:  // a declaration or DOCTYPE inside the root
      if (type == pugi::node_doctype) refusal = XmpRefusal::doctype;
      return false;
  }
}

bool XmpReader::Impl::bind(std::string_view prefix, std::string_view uri) {
  // An empty URI only for the default namespace; "xmlns" never bound;
  // "xml" and only "xml" bound to the XML namespace; nothing to the xmlns
  // namespace.
  if (uri.empty() && !prefix.empty()) return false;
  if (prefix == "xmlns") return false;
  if ((prefix == "xml") != (uri == ns_xml)) return false;
  if (uri == ns_xmlns) return false;
  bindings.push_back(
      {prefix, uri, no_binding, name_hash(prefix.data(), prefix.size()), known_of(uri)});
  if (latest_kept) {
    std::size_t &last = latest.try_emplace(prefix, no_binding).first->second;
    bindings.back().hidden = last;
    last = bindings.size() - 1;
  } else if (bindings.size() > few_bindings) {
    latest_kept = true;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      std::size_t &last = latest.try_emplace(bindings[i].prefix, no_binding).first->second;
      bindings[i].hidden = last;
      last = i;
    }
  }
  ++generation;
  return true;
}

[[gnu::noinline]] XmpReader::Impl::NameEntry &XmpReader::Impl::add_name(std::string_view qname,
                                                                        const NameWords &words,
                                                                        std::uint32_t hash,
                                                                        std::size_t slot) {
  std::string_view prefix, local;
  const bool valid = split_qname(qname, prefix, local);
  std::uint16_t prefix_at = 0;
  if (valid) {
    const std::uint32_t prefix_hash = name_hash(prefix.data(), prefix.size());
    const auto it = std::find_if(prefixes.begin(), prefixes.end(), [&](const PrefixEntry &p) {
      return p.hash == prefix_hash && p.text == prefix;
    });
    prefix_at = static_cast<std::uint16_t>(it - prefixes.begin());
    if (it == prefixes.end()) {
      if (prefixes.size() == prefix_cache_size) {
        // The names refer to the prefixes by their place.
        prefixes.clear();
        name_entries.clear();
        name_index.fill(0);
        prefix_at = 0;
      }
      PrefixEntry &p = prefixes.emplace_back();
      p.text.assign(prefix);
      p.hash = prefix_hash;
    }
  }
  if (name_entries.size() == name_cache_size) {
    name_entries.clear();
    name_index.fill(0);
  }
  constexpr std::size_t mask = 2 * name_cache_size - 1;
  while (name_index[slot] != 0) slot = (slot + 1) & mask;
  NameEntry &e = name_entries.emplace_back();
  name_index[slot] = static_cast<std::uint16_t>(name_entries.size());
  e.qname.assign(qname);
  e.words = words;
  e.hash = hash;
  e.valid = valid;
  if (valid) {
    e.prefix = prefix_at;
    e.prefixed = !prefix.empty();
    e.local_at = static_cast<std::uint8_t>(qname.size() - local.size());
    e.local_key = name_hash(local.data(), local.size());
  }
  return e;
}

bool XmpReader::Impl::resolve_long_name(std::string_view qname, NameUse use, Name &name,
                                        std::uint32_t &local_key) const {
  std::string_view prefix, local;
  if (!split_qname(qname, prefix, local)) return false;
  name.local = local;
  local_key = name_hash(local.data(), local.size());
  Known known = known_other;
  if (use == element_name || !prefix.empty())
    if (!resolve(prefix, name_hash(prefix.data(), prefix.size()), name.ns, known)) return false;
  name.term = term_of(known_uris[known], local);
  name.slot = slot_of({known_uris[known], local});
  return true;
}

// Inlined where names are resolved, for the names met before; the rest is
// out of line.
[[gnu::always_inline]] inline bool XmpReader::Impl::resolve_name(std::string_view qname,
                                                                 NameUse use, Name &name,
                                                                 std::uint32_t &local_key) {
  if (qname.size() > max_cached_name) {
    // Not kept: checked and resolved without the table.
    return resolve_long_name(qname, use, name, local_key);
  }
  constexpr std::size_t mask = 2 * name_cache_size - 1;
  const NameWords words(qname.data(), qname.size());
  const std::uint32_t hash = words.hash(qname.size());
  std::size_t i = hash & mask;
  NameEntry *e = nullptr;
  for (std::size_t probes = 0; name_index[i] != 0; i = (i + 1) & mask) {
    NameEntry &c = name_entries[name_index[i] - 1u];
    if (c.hash == hash && c.qname.size() == qname.size() && c.words == words &&
        (qname.size() <= 16 || c.qname == qname)) {
      e = &c;
      break;
    }
    // Names crafted to share a hash are not kept.
    if (++probes == max_probes) return resolve_long_name(qname, use, name, local_key);
  }
  if (!e) e = &add_name(qname, words, hash, i);
  if (!e->valid) return false;
  name.local = qname.substr(e->local_at);
  local_key = e->local_key;
  Known known = known_other;
  if (use == element_name || e->prefixed) {
    PrefixEntry &p = prefixes[e->prefix];
    if (p.generation != generation) {
      p.generation = generation;
      p.bound = resolve(p.text, p.hash, p.uri, p.known);
    }
    if (!p.bound) return false;
    name.ns = p.uri;
    known = p.known;
  } else {
    name.ns = {};  // attributes without a prefix are in no namespace
  }
  if (!(e->mapped & 1u << known)) {
    e->mapped = static_cast<std::uint8_t>(e->mapped | 1u << known);
    e->term[known] = term_of(known_uris[known], name.local);
    e->slot[known] = static_cast<std::int8_t>(slot_of({known_uris[known], name.local}));
  }
  name.term = e->term[known];
  name.slot = e->slot[known];
  return true;
}

bool XmpReader::Impl::resolve(std::string_view prefix, std::uint32_t prefix_hash,
                              std::string_view &uri, Known &known) const {
  if (prefix == "xml") {
    uri = ns_xml;
    known = known_xml;
    return true;
  }
  // Few bindings (as in real packets): looked for from the innermost.
  const Binding *b = nullptr;
  if (bindings.size() <= few_bindings) {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
      if (it->prefix_hash == prefix_hash && it->prefix == prefix) {
        b = &*it;
        break;
      }
  } else if (const auto it = latest.find(prefix); it != latest.end() && it->second != no_binding) {
    b = &bindings[it->second];
  }
  if (b) {
    uri = b->uri;
    known = b->known;
    return true;
  }
  // No default namespace: names without a prefix are in none.
  uri = {};
  known = known_other;
  return prefix.empty();
}

bool XmpReader::Impl::attribute_value(std::string_view raw, std::size_t index,
                                      std::string_view &value) {
  // '<' is not allowed in an attribute value (the parser takes it).
  if (raw.find('<') != std::string_view::npos) return false;
  if (!markup.references || raw.find('&') == std::string_view::npos) {
    value = raw;
    return true;
  }
  if (replaced_values.size() <= index) replaced_values.resize(index + 1);
  std::string &out = replaced_values[index];
  out.clear();
  if (!replace_references(raw, &out)) return false;
  value = out;
  return true;
}

// Two of an element's attributes with the same name as written, or the
// same namespace and local name: both share the local name, so only
// attributes of one key (the hash of the local name) are compared: all
// pairs when there are few, else through a table of the keys (`table`,
// open addressing, each entry the key and the attribute's place + 1).
// Keys crafted to collide make long runs in the table: then the
// attributes are sorted by local name and compared within runs of one.  A
// namespace declaration counts by its name as written, in a namespace of
// its own.
bool has_duplicates(std::vector<AttributeName> &v, std::vector<std::uint64_t> &table) {
  auto same = [](const AttributeName &a, const AttributeName &b) {
    return a.key == b.key && a.local == b.local && (a.qname == b.qname || a.ns == b.ns);
  };
  if (v.size() <= 16) {
    for (std::size_t i = 0; i < v.size(); ++i)
      for (std::size_t k = i + 1; k < v.size(); ++k)
        if (same(v[i], v[k])) return true;
    return false;
  }
  std::size_t size = 64;
  while (size < 2 * v.size()) size *= 2;
  table.assign(size, 0);
  const std::size_t mask = size - 1;
  bool crowded = false;
  for (std::size_t i = 0; i < v.size() && !crowded; ++i) {
    std::size_t at = v[i].key & mask;
    for (std::size_t probes = 0; table[at] != 0; at = (at + 1) & mask) {
      if (table[at] >> 32 == v[i].key && same(v[(table[at] & UINT32_MAX) - 1], v[i])) return true;
      if (++probes == 32) {
        crowded = true;
        break;
      }
    }
    table[at] = std::uint64_t{v[i].key} << 32 | (i + 1);
  }
  if (!crowded) return false;
  std::sort(v.begin(), v.end(),
            [](const AttributeName &a, const AttributeName &b) { return a.local < b.local; });
  for (std::size_t i = 0; i < v.size();) {
    std::size_t end = i + 1;
    while (end < v.size() && v[end].local == v[i].local) ++end;
    for (std::size_t a = i; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (same(v[a], v[b])) return true;
    i = end;
  }
  return false;
}

bool XmpReader::Impl::enter(const pugi::xml_node &element) {
  if (scopes.size() >= max_depth) {
    refusal = XmpRefusal::too_deep;
    return false;
  }
  scopes.push_back(bindings.size());

  // The namespace declarations first: they count for the element's own
  // name and attributes.
  raw_attributes.clear();
  names.clear();
  std::size_t index = 0;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute(), ++index) {
    const std::string_view qname = a.name();
    std::string_view value;
    if (!attribute_value(a.value(), index, value)) return false;
    if (qname.starts_with("xmlns")) {
      const std::uint32_t key = name_hash(qname.data(), qname.size());
      if (qname.size() == 5) {
        names.push_back({qname, qname, ns_xmlns, key});
        if (!bind({}, value)) return false;
        continue;
      }
      if (qname[5] == ':') {
        names.push_back({qname, qname, ns_xmlns, key});
        const std::string_view bound = qname.substr(6);
        if (!is_ncname(bound)) return false;
        if (value.data() != a.value()) {
          // A replaced value lives as long as its binding.
          replaced_uris.emplace_back(value);
          value = replaced_uris.back();
        }
        if (!bind(bound, value)) return false;
        continue;
      }
    }
    raw_attributes.push_back({qname, value});
  }
  Name name;
  std::uint32_t key;
  if (!resolve_name(element.name(), element_name, name, key)) return false;
  attributes.clear();
  for (const RawAttribute &r : raw_attributes) {
    Attribute a{{}, r.value};
    if (!resolve_name(r.qname, attribute_name, a.name, key)) return false;
    attributes.push_back(a);
    names.push_back({a.name.local, r.qname, a.name.ns, key});
  }
  // No attribute twice, by the name as written or by namespace and name.
  if (names.size() > 1 && has_duplicates(names, name_keys)) return false;
  start_element(name, attributes);
  return !stopped;
}

void XmpReader::Impl::leave() {
  end_element();
  // The element's bindings go out of scope.
  const std::size_t mark = scopes.back();
  scopes.pop_back();
  if (bindings.size() > mark) ++generation;
  while (bindings.size() > mark) {
    const Binding &b = bindings.back();
    if (latest_kept) latest[b.prefix] = b.hidden;
    bindings.pop_back();
  }
}

void XmpReader::Impl::start_element(const Name &n, std::span<const Attribute> atts) {
  if (builder) {
    event_attributes.clear();
    for (const Attribute &a : atts)
      event_attributes.push_back({{a.name.ns, a.name.local, rdf_of(a.name.term)}, a.value});
    builder->element({n.ns, n.local, rdf_of(n.term)}, event_attributes);
  }
  const Role parent = stack.empty() ? Role::outside : stack.back();
  Role role = Role::inside;
  switch (parent) {
    case Role::outside: role = n.term == Term::rdf_RDF ? Role::rdf : Role::outside; break;
    case Role::rdf:
      role = Role::description;
      description_attributes(atts);
      break;
    case Role::description:
      role = Role::property;
      start_property(n, atts);
      break;
    case Role::property: role = property_child(n); break;
    case Role::array:
      if (n.term == Term::rdf_li) {
        role = Role::li;
        start_li(atts);
      }
      break;
    case Role::li:
      // An item holding elements is skipped.
      li_skipped = true;
      collecting = false;
      break;
    case Role::inside: break;
  }
  stack.push_back(role);
}

void XmpReader::Impl::end_element() {
  if (builder) builder->end_element();
  if (stack.empty()) return;
  const Role role = stack.back();
  stack.pop_back();
  if (role == Role::li) end_li();
  if (role == Role::property) end_property();
}

void XmpReader::Impl::description_attributes(std::span<const Attribute> atts) {
  for (const Attribute &a : atts) {
    if (in_rdf(a.name.term) || in_xml(a.name.term)) continue;
    if (a.name.slot >= 0) set_text(static_cast<std::size_t>(a.name.slot), a.value);
  }
}

void XmpReader::Impl::start_property(const Name &n, std::span<const Attribute> atts) {
  property = n.slot;
  collecting = false;
  resource = false;
  structure_attribute = false;
  child_elements = 0;
  array = ArrayKind::none;
  if (property < 0) return;
  for (const Attribute &a : atts) {
    if (in_rdf(a.name.term)) {
      if (a.name.term == Term::rdf_resource) {
        resource = true;
        resource_text = a.value;
      } else if (a.name.term == Term::rdf_parseType && a.value == "Resource") {
        structure_attribute = true;
      }
    } else if (!in_xml(a.name.term)) {
      structure_attribute = true;
    }
  }
  text.clear();
  collecting = true;
}

XmpReader::Impl::Role XmpReader::Impl::property_child(const Name &n) {
  collecting = false;
  if (++child_elements > 1) return Role::inside;
  if (n.term == Term::rdf_Bag)
    array = ArrayKind::bag;
  else if (n.term == Term::rdf_Seq)
    array = ArrayKind::seq;
  else if (n.term == Term::rdf_Alt)
    array = ArrayKind::alt;
  else
    return Role::inside;
  item_count = 0;
  default_item = SIZE_MAX;
  return Role::array;
}

void XmpReader::Impl::start_li(std::span<const Attribute> atts) {
  li_skipped = false;
  li_default = false;
  if (property < 0) return;
  for (const Attribute &a : atts) {
    if (a.name.term == Term::rdf_parseType && a.value == "Resource")
      li_skipped = true;
    else if (a.name.term == Term::xml_lang && ascii_iequal(a.value, "x-default"))
      li_default = true;
  }
  text.clear();
  collecting = !li_skipped;
}

void XmpReader::Impl::end_li() {
  collecting = false;
  if (property < 0 || li_skipped) return;
  if (!count_item(text.size())) return;
  if (li_default && default_item == SIZE_MAX) default_item = item_count;
  if (item_count == items.size()) items.emplace_back();
  items[item_count++].assign(text);
}

void XmpReader::Impl::end_property() {
  collecting = false;
  if (property < 0) return;
  const auto slot = static_cast<std::size_t>(property);
  property = -1;
  if (resource) {
    set_text(slot, resource_text);
  } else if (child_elements == 1 && array != ArrayKind::none) {
    set_array(slot);
  } else if (child_elements > 0 || structure_attribute) {
    set_text(slot, {});  // a structure: the property has no value
  } else {
    // Moved, not copied: a text may be megabytes long.
    set_text(slot, {});
    target_slots[slot].text.swap(text);
    take_as_item(slot);
  }
}

void XmpReader::Impl::set_text(std::size_t slot, std::string_view value) {
  Slot &s = target_slots[slot];
  s.occurred = true;
  s.text.assign(value);
  s.list.clear();
  take_as_item(slot);
}

// A list field given a simple value has it as its one item, which counts
// against the list bound as any item does.
void XmpReader::Impl::take_as_item(std::size_t slot) {
  Slot &s = target_slots[slot];
  if (slot >= field_count || field_table[slot].kind != FieldKind::list || s.text.empty()) return;
  if (!count_item(s.text.size())) return;
  s.list.emplace_back(s.text);
}

bool XmpReader::Impl::count_item(std::size_t size) {
  if (size > scan_list_limit - item_overhead ||
      size + item_overhead > scan_list_limit - std::min(list_bytes, scan_list_limit)) {
    too_large = true;
    stop();
    return false;
  }
  list_bytes += size + item_overhead;
  return true;
}

void XmpReader::Impl::set_array(std::size_t slot) {
  Slot &s = target_slots[slot];
  s.occurred = true;
  s.text.clear();
  s.list.clear();
  if (slot < field_count && field_table[slot].kind == FieldKind::list) {
    s.list.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(item_count));
  } else if (array == ArrayKind::alt) {
    if (item_count > 0) s.text = items[default_item < item_count ? default_item : 0];
  } else {
    for (std::size_t i = 0; i < item_count; ++i) {
      if (i) s.text += "; ";
      s.text += items[i];
    }
  }
}

XmpReader::XmpReader() : impl_(std::make_unique<Impl>()) {}
XmpReader::~XmpReader() = default;

void XmpReader::keep_model(xmp::Model *model, bool (*wanted)(std::int16_t key)) {
  impl_->model = model;
  if (model)
    impl_->builder = std::make_unique<xmp::ModelBuilder>(*model, wanted);
  else
    impl_->builder.reset();
}

XmpRefusal XmpReader::refusal() const { return impl_->refusal; }

bool XmpReader::read_main(std::span<const unsigned char> packet) {
  if (impl_->model) impl_->model->clear();
  extended_guid_.clear();
  impl_->list_bytes = 0;
  impl_->too_large = false;
  impl_->memory_refused = false;
  refused_ = !impl_->read(packet, impl_->main);
  if (!refused_) extended_guid_ = impl_->main[guid_slot].text;
  return !refused_;
}

bool XmpReader::read_extended(std::span<const unsigned char> packet) {
  if (!impl_->read(packet, impl_->extended)) return false;
  for (std::size_t i = 0; i < field_count; ++i) {
    Impl::Slot &from = impl_->extended[i];
    if (!from.occurred) continue;
    Impl::Slot &to = impl_->main[i];
    to.occurred = true;
    std::swap(to.text, from.text);
    std::swap(to.list, from.list);
  }
  return true;
}

void XmpReader::release_large_values() {
  for (Impl::Slot &s : impl_->main) s.clear();
  for (Impl::Slot &s : impl_->extended) s.clear();
}

bool XmpReader::lists_too_large() const { return impl_->too_large; }
bool XmpReader::memory_refused() const { return impl_->memory_refused; }

void XmpReader::fields(TPicMetaData &record) const {
  record.ClearFields();
  for (const FieldInfo &f : field_table) {
    const Impl::Slot &s = impl_->main[static_cast<std::size_t>(f.field)];
    if (!s.occurred) continue;
    switch (f.kind) {
      case FieldKind::text: record.setText(f.field, s.text); break;
      case FieldKind::list:
        for (const std::string &item : s.list) record.list(f.field)->Add(item);
        break;
      case FieldKind::number:
        if (const auto v = detail::text_to_int(s.text)) record.setPriority(*v);
        break;
      case FieldKind::date:
        if (const auto d = xmp_date(s.text)) record.setDateCreated(*d);
        break;
    }
  }
}

DigestState iim_digest_state(std::span<const unsigned char> iim_block,
                             std::optional<std::span<const unsigned char>> stored_digest) {
  if (!stored_digest) return DigestState::none;
  const QByteArray md5 = QCryptographicHash::hash(
      QByteArrayView(iim_block.data(), static_cast<qsizetype>(iim_block.size())),
      QCryptographicHash::Md5);
  const bool same = stored_digest->size() == static_cast<std::size_t>(md5.size()) &&
                    std::memcmp(stored_digest->data(), md5.constData(), stored_digest->size()) == 0;
  return same ? DigestState::match : DigestState::mismatch;
}

void Reconcile(const TPicMetaData &iim, bool has_iim, DigestState digest, const TPicMetaData &xmp,
               TPicMetaData &merged) {
  const bool xmp_current = digest != DigestState::mismatch;
  for (const FieldInfo &f : field_table) {
    const bool from_xmp = !has_iim || (xmp_current && xmp.Has(f.field));
    merged.AssignField(f.field, from_xmp ? xmp : iim);
  }
}

}  // namespace picmeta
