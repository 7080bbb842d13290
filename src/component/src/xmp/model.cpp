/*
 * Turns the element events of a parsed packet into a tree of nodes that refer to each other, and
 * to their texts, by index and offset. A builder keeps a stack of frames, one per open element,
 * and the frame on top decides what the next element becomes: a property, an array, an item, a
 * field or something passed over. Text is gathered while a simple value is open and stored when
 * that element ends. begin_packet() must come before a packet's events, since it marks the point
 * to which a restart or a refusal cuts the model back. Standard names are found through tables
 * computed at compile time.
 */
#include "xmp/model.hpp"

#include <algorithm>
#include <array>

#include "picmeta/iptc_standard.hpp"

namespace picmeta::xmp {
namespace {

// The run of iptc::xmp_names in each namespace (they are sorted by
// namespace, then name).
struct NsRange {
  std::string_view ns;
  std::uint16_t begin, end;
};

// Counts the places where the namespace changes, which equals the number of namespaces only
// because the names are sorted. A namespace split in two runs would get two ranges, and key_of()
// stops at the first.
constexpr std::size_t ns_count = [] {
  std::size_t n = 0;
  for (std::size_t i = 0; i < iptc::xmp_names.size(); ++i)
    if (i == 0 || iptc::xmp_names[i].ns != iptc::xmp_names[i - 1].ns) ++n;
  return n;
}();

constexpr std::array<NsRange, ns_count> ns_ranges = [] {
  std::array<NsRange, ns_count> r{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < iptc::xmp_names.size(); ++i) {
    if (i == 0 || iptc::xmp_names[i].ns != iptc::xmp_names[i - 1].ns)
      r[n++] = {iptc::xmp_names[i].ns, static_cast<std::uint16_t>(i), 0};
    // The end is exclusive and moves on with each name: namespaces A, A, B give {A, 0, 2} and {B,
    // 2, 3}.
    r[n - 1].end = static_cast<std::uint16_t>(i + 1);
  }
  return r;
}();

// The names of each namespace in a table by a hash of the local name:
// looked up once per property and field met, it costs less than a search.
// The hash takes the length and the first and last four bytes (the names
// of a namespace that share those differ in length or wait in the probe).
constexpr std::uint32_t name_hash(std::size_t range, std::string_view local) {
  const std::size_t n = local.size();
  std::uint32_t h = (2166136261u ^ static_cast<std::uint32_t>(range)) * 16777619u;
  h = (h ^ static_cast<std::uint32_t>(n)) * 16777619u;
  const std::size_t head = n < 4 ? n : 4;
  for (std::size_t i = 0; i < head; ++i) h = (h ^ static_cast<unsigned char>(local[i])) * 16777619u;
  for (std::size_t i = n - head; i < n; ++i)
    h = (h ^ static_cast<unsigned char>(local[i])) * 16777619u;
  return h ^ (h >> 15);
}

constexpr std::size_t table_size = 1024;
// Keeps the table under a quarter full (at most 255 names in 1024 slots), so a probe for an
// unknown name meets an empty slot and ends. The mask in the probes also needs the size to be a
// power of two.
static_assert(iptc::xmp_names.size() < table_size / 4);

constexpr std::array<std::int16_t, table_size> name_table = [] {
  std::array<std::int16_t, table_size> t{};
  t.fill(-1);
  for (std::size_t r = 0; r < ns_ranges.size(); ++r)
    for (std::size_t i = ns_ranges[r].begin; i < ns_ranges[r].end; ++i) {
      std::size_t at = name_hash(r, iptc::xmp_names[i].local) & (table_size - 1);
      while (t[at] >= 0) at = (at + 1) & (table_size - 1);
      t[at] = static_cast<std::int16_t>(i);
    }
  return t;
}();

}  // namespace

// Index 0 is taken in both lists from the start: node 0 is the root, and namespace 0 is the empty
// name.
Model::Model() {
  nodes_.emplace_back();
  namespaces_.emplace_back();
}

void Model::clear() {
  nodes_.resize(1);
  nodes_[0] = Node{};
  store_.clear();
  namespaces_.resize(1);
  truncated_ = false;
}

// Swapping with a fresh object frees the memory, which clear() alone would keep. The new vector
// holds one node because the root must exist at all times. Buffers below the thresholds (4096
// nodes, 65536 bytes) stay for the next packet.
void Model::release() {
  if (nodes_.capacity() > 4096) std::vector<Node>(1).swap(nodes_);
  if (store_.capacity() > (std::size_t{1} << 16)) std::string().swap(store_);
  clear();
}

std::string_view Model::name(const Node &n) const {
  if (n.key >= 0) return iptc::xmp_names[static_cast<std::size_t>(n.key)].local;
  return {store_.data() + n.name_at, n.name_size};
}

std::string_view Model::ns(const Node &n) const {
  if (n.key >= 0) return iptc::xmp_names[static_cast<std::size_t>(n.key)].ns;
  return namespaces_[n.ns];
}

// The reference to the parent is taken after emplace_back(), which may move the nodes. Zero can
// mean "none" in the links because the root is nobody's child or sibling.
std::uint32_t Model::add(std::uint32_t parent) {
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  Node &p = nodes_[parent];
  if (p.last)
    nodes_[p.last].next = at;
  else
    p.first = at;
  p.last = at;
  ++p.count;
  return at;
}

// Returns an offset rather than a pointer, as a later append may move the store. Views got from
// name(), text() or lang() into the store do not outlast that either.
std::uint32_t Model::put(std::string_view s) {
  const auto at = static_cast<std::uint32_t>(store_.size());
  store_.append(s);
  return at;
}

void ModelBuilder::begin_packet() {
  mark_nodes_ = model_.nodes_.size();
  mark_store_ = model_.store_.size();
  mark_root_ = model_.nodes_[0];
  restart_packet();
}

// Cuts nodes and texts back to the marks, so offsets held by earlier nodes stay valid. Namespaces
// the packet added remain in the list, where later lookups find them again.
void ModelBuilder::restart_packet() {
  model_.nodes_.resize(mark_nodes_);
  model_.store_.resize(mark_store_);
  // The root is the one older node that a packet can add children to. If its last child was node 3
  // and the packet added node 4, the saved root ends at 3 again, but node 3 still links to 4.
  model_.nodes_[0] = mark_root_;
  // The last node of the root before the packet ends its chain again.
  if (model_.nodes_[0].last) model_.nodes_[model_.nodes_[0].last].next = 0;
  open_.clear();
  clear_text();
  collecting_ = false;
  // Views of namespaces point into the parser's buffer, which a new parse
  // fills anew.
  last_ns_data_ = nullptr;
  last_model_ns_data_ = nullptr;
}

void ModelBuilder::drop_packet() { restart_packet(); }

bool ModelBuilder::room() {
  if (model_.nodes_.size() < Model::node_limit) return true;
  model_.truncated_ = true;
  return false;
}

// Gives the name's place in iptc::xmp_names, or -1. Neighbouring names often share a namespace
// view, so the same address and length reuse the last range, including the result "not found",
// without comparing strings.
std::int16_t ModelBuilder::key_of(std::string_view ns, std::string_view local) {
  if (ns.data() != last_ns_data_ || ns.size() != last_ns_size_) {
    last_ns_data_ = ns.data();
    last_ns_size_ = ns.size();
    last_ns_range_ = -1;
    for (std::size_t i = 0; i < ns_ranges.size(); ++i)
      if (ns_ranges[i].ns == ns) {
        last_ns_range_ = static_cast<int>(i);
        break;
      }
  }
  if (last_ns_range_ < 0) return -1;
  const auto range = static_cast<std::size_t>(last_ns_range_);
  for (std::size_t at = name_hash(range, local) & (table_size - 1);;
       at = (at + 1) & (table_size - 1)) {
    const std::int16_t i = name_table[at];
    if (i < 0) return -1;
    const auto u = static_cast<std::size_t>(i);
    // Slots are shared by all namespaces, so an equal local name counts only if its place lies in
    // the range of this one.
    if (u >= ns_ranges[range].begin && u < ns_ranges[range].end &&
        iptc::xmp_names[u].local == local)
      return i;
  }
}

std::uint16_t ModelBuilder::ns_index(std::string_view ns) {
  if (ns.empty()) return 0;
  if (ns.data() == last_model_ns_data_ && ns.size() == last_model_ns_size_) return last_ns_index_;
  auto &list = model_.namespaces_;
  std::size_t i = 1;
  while (i < list.size() && list[i] != ns) ++i;
  // Names are kept for few namespaces; a packet of thousands keeps the
  // first ones and leaves the rest unnamed.
  if (i == list.size()) {
    // Returns before the cache is updated, so the remembered view stays paired with its own index.
    if (list.size() >= 4096) return 0;
    list.emplace_back(ns);
  }
  last_model_ns_data_ = ns.data();
  last_model_ns_size_ = ns.size();
  last_ns_index_ = static_cast<std::uint16_t>(i);
  return last_ns_index_;
}

void ModelBuilder::set_name(std::uint32_t at, std::int16_t key, const EventName &name) {
  model_.nodes_[at].key = key;
  if (key >= 0) return;
  const std::uint16_t ns = ns_index(name.ns);
  const std::uint32_t name_at = model_.put(name.local);
  Node &n = model_.nodes_[at];
  n.ns = ns;
  n.name_at = name_at;
  n.name_size = static_cast<std::uint32_t>(name.local.size());
}

void ModelBuilder::attribute_field(std::uint32_t parent, const EventAttribute &a,
                                   std::int16_t key) {
  if (!room()) return;
  const std::uint32_t at = model_.add(parent);
  // unknown_key (-2) asks for a lookup, while -1 says that one was made and found nothing, so it
  // is not repeated.
  set_name(at, key == unknown_key ? key_of(a.name.ns, a.name.local) : key, a.name);
  const std::uint32_t text_at = model_.put(a.value);
  Node &n = model_.nodes_[at];
  n.text_at = text_at;
  n.text_size = static_cast<std::uint32_t>(a.value.size());
}

void ModelBuilder::value(std::uint32_t parent, const EventName &name, bool item,
                         std::span<const EventAttribute> attributes, std::int16_t key) {
  // Even without room a frame is pushed, because end_element() pops one for every element. The
  // skip frame also keeps all that lies inside out of the model.
  if (!room()) {
    open_.push_back({Frame::skip, 0});
    return;
  }
  const std::uint32_t at = model_.add(parent);
  if (!item) set_name(at, key == unknown_key ? key_of(name.ns, name.local) : key, name);
  for (const EventAttribute &a : attributes) {
    switch (a.name.rdf) {
      case Rdf::xml_lang: {
        const std::uint32_t lang_at = model_.put(a.value);
        // The node is fetched by index in each case, since attribute_field() below may add a node
        // and move them all.
        Node &n = model_.nodes_[at];
        n.has_lang = true;
        n.lang_at = lang_at;
        n.lang_size = static_cast<std::uint32_t>(a.value.size());
        break;
      }
      case Rdf::resource: {
        const std::uint32_t text_at = model_.put(a.value);
        Node &n = model_.nodes_[at];
        n.resource = true;
        n.text_at = text_at;
        n.text_size = static_cast<std::uint32_t>(a.value.size());
        break;
      }
      case Rdf::parseType:
        // Set here so that an element without any fields still becomes a structure and its text is
        // not gathered.
        if (a.value == "Resource") model_.nodes_[at].kind = NodeKind::structure;
        break;
      case Rdf::none:
        model_.nodes_[at].kind = NodeKind::structure;
        attribute_field(at, a);
        break;
      default: break;  // rdf:about, rdf:nodeID, xml:space, ...
    }
  }
  const Node &n = model_.nodes_[at];
  // A resource already has its text from the attribute; gathering would overwrite it in
  // end_element().
  collecting_ = n.kind == NodeKind::simple && !n.resource;
  clear_text();
  open_.push_back({Frame::value, at});
}

void ModelBuilder::element(const EventName &name, std::span<const EventAttribute> attributes) {
  const Frame parent = open_.empty() ? Frame::outside : open_.back().frame;
  const std::uint32_t node = open_.empty() ? 0 : open_.back().node;
  switch (parent) {
    case Frame::outside:
      open_.push_back({name.rdf == Rdf::RDF ? Frame::rdf : Frame::outside, 0});
      return;
    case Frame::rdf:
      // A description: its attributes are simple properties.
      for (const EventAttribute &a : attributes) {
        if (a.name.rdf != Rdf::none) continue;
        const std::int16_t key = key_of(a.name.ns, a.name.local);
        if (wanted_ && !wanted_(key)) continue;
        attribute_field(0, a, key);
      }
      open_.push_back({Frame::description, 0});
      return;
    case Frame::description: {
      // Looked up here because the filter needs it, then handed on to spare a second lookup. Names
      // outside the standard reach the filter as -1.
      const std::int16_t key = key_of(name.ns, name.local);
      if (wanted_ && !wanted_(key)) {
        open_.push_back({Frame::skip, 0});
        return;
      }
      value(0, name, false, attributes, key);
      return;
    }
    case Frame::value: {
      // A child element means that the value is not a simple text, so text before or after the
      // child is dropped.
      collecting_ = false;
      Node &n = model_.nodes_[node];
      // The container gets no node of its own: its frame reuses the property's node, and the
      // rdf:li become that node's children. The kind is tested besides the count because an empty
      // array also has count 0, and a second container must not replace it. After a field has been
      // added, a container is stored as a further field.
      if ((name.rdf == Rdf::Bag || name.rdf == Rdf::Seq || name.rdf == Rdf::Alt) && n.count == 0 &&
          n.kind != NodeKind::array && !n.resource) {
        // An array, also where it is written inside rdf:parseType="Resource".
        n.kind = NodeKind::array;
        n.form = name.rdf == Rdf::Bag   ? ArrayForm::bag
                 : name.rdf == Rdf::Seq ? ArrayForm::seq
                                        : ArrayForm::alt;
        open_.push_back({Frame::array, node});
        return;
      }
      if (n.kind == NodeKind::array) {
        // Beside the array: not part of the value.
        open_.push_back({Frame::skip, 0});
        return;
      }
      // `n` must not be used past this point, as the calls below may add nodes and move it.
      n.kind = NodeKind::structure;
      if (name.rdf == Rdf::Description) {
        for (const EventAttribute &a : attributes)
          if (a.name.rdf == Rdf::none) attribute_field(node, a);
        open_.push_back({Frame::fields, node});
        return;
      }
      value(node, name, false, attributes);
      return;
    }
    case Frame::array:
      if (name.rdf == Rdf::li) {
        value(node, name, true, attributes);
        return;
      }
      open_.push_back({Frame::skip, 0});
      return;
    case Frame::fields: value(node, name, false, attributes); return;
    case Frame::skip: open_.push_back({Frame::skip, 0}); return;
  }
}

// The first piece is still only a view when a second arrives, so it is copied ahead of it: "ab"
// then "cd" gives "abcd". When copy_text() brings the first piece, the view is empty and adds
// nothing.
void ModelBuilder::join(std::string_view text) {
  if (!joined_) {
    text_.assign(first_);
    first_ = {};
    joined_ = true;
  }
  text_.append(text);
}

void ModelBuilder::end_element() {
  if (open_.empty()) return;
  const Open o = open_.back();
  open_.pop_back();
  // Other frames own no text; closing an array or an inner description just uncovers the value
  // frame beneath.
  if (o.frame != Frame::value) return;
  if (collecting_) {
    const std::string_view text = collected();
    // Stored before clear_text(), which would empty the buffer that the view may point into.
    const std::uint32_t text_at = model_.put(text);
    Node &n = model_.nodes_[o.node];
    n.text_at = text_at;
    n.text_size = static_cast<std::uint32_t>(text.size());
  }
  collecting_ = false;
  clear_text();
}

}  // namespace picmeta::xmp
