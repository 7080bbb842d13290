// The XMP data model of a packet: its properties as values (simple texts,
// arrays of a kind, structures, with their xml:lang), read from the RDF of
// the packet in every form that RDF writes them.
//
// The model is built during the walk that XmpReader makes over the parsed
// packet (xmp/reader.cpp): one parse serves both the nineteen fields and the
// model.  The walk hands every element, text and end of element to a
// ModelBuilder, which keeps the properties it is asked for and all they
// hold.  Nodes and texts lie in two flat arrays kept from packet to
// packet, so an ordinary packet costs no allocation once they have grown.
//
// Not installed.
#ifndef PICMETA_XMP_MODEL_HPP
#define PICMETA_XMP_MODEL_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/picmeta_export.h"

namespace picmeta::xmp {

enum class NodeKind : std::uint8_t { simple, array, structure };
enum class ArrayForm : std::uint8_t { none, bag, seq, alt };

struct Node {
  NodeKind kind = NodeKind::simple;
  ArrayForm form = ArrayForm::none;
  bool has_lang = false;  // an xml:lang was given
  bool resource = false;  // a simple value given as rdf:resource
  // The name's place in iptc::xmp_names, or -1 (and for array items).
  std::int16_t key = -1;
  std::uint16_t ns = 0;  // for a name not of the standard (key < 0); 0 for none
  std::uint32_t name_at = 0, name_size = 0;
  std::uint32_t text_at = 0, text_size = 0;
  std::uint32_t lang_at = 0, lang_size = 0;
  std::uint32_t first = 0, last = 0, next = 0;  // 0: none
  std::uint32_t count = 0;
};

class PICMETA_EXPORT Model {
 public:
  Model();
  // Node 0 is the root: the top-level properties of the packets read, in
  // document order (a property met twice is there twice; the last counts).
  const Node &node(std::uint32_t at) const { return nodes_[at]; }
  const Node &root() const { return nodes_[0]; }
  std::string_view text(const Node &n) const { return {store_.data() + n.text_at, n.text_size}; }
  std::string_view lang(const Node &n) const { return {store_.data() + n.lang_at, n.lang_size}; }
  // A node of the standard's names (key >= 0) takes its name from the
  // table; only the others keep theirs.
  std::string_view name(const Node &n) const;
  std::string_view ns(const Node &n) const;
  std::size_t size() const { return nodes_.size(); }
  // The model reached node_limit: what came after was not kept.
  bool truncated() const { return truncated_; }

  // Nodes kept per file at most (main and extended packet together).
  static constexpr std::size_t node_limit = std::size_t{1} << 16;

  void clear();
  // Gives back the room of a large model.
  void release();

 private:
  friend class ModelBuilder;
  std::uint32_t add(std::uint32_t parent);
  std::uint32_t put(std::string_view s);

  std::vector<Node> nodes_;
  std::string store_;
  std::vector<std::string> namespaces_;  // [0] empty
  bool truncated_ = false;
};

// What the walk says of a name.
enum class Rdf : std::uint8_t {
  none,         // any other name
  other,        // another rdf: name (about, nodeID, ...)
  RDF,          // rdf:RDF
  Description,  // rdf:Description
  li,
  Bag,
  Seq,
  Alt,
  resource,
  parseType,
  xml_lang,
  xml_other,
};

struct EventName {
  std::string_view ns;
  std::string_view local;
  Rdf rdf = Rdf::none;
};

struct EventAttribute {
  EventName name;
  std::string_view value;
};

// Builds a Model from the walk's events.  `wanted` decides which top-level
// properties are kept (by their place in iptc::xmp_names; null keeps all).
class ModelBuilder {
 public:
  using Wanted = bool (*)(std::int16_t key);
  explicit ModelBuilder(Model &model, Wanted wanted) : model_(model), wanted_(wanted) {}

  // A packet starts: its properties follow those kept so far.
  void begin_packet();
  // The walk of the packet starts again (the nodes it added are forgotten).
  void restart_packet();
  // The packet was refused: the nodes it added are forgotten.
  void drop_packet();

  void element(const EventName &name, std::span<const EventAttribute> attributes);
  // True when the text of the element open now is kept.
  bool collecting() const { return collecting_; }
  // A piece of that text, which stays where it is until end_element():
  // a text of one piece is kept as a view until then, not copied.
  void text(std::string_view text) {
    if (!joined_ && first_.empty())
      first_ = text;
    else
      join(text);
  }
  // A piece that may change before end_element(): copied.
  void copy_text(std::string_view text) { join(text); }
  void end_element();

 private:
  enum class Frame : std::uint8_t { outside, rdf, description, value, array, fields, skip };
  struct Open {
    Frame frame;
    std::uint32_t node;
  };
  std::int16_t key_of(std::string_view ns, std::string_view local);
  // The name of a node of key `key` (none for the standard's names, which
  // the model gives from the table).
  void set_name(std::uint32_t at, std::int16_t key, const EventName &name);
  std::uint16_t ns_index(std::string_view ns);
  // A value element (a property, a field or an array item) inside `parent`.
  // `key` is the name's key when it has been looked up, else unknown_key.
  static constexpr std::int16_t unknown_key = -2;
  void value(std::uint32_t parent, const EventName &name, bool item,
             std::span<const EventAttribute> attributes, std::int16_t key = unknown_key);
  // A field given as an attribute.
  void attribute_field(std::uint32_t parent, const EventAttribute &a,
                       std::int16_t key = unknown_key);
  bool room();

  Model &model_;
  Wanted wanted_;
  std::vector<Open> open_;
  void join(std::string_view text);
  void clear_text() {
    text_.clear();
    first_ = {};
    joined_ = false;
  }
  std::string_view collected() const { return joined_ ? std::string_view(text_) : first_; }
  std::string text_;  // the pieces joined, when joined_
  std::string_view first_;
  bool joined_ = false;
  bool collecting_ = false;
  // Where the packet's nodes start, and the root as it was then.
  std::size_t mark_nodes_ = 1, mark_store_ = 0;
  Node mark_root_{};
  // The namespace last looked up, by its bytes' place.
  const char *last_ns_data_ = nullptr;
  std::size_t last_ns_size_ = 0;
  int last_ns_range_ = -1;
  std::uint16_t last_ns_index_ = 0;
  const char *last_model_ns_data_ = nullptr;
  std::size_t last_model_ns_size_ = 0;
};

}  // namespace picmeta::xmp

#endif
