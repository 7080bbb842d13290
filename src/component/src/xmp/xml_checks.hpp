// The checks of well-formedness that pugixml leaves out (characters,
// references, names, duplicate attributes, what lies outside the root
// element), and the count of a packet's markup against the memory that
// parsing it may take.  Not installed.
#ifndef PICMETA_XMP_XML_CHECKS_HPP
#define PICMETA_XMP_XML_CHECKS_HPP

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace picmeta::xmp {

// What a packet may make the reader hold at once: its copy that the parser
// works in, the parser's tree of it, the names and bindings the checks
// keep.  A packet whose markup could need more is refused before it is
// parsed.  The tree's nodes have a fixed size, so the bound is counted
// from the markup: at most two nodes (an element and the text before its
// tag) per '<', one attribute and its checks per '=' (the parser's 40
// bytes, then as a namespace binding its entry, its place in the table of
// prefixes and its name, or as an attribute its name and value as written
// and resolved).
inline constexpr std::size_t parser_memory_limit = std::size_t{28} << 20;
inline constexpr std::size_t node_cost = 2 * 64;
inline constexpr std::size_t attribute_cost = 40 + 160;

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

// Texts up to this size cannot make the parser need parser_memory_limit
// (each byte is at most one '=' or '<'), so their markup is not counted.
inline constexpr std::size_t counted_markup =
    parser_memory_limit / (1 + attribute_cost + node_cost);

// The bytes that XML does not allow as characters (zero bytes never reach
// here: the packet text ends before the first), U+FFFE and U+FFFF (which
// start with 0xEF) and what the checks need to know; the markup counted
// only where it could pass the memory bound.  Sixteen bytes at a time with
// SSE2 (always there on x86-64): a byte below 0x20 but line feed is only
// noted there and looked at again (tabs and carriage returns are rare);
// '&' and ']' are looked for by memchr.  With `out`, the bytes are copied
// there as they are looked at.
Markup scan_markup(std::string_view s, char *out);

// The references in a text or an attribute value as written (the parser
// leaves them): each must be one of the five predefined entities or a
// character reference to an XML character; nothing else is defined, there
// being no DOCTYPE.  With `out`, the value with them replaced is appended
// to it.  False for any other reference.
bool replace_references(std::string_view raw, std::string *out);

// A qualified name split at its colon; false when it is not one: a name
// without a colon, or two such names around one.  The parser has taken
// only name bytes (ASCII name characters and any byte from 0x80) and a
// name start first; names with characters beyond ASCII are judged whole.
bool split_qname(std::string_view q, std::string_view &prefix, std::string_view &local);

// A name without a colon, as namespaces require of a prefix and of a local
// name.
bool is_ncname(std::string_view s);

// White space alone, in a text whose characters were found allowed (no
// control character but tab, line feed and carriage return): then the
// bytes up to 0x20 are exactly the white space.  The padding writers leave
// is kilobytes long, so it is looked at sixteen bytes at a time where SSE2
// is there (always on x86-64).
bool is_xml_space_only(std::string_view s);

// A comment may not hold "--" nor end in '-'.
bool comment_ok(std::string_view s);

// A processing instruction's target is a name without a colon, and not
// "xml" in any case (the XML
// declaration, at the very start, is a node of its own).
bool pi_ok(const pugi::xml_node &pi);

// The XML declaration: version, then optionally encoding and standalone.
bool declaration_ok(const pugi::xml_node &declaration);

// An attribute's name: local, as written, and its namespace; `key` is a
// hash of the local name, so that most pairs differ by it alone.
struct AttributeName {
  std::string_view local;
  std::string_view qname;
  std::string_view ns;
  std::uint32_t key;
};

// Two of an element's attributes with the same name as written, or the
// same namespace and local name: both share the local name, so only
// attributes of one key (the hash of the local name) are compared: all
// pairs when there are few, else through a table of the keys (`table`,
// open addressing, each entry the key and the attribute's place + 1).
// Keys crafted to collide make long runs in the table: then the
// attributes are sorted by local name and compared within runs of one.  A
// namespace declaration counts by its name as written, in a namespace of
// its own.
bool has_duplicates(std::vector<AttributeName> &v, std::vector<std::uint64_t> &table);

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

inline std::uint32_t name_hash(const char *p, std::size_t n) { return NameWords(p, n).hash(n); }

// Equal but for the case of ASCII letters.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace picmeta::xmp

#endif
