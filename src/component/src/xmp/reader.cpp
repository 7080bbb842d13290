// XmpReader: a packet parsed by pugixml, checked where pugixml does not
// check, its namespaces resolved and its RDF walked; the walk hands the
// nineteen fields' mapping (fields/xmp_mapping.cpp) and the general model
// (xmp/model.cpp) what they take.
#include "xmp.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "picmeta/text.hpp"
#include "xmp/packet.hpp"
#include "xmp/reader_impl.hpp"

namespace picmeta {

using namespace xmp;

namespace {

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

}  // namespace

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
      // A text without a reference is taken as it is (a view into the
      // parsed packet, which stays until the walk ends).
      if (markup.references && raw.find('&') != std::string_view::npos) {
        if (!model_text) return replace_references(raw, collecting ? &text : nullptr);
        event_text.clear();
        if (!replace_references(raw, &event_text)) return false;
        if (collecting) text.append(event_text);
        builder->copy_text(event_text);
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

bool XmpReader::lists_too_large() const { return impl_->too_large; }
bool XmpReader::memory_refused() const { return impl_->memory_refused; }
}  // namespace picmeta
