// The state of an XmpReader: the parser's document and buffers, the
// namespaces in scope and the tables of names met, the walk over the parsed
// tree (xmp/reader.cpp) and what it maps to the nineteen fields
// (fields/xmp_mapping.cpp).  Not installed.
#ifndef PICMETA_XMP_READER_IMPL_HPP
#define PICMETA_XMP_READER_IMPL_HPP

#include <pugixml.hpp>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "picmeta/fields.hpp"
#include "xmp.hpp"
#include "xmp/model.hpp"
#include "xmp/xml_checks.hpp"

namespace picmeta::xmp {

inline constexpr std::string_view ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view ns_xmlns = "http://www.w3.org/2000/xmlns/";
inline constexpr std::string_view ns_xmp_note = "http://ns.adobe.com/xmp/note/";

// The outermost element is level 1; a deeper one refuses the packet.
inline constexpr std::size_t max_depth = 100;

// Packets above this size (few are) leave no buffers behind in a reader.
inline constexpr std::size_t large_packet = std::size_t{1} << 20;

// The items of the list and text properties kept from a file's packets
// count against scan_list_limit as IIM list entries do: each its bytes and
// this much for the item itself, so that empty items count too (IIM
// entries have a 5-byte header each, and 64 KiB of IIM hold few of them).
inline constexpr std::size_t item_overhead = 32;

// The slots of the properties kept: one per field, in the field table's
// order, then xmpNote:HasExtendedXMP.
inline constexpr std::size_t guid_slot = field_count;
inline constexpr std::size_t slot_count = field_count + 1;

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
inline constexpr std::array<std::string_view, known_count> known_uris = {
    std::string_view{}, ns_rdf, ns_xml, xmp_dc, xmp_photoshop, ns_xmp_note};

inline Known known_of(std::string_view uri) {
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

// An attribute of an element, its name resolved and its value with its
// references replaced.
struct Attribute {
  Name name;
  std::string_view value;
};

// The slot of a property name, or -1 for a property that is not kept.
int slot_of(const Name &n);

inline bool in_rdf(Term t) { return t >= Term::rdf_other && t <= Term::rdf_parseType; }
inline bool in_xml(Term t) { return t == Term::xml_lang || t == Term::xml_other; }

}  // namespace picmeta::xmp

namespace picmeta {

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
      if (text.capacity() > xmp::large_packet) std::string().swap(text);
      text.clear();
      if (list.capacity() > 1024) std::vector<std::string>().swap(list);
      list.clear();
    }
  };
  using Slots = std::array<Slot, xmp::slot_count>;

  // A namespace binding in scope: the prefix (empty for the default
  // namespace), its URI, and the binding of the same prefix it hides.
  struct Binding {
    std::string_view prefix;
    std::string_view uri;
    std::size_t hidden;
    std::uint32_t prefix_hash;  // name_hash of the prefix
    xmp::Known known;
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
  xmp::Markup markup;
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
  std::vector<xmp::Attribute> attributes;
  std::vector<xmp::AttributeName> names;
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
    xmp::Known known = xmp::known_other;
    std::string_view uri;
  };
  struct NameEntry {
    std::string qname;
    xmp::NameWords words{nullptr, 0};
    std::uint32_t hash = 0;
    std::uint32_t local_key = 0;  // name_hash of the local name
    std::uint16_t prefix = 0;     // its entry in `prefixes`
    bool prefixed = false;
    std::uint8_t local_at = 0;
    bool valid = false;  // a qualified name
    // What the name is to the mapping in each namespace that it looks for
    // (worked out when first needed: bit k of `mapped` for xmp::known_uris[k]).
    std::uint8_t mapped = 0;
    std::array<xmp::Term, xmp::known_count> term{};
    std::array<std::int8_t, xmp::known_count> slot{};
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
    stack.reserve(xmp::max_depth);
    scopes.reserve(xmp::max_depth);
    name_entries.reserve(name_cache_size);
    prefixes.reserve(prefix_cache_size + 1);
  }

  // After a large packet the buffers it grew (the parser's tree among
  // them) are let go, so that a reader kept for a whole batch holds only
  // what ordinary packets need.
  void release_large_buffers(std::size_t packet_size) {
    if (packet_size <= xmp::large_packet) return;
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
    std::vector<xmp::Attribute>().swap(attributes);
    std::vector<xmp::AttributeName>().swap(names);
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
  bool resolve_name(std::string_view qname, NameUse use, xmp::Name &name, std::uint32_t &local_key);
  // The URI bound to `prefix` in scope; false when none is.
  bool resolve(std::string_view prefix, std::uint32_t prefix_hash, std::string_view &uri,
               xmp::Known &known) const;
  // A name longer than max_cached_name (or one the table has no room for
  // near its hash), resolved without the table.
  bool resolve_long_name(std::string_view qname, NameUse use, xmp::Name &name,
                         std::uint32_t &local_key) const;
  // A name not in the table: checked, split, added (where `slot` of
  // name_index is free).
  NameEntry &add_name(std::string_view qname, const xmp::NameWords &words, std::uint32_t hash,
                      std::size_t slot);
  // The value of an attribute as written, checked, its references replaced.
  bool attribute_value(std::string_view raw, std::size_t index, std::string_view &value);

  void stop() { stopped = true; }

  void start_element(const xmp::Name &n, std::span<const xmp::Attribute> atts);
  void end_element();
  void description_attributes(std::span<const xmp::Attribute> atts);
  void start_property(const xmp::Name &n, std::span<const xmp::Attribute> atts);
  Role property_child(const xmp::Name &n);
  void start_li(std::span<const xmp::Attribute> atts);
  void end_li();
  void end_property();

  void set_text(std::size_t slot, std::string_view value);
  void take_as_item(std::size_t slot);
  // Counts an item of `size` bytes against the list bound; false (and the
  // packet stopped) when it does not fit.
  bool count_item(std::size_t size);
  void set_array(std::size_t slot);
};

}  // namespace picmeta

#endif
