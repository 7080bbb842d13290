#include "xmp.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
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

  out.clear();
  out.reserve(end + end / 2);
  for (std::size_t i = 0; i < end; ++i) {
    std::uint32_t cp = unit(i);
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
    append_utf8(out, cp);
  }
  return true;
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
  std::string_view s(reinterpret_cast<const char *>(packet.data()), packet.size());
  s = s.substr(0, s.find('\0'));
  if (const std::size_t trailer = s.find(packet_end); trailer != std::string_view::npos) {
    const std::size_t close = s.find("?>", trailer + packet_end.size());
    if (close != std::string_view::npos) s = s.substr(0, close + 2);
  }
  if (!is_utf8(s)) return false;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  text = s;
  return true;
}

}  // namespace detail

namespace {

constexpr std::string_view ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view ns_xmp_note = "http://ns.adobe.com/xmp/note/";

// Expat joins a namespace URI and a local name with this character; no XML
// name or URI can hold it (it is no XML character at all).
constexpr char name_separator = '\x01';

bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where the run of XML white space that ends at `end` of `s` starts: the
// padding writers leave is kilobytes long, so it is stepped over sixteen
// bytes at a time where SSE2 is there (always on x86-64).
std::size_t space_run_start(std::string_view s, std::size_t end) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                tab = _mm_set1_epi8('\t');
  for (; end >= 16; end -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + end - 16));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
    if (_mm_movemask_epi8(hit) != 0xFFFF) break;
  }
#endif
  while (end > 0 && is_xml_space(s[end - 1])) --end;
  return end;
}

// The packet's trailer ("<?xpacket end='w'?>") is looked for only in its
// last bytes, not through the padding before it.
constexpr std::size_t trailer_window = 64;

// The outermost element is level 1; a deeper one refuses the packet.
constexpr std::size_t max_depth = 100;

// Packets above this size (few are) leave no buffers behind in a reader.
constexpr std::size_t large_packet = std::size_t{1} << 20;

// What the XML parser may hold at once for a packet: its input buffer, its
// tables of names and namespace bindings, the attributes of an element.  A
// packet whose parse would need more is refused.  Real packets need far
// less: the parser is fed in pieces, so its buffer holds a piece or the
// longest token (a depth map's base64 attribute of several MB), and the
// tables grow with distinct names, of which real packets have hundreds.
constexpr std::size_t parser_memory_limit = std::size_t{28} << 20;
// The parser is fed pieces of this size: large enough that a token across
// many of them (expat scans a token again each time a piece is added) is
// scanned a few times, not hundreds.
constexpr std::size_t parse_piece = std::size_t{1} << 20;

// What the parser holds now.  The allocation functions of expat take no
// context: the memory that an allocation counts against is the one of the
// reader calling into expat on this thread, and it is kept beside the
// block, so that a block is given back to what it was counted against.
struct ParserMemory {
  std::size_t used = 0;
  bool exceeded = false;  // an allocation was refused
};
thread_local ParserMemory *parser_memory = nullptr;

// While it lives, expat's allocations on this thread count against `m`.
class CountingFor {
 public:
  explicit CountingFor(ParserMemory &m) : previous_(parser_memory) { parser_memory = &m; }
  ~CountingFor() { parser_memory = previous_; }
  CountingFor(const CountingFor &) = delete;
  CountingFor &operator=(const CountingFor &) = delete;

 private:
  ParserMemory *previous_;
};

struct alignas(std::max_align_t) BlockHeader {
  ParserMemory *memory;
  std::size_t size;
};

void *parser_malloc(std::size_t size) {
  ParserMemory *m = parser_memory;
  if (m && size > parser_memory_limit - m->used) {
    m->exceeded = true;
    return nullptr;
  }
  auto *h = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->memory = m;
  h->size = size;
  if (m) m->used += size;
  return h + 1;
}

void parser_free(void *p) {
  if (!p) return;
  BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
  if (h->memory) h->memory->used -= h->size;
  std::free(h);
}

void *parser_realloc(void *p, std::size_t size) {
  if (!p) return parser_malloc(size);
  BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
  ParserMemory *m = h->memory;
  if (m && size > h->size && size - h->size > parser_memory_limit - m->used) {
    m->exceeded = true;
    return nullptr;
  }
  const std::size_t old_size = h->size;
  auto *n = static_cast<BlockHeader *>(std::realloc(h, sizeof(BlockHeader) + size));
  if (!n) return nullptr;
  n->size = size;
  if (m) m->used = m->used - old_size + size;
  return n + 1;
}

const XML_Memory_Handling_Suite parser_memory_suite = {parser_malloc, parser_realloc, parser_free};

// The items of the list and text properties kept from a file's packets
// count against scan_list_limit as IIM list entries do: each its bytes and
// this much for the item itself, so that empty items count too (IIM
// entries have a 5-byte header each, and 64 KiB of IIM hold few of them).
constexpr std::size_t item_overhead = 32;

// The slots of the properties kept: one per field, in the field table's
// order, then xmpNote:HasExtendedXMP.
constexpr std::size_t guid_slot = field_count;
constexpr std::size_t slot_count = field_count + 1;

struct Name {
  std::string_view ns;
  std::string_view local;
};

Name split(const XML_Char *name) {
  const char *sep = std::strchr(name, name_separator);
  if (!sep) return {{}, name};
  return {{name, static_cast<std::size_t>(sep - name)}, sep + 1};
}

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

bool is_rdf(const Name &n, std::string_view local) { return n.ns == ns_rdf && n.local == local; }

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

  ParserMemory memory;  // declared before the parser, which counts against it
  XML_Parser parser = nullptr;
  unsigned long salt = 0;
  // What the file's packets made the items of kept properties hold, against
  // scan_list_limit; `too_large` once they passed it (the packet being
  // parsed is then refused).
  std::size_t list_bytes = 0;
  bool too_large = false;
  bool memory_refused = false;  // a packet of the file was refused for parser_memory_limit
  bool parser_used = false;
  std::string decoded;

  Slots main;
  Slots extended;
  Slot *target_slots = nullptr;  // where the packet being parsed puts its values

  // The roles of the open elements, outermost first.
  std::vector<Role> stack;
  bool stopped = false;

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
    new_parser();
    // One random hash salt per reader, kept across its packets: expat would
    // otherwise ask the system for a new one for every packet.
    std::random_device random;
    salt = (static_cast<unsigned long>(random()) << 31) ^ random();
    if (salt == 0) salt = 1;
    stack.reserve(max_depth);
  }
  ~Impl() { XML_ParserFree(parser); }

  void new_parser() {
    const CountingFor counting(memory);
    if (parser) XML_ParserFree(parser);
    parser = nullptr;
    memory.exceeded = false;
    const XML_Char separator[] = {name_separator, 0};
    parser = XML_ParserCreate_MM("UTF-8", &parser_memory_suite, separator);
    if (!parser) throw std::bad_alloc();
    parser_used = false;
  }

  // After a large packet, or one that grew the parser's tables, the buffers
  // it grew (expat's among them) are let go, so that a reader kept for a whole batch holds only
  // what ordinary packets need.
  void release_large_buffers(std::size_t packet_size) {
    if (packet_size <= large_packet && memory.used <= large_packet && !memory.exceeded) return;
    new_parser();
    std::string().swap(text);
    std::string().swap(resource_text);
    std::string().swap(decoded);
    std::vector<std::string>().swap(items);
  }

  // Decodes and parses a packet into `target`; false when it is refused,
  // and `target` then holds nothing.
  bool read(std::span<const unsigned char> packet, Slots &target);
  bool parse(std::string_view packet, Slots &target);

  void stop() {
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void start_element(const XML_Char *name, const XML_Char **atts);
  void end_element();
  void description_attributes(const XML_Char **atts);
  void start_property(const Name &n, const XML_Char **atts);
  Role property_child(const Name &n);
  void start_li(const XML_Char **atts);
  void end_li();
  void end_property();

  void set_text(std::size_t slot, std::string_view value);
  void take_as_item(std::size_t slot);
  // Counts an item of `size` bytes against the list bound; false (and the
  // packet stopped) when it does not fit.
  bool count_item(std::size_t size);
  void set_array(std::size_t slot);

  static void XMLCALL on_start(void *self, const XML_Char *name, const XML_Char **atts) {
    static_cast<Impl *>(self)->start_element(name, atts);
  }
  static void XMLCALL on_end(void *self, const XML_Char *) {
    static_cast<Impl *>(self)->end_element();
  }
  static void XMLCALL on_text(void *self, const XML_Char *s, int len) {
    Impl &impl = *static_cast<Impl *>(self);
    if (impl.collecting) impl.text.append(s, static_cast<std::size_t>(len));
  }
  // A DOCTYPE refuses the packet before its internal subset is read, so no
  // entity is ever declared, let alone expanded or fetched.
  static void XMLCALL on_doctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *,
                                 int) {
    static_cast<Impl *>(self)->stop();
  }
  static void XMLCALL on_entity(void *self, const XML_Char *, int, const XML_Char *, int,
                                const XML_Char *, const XML_Char *, const XML_Char *,
                                const XML_Char *) {
    static_cast<Impl *>(self)->stop();
  }
};

bool XmpReader::Impl::read(std::span<const unsigned char> packet, Slots &target) {
  std::string_view packet_text;
  if (detail::packet_text(packet, decoded, packet_text)) return parse(packet_text, target);
  for (Slot &s : target) s.clear();
  release_large_buffers(packet.size());
  return false;
}

bool XmpReader::Impl::parse(std::string_view packet, Slots &target) {
  const std::size_t size = packet.size();
  // A parser that ran out of its memory is not reset but made anew, so
  // that nothing of the refused packet's tables stays.
  if (memory.exceeded) new_parser();
  const CountingFor counting(memory);
  // Resetting is much cheaper than a new parser; it drops the handlers.
  if (parser_used && !XML_ParserReset(parser, "UTF-8")) new_parser();
  parser_used = true;
  XML_SetHashSalt(parser, salt);
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetEntityDeclHandler(parser, on_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  for (Slot &s : target) s.clear();
  target_slots = target.data();
  stack.clear();
  stopped = false;
  property = -1;
  collecting = false;

  // Writers leave kilobytes of spaces before the trailer, room to edit the
  // packet in place; expat would scan them byte by byte.  They are left
  // out: before the trailer they are either white space after the root
  // element, which XML ignores, or inside something left open (an element,
  // a comment), which is not well-formed with or without them.
  std::string_view trailer;
  if (packet.ends_with("?>")) {
    const std::size_t from = packet.size() - std::min(packet.size(), trailer_window);
    if (const std::size_t at = packet.substr(from).rfind(detail::packet_end);
        at != std::string_view::npos) {
      trailer = packet.substr(from + at);
      packet = packet.substr(0, space_run_start(packet, from + at));
    }
  }
  // In pieces: expat copies what it is given into its buffer, and a whole
  // packet of several MB would be held twice.
  bool ok = true;
  do {
    const std::size_t n = std::min(packet.size(), parse_piece);
    const bool last = n == packet.size() && trailer.empty();
    ok = XML_Parse(parser, packet.data(), static_cast<int>(n), last) == XML_STATUS_OK;
    packet.remove_prefix(n);
  } while (ok && !packet.empty());
  if (ok && !trailer.empty())
    ok = XML_Parse(parser, trailer.data(), static_cast<int>(trailer.size()), true) == XML_STATUS_OK;
  ok = ok && !stopped;
  if (memory.exceeded) memory_refused = true;
  if (!ok)
    for (Slot &s : target) s.clear();
  release_large_buffers(size);
  return ok;
}

void XmpReader::Impl::start_element(const XML_Char *name, const XML_Char **atts) {
  if (stopped) return;
  if (stack.size() >= max_depth) {
    stop();
    return;
  }
  const Role parent = stack.empty() ? Role::outside : stack.back();
  const Name n = split(name);
  Role role = Role::inside;
  switch (parent) {
    case Role::outside: role = is_rdf(n, "RDF") ? Role::rdf : Role::outside; break;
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
      if (is_rdf(n, "li")) {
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
  if (stopped || stack.empty()) return;
  const Role role = stack.back();
  stack.pop_back();
  if (role == Role::li) end_li();
  if (role == Role::property) end_property();
}

void XmpReader::Impl::description_attributes(const XML_Char **atts) {
  for (; *atts; atts += 2) {
    const Name n = split(atts[0]);
    if (n.ns == ns_rdf || n.ns == ns_xml) continue;
    if (const int slot = slot_of(n); slot >= 0) set_text(static_cast<std::size_t>(slot), atts[1]);
  }
}

void XmpReader::Impl::start_property(const Name &n, const XML_Char **atts) {
  property = slot_of(n);
  collecting = false;
  resource = false;
  structure_attribute = false;
  child_elements = 0;
  array = ArrayKind::none;
  if (property < 0) return;
  for (; *atts; atts += 2) {
    const Name a = split(atts[0]);
    if (a.ns == ns_rdf) {
      if (a.local == "resource") {
        resource = true;
        resource_text = atts[1];
      } else if (a.local == "parseType" && std::strcmp(atts[1], "Resource") == 0) {
        structure_attribute = true;
      }
    } else if (a.ns != ns_xml) {
      structure_attribute = true;
    }
  }
  text.clear();
  collecting = true;
}

XmpReader::Impl::Role XmpReader::Impl::property_child(const Name &n) {
  collecting = false;
  if (++child_elements > 1 || n.ns != ns_rdf) return Role::inside;
  if (n.local == "Bag")
    array = ArrayKind::bag;
  else if (n.local == "Seq")
    array = ArrayKind::seq;
  else if (n.local == "Alt")
    array = ArrayKind::alt;
  else
    return Role::inside;
  item_count = 0;
  default_item = SIZE_MAX;
  return Role::array;
}

void XmpReader::Impl::start_li(const XML_Char **atts) {
  li_skipped = false;
  li_default = false;
  if (property < 0) return;
  for (; *atts; atts += 2) {
    const Name a = split(atts[0]);
    if (a.ns == ns_rdf && a.local == "parseType" && std::strcmp(atts[1], "Resource") == 0)
      li_skipped = true;
    else if (a.ns == ns_xml && a.local == "lang" && ascii_iequal(atts[1], "x-default"))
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

bool XmpReader::read_main(std::span<const unsigned char> packet) {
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
