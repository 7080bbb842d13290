#include "xmp_write.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <charconv>
#include <cmath>
#include <pugixml.hpp>

#include "iptc/edit.hpp"
#include "picmeta/TPicMetaData.hpp"

namespace picmeta::detail {
namespace {

constexpr std::string_view ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view ns_xmp_note = "http://ns.adobe.com/xmp/note/";

// How a packet is parsed: every text kept as it reads (white space alone
// too, CDATA sections, comments, processing instructions), references
// replaced, line ends normalised and white space in attribute values made
// spaces as XML reads them; a DOCTYPE kept as a node to be refused.
constexpr unsigned parse_options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch; };
           return lower(p) == lower(q);
         });
}

// A name as written: its prefix (empty for none) and local part.
struct QName {
  std::string_view prefix;
  std::string_view local;
};

QName split(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// A namespace declaration ("xmlns" or "xmlns:p"); `prefix` is then the
// prefix it binds (empty for the default namespace).
bool is_declaration(std::string_view name, std::string_view &prefix) {
  if (!name.starts_with("xmlns")) return false;
  if (name.size() == 5) {
    prefix = {};
    return true;
  }
  if (name[5] != ':') return false;
  prefix = name.substr(6);
  return true;
}

bool is_declaration(std::string_view name) {
  std::string_view prefix;
  return is_declaration(name, prefix);
}

std::string qualified(std::string_view prefix, std::string_view local) {
  std::string name;
  name.reserve(prefix.size() + 1 + local.size());
  if (!prefix.empty()) (name += prefix) += ':';
  name += local;
  return name;
}

// The namespace bindings in scope while the tree is walked down: an element
// entered adds those it declares, and leaving it takes them away.  A prefix
// is looked for from the innermost binding; where there are many, through a
// table of the latest binding of each, so that packets with many
// declarations cost no more per name.
class Scope {
 public:
  // Adds the bindings that `e` declares; returns the mark to leave to.
  std::size_t enter(const pugi::xml_node &e) {
    const std::size_t mark = bindings_.size();
    for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
      std::string_view prefix;
      if (is_declaration(a.name(), prefix)) add(prefix, a.value(), e.internal_object());
    }
    return mark;
  }

  // Adds a binding that `element` (the innermost element entered) declares.
  void add(std::string_view prefix, std::string_view uri, const void *element) {
    bindings_.push_back({prefix, uri, element, none});
    if (indexed_) {
      index(bindings_.size() - 1);
    } else if (bindings_.size() > few) {
      indexed_ = true;
      for (std::size_t i = 0; i < bindings_.size(); ++i) index(i);
    }
  }

  void leave(std::size_t mark) {
    while (bindings_.size() > mark) {
      if (indexed_) latest_[bindings_.back().prefix] = bindings_.back().hidden;
      bindings_.pop_back();
    }
    if (indexed_ && bindings_.size() <= few) {
      latest_.clear();
      indexed_ = false;
    }
  }

  // The URI that `prefix` stands for (the empty prefix: the default
  // namespace); nothing when it is not bound.  An empty URI (xmlns="") is
  // no namespace.
  std::optional<std::string_view> uri(std::string_view prefix) const {
    if (prefix == "xml") return ns_xml;
    if (!indexed_) {
      for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b)
        if (b->prefix == prefix) return b->uri;
      return std::nullopt;
    }
    const auto it = latest_.find(prefix);
    if (it == latest_.end() || it->second == none) return std::nullopt;
    return bindings_[it->second].uri;
  }

  // The namespace of an element's or an attribute's name as written:
  // empty for none.
  std::string_view element_namespace(std::string_view prefix) const {
    return uri(prefix).value_or(std::string_view());
  }
  std::string_view attribute_namespace(std::string_view prefix) const {
    return prefix.empty() ? std::string_view() : element_namespace(prefix);
  }

  // A prefix in scope that stands for `uri` (for an attribute, not the
  // default namespace): the innermost element's declarations first, each
  // element's in their order, a prefix declared again further in passed
  // over.
  std::optional<std::string_view> prefix_for(std::string_view uri, bool attribute) const {
    for (std::size_t end = bindings_.size(); end > 0;) {
      std::size_t begin = end;
      while (begin > 0 && bindings_[begin - 1].element == bindings_[end - 1].element) --begin;
      for (std::size_t i = begin; i < end; ++i) {
        const Binding &b = bindings_[i];
        if (b.uri != uri || (attribute && b.prefix.empty())) continue;
        if (const auto now = this->uri(b.prefix); now && *now == uri) return b.prefix;
      }
      end = begin;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t none = SIZE_MAX;
  static constexpr std::size_t few = 16;  // bindings looked through one by one
  struct Binding {
    std::string_view prefix;
    std::string_view uri;
    const void *element;  // the element that declares it
    std::size_t hidden;   // the binding of the prefix it hides, or none
  };
  void index(std::size_t i) {
    std::size_t &last = latest_.try_emplace(bindings_[i].prefix, none).first->second;
    bindings_[i].hidden = last;
    last = i;
  }
  std::vector<Binding> bindings_;
  std::unordered_map<std::string_view, std::size_t> latest_;
  bool indexed_ = false;
};

bool named(const pugi::xml_node &n, const Scope &scope, std::string_view ns,
           std::string_view local) {
  const QName q = split(n.name());
  return n.type() == pugi::node_element && q.local == local &&
         scope.element_namespace(q.prefix) == ns;
}

// The field of `fields` whose property a name (namespace, local part) is,
// or nothing.
const FieldInfo *field_named(std::string_view ns, std::string_view local, const FieldSet &fields) {
  if (ns.empty()) return nullptr;
  for (const FieldInfo &f : field_table)
    if (fields[static_cast<std::size_t>(f.field)] && f.xmp_name == local && f.xmp_namespace == ns)
      return &f;
  return nullptr;
}

const FieldInfo *attribute_field(const pugi::xml_attribute &a, const Scope &scope,
                                 const FieldSet &fields) {
  const QName q = split(a.name());
  if (q.prefix.empty() || q.prefix == "xmlns") return nullptr;
  return field_named(scope.attribute_namespace(q.prefix), q.local, fields);
}

// The field of an element child of a description (its own declarations
// count for its name).
const FieldInfo *element_field(const pugi::xml_node &p, Scope &scope, const FieldSet &fields) {
  const std::size_t mark = scope.enter(p);
  const QName q = split(p.name());
  const FieldInfo *f = field_named(scope.element_namespace(q.prefix), q.local, fields);
  scope.leave(mark);
  return f;
}

// The form IPTC Core gives a field's property.
enum class Form { simple, alt, seq, bag };

Form form_of(const FieldInfo &f) {
  if (f.kind == FieldKind::list) return Form::bag;
  if (f.xmp_namespace == xmp_dc) {
    if (f.xmp_name == "creator") return Form::seq;
    return Form::alt;  // description, rights, title
  }
  return Form::simple;
}

std::string field_value(const FieldInfo &f, const TPicMetaData &values) {
  switch (f.kind) {
    case FieldKind::text: return values.text(f.field);
    case FieldKind::date: return iso_date(values.DateCreated());
    case FieldKind::number:
      return values.Priority() == 0 ? std::string() : std::to_string(values.Priority());
    case FieldKind::list: break;
  }
  return {};
}

std::string_view prefix_of(std::string_view uri) {
  if (uri == xmp_dc) return "dc";
  if (uri == xmp_photoshop) return "photoshop";
  if (uri == ns_xmp_note) return "xmpNote";
  if (uri == iptc::ns_Iptc4xmpCore) return "Iptc4xmpCore";
  if (uri == iptc::ns_Iptc4xmpExt) return "Iptc4xmpExt";
  if (uri == iptc::ns_plus) return "plus";
  if (uri == iptc::ns_xmpRights) return "xmpRights";
  if (uri == iptc::ns_xmp) return "xmp";
  if (uri == iptc::ns_exif) return "exif";
  return "ns";
}

// Sets the text of an element that holds nothing: none for an empty text,
// so that the element is written empty.
void set_text(pugi::xml_node e, std::string_view text) {
  if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

// Writes a node and its content as text, without indentation, escaped as
// the XMP Toolkit writes packets: in attribute values &, <, > and ", in
// text &, < and >, and control characters as references (a carriage
// return too: line ends are normalised when a packet is parsed, so a raw
// one would read back as a line feed).  With `out` null the bytes are only
// counted.
class Printer {
 public:
  explicit Printer(std::string *out) : out_(out) {}

  void node(const pugi::xml_node &n) {
    switch (n.type()) {
      case pugi::node_element: {
        put("<");
        put(n.name());
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
          put(" ");
          put(a.name());
          put("=\"");
          escaped(a.value(), true);
          put("\"");
        }
        if (!n.first_child()) {
          put("/>");
          break;
        }
        put(">");
        // The caller has checked the packet: it nests at most 100 levels.
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) node(c);
        put("</");
        put(n.name());
        put(">");
        break;
      }
      case pugi::node_pcdata: escaped(n.value(), false); break;
      case pugi::node_cdata: {
        // "]]>" in the text ends one section and starts another.
        std::string_view v = n.value();
        do {
          put("<![CDATA[");
          const std::size_t end = v.find("]]>");
          const std::size_t cut = end == std::string_view::npos ? v.size() : end + 2;
          put(v.substr(0, cut));
          v.remove_prefix(cut);
          put("]]>");
        } while (!v.empty());
        break;
      }
      case pugi::node_comment:
        put("<!--");
        put(n.value());
        put("-->");
        break;
      case pugi::node_pi: {
        put("<?");
        put(n.name());
        std::string_view v = n.value();
        if (!v.empty()) {
          put(" ");
          for (std::size_t end; (end = v.find("?>")) != std::string_view::npos;
               v.remove_prefix(end + 2)) {
            put(v.substr(0, end));
            put("? >");
          }
          put(v);
        }
        put("?>");
        break;
      }
      default:
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) node(c);
        break;
    }
  }
  std::size_t size() const { return size_; }

 private:
  void put(std::string_view s) {
    if (out_) out_->append(s);
    size_ += s.size();
  }
  void escaped(std::string_view s, bool attribute) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto ch = static_cast<unsigned char>(s[i]);
      std::string_view ref;
      char number[6] = {'&', '#', '0', '0', ';', '\0'};
      switch (ch) {
        case '&': ref = "&amp;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '"':
          if (attribute) ref = "&quot;";
          break;
        default:
          if (ch < 0x20 && (attribute || (ch != '\t' && ch != '\n'))) {
            number[2] = static_cast<char>('0' + ch / 10);
            number[3] = static_cast<char>('0' + ch % 10);
            ref = std::string_view(number, 5);
          }
          break;
      }
      if (ref.empty()) continue;
      put(s.substr(run, i - run));
      put(ref);
      run = i + 1;
    }
    put(s.substr(run));
  }

  std::string *out_;
  std::size_t size_ = 0;
};

// An element and its content as text, without indentation; with `out`
// null only counted.
std::size_t print(const pugi::xml_node &n, std::string *out) {
  Printer printer(out);
  printer.node(n);
  return printer.size();
}

// The bindings in scope at `at` (its own declarations included).
void scope_at(const pugi::xml_node &at, Scope &scope) {
  std::vector<pugi::xml_node> chain;
  for (pugi::xml_node n = at; n && n.type() == pugi::node_element; n = n.parent())
    chain.push_back(n);
  for (auto n = chain.rbegin(); n != chain.rend(); ++n) scope.enter(*n);
}

// Declares `prefix` for `uri` on `at`: after the declarations it has, or
// before its other attributes.
pugi::xml_attribute declare(pugi::xml_node at, std::string_view prefix, std::string_view uri) {
  pugi::xml_attribute last;
  for (pugi::xml_attribute a = at.first_attribute(); a; a = a.next_attribute())
    if (is_declaration(a.name())) last = a;
  const std::string name = prefix.empty() ? "xmlns" : qualified("xmlns", prefix);
  pugi::xml_attribute d =
      last ? at.insert_attribute_after(name.c_str(), last) : at.prepend_attribute(name.c_str());
  d.set_value(uri.data(), uri.size());
  return d;
}

// Prefixes for namespaces at an element, declared there where missing: for
// `uri`, a prefix in scope or else `preferred` or, where that stands for
// something else, a numbered one (for an attribute never the empty one).
// The bindings in scope are kept while the same element is asked about;
// forget() after elements were taken out of the tree.
class Prefixes {
 public:
  std::string get(pugi::xml_node at, std::string_view uri, std::string_view preferred,
                  bool attribute = false) {
    if (at != at_) {
      scope_ = Scope();
      scope_at(at, scope_);
      at_ = at;
    }
    if (const auto found = scope_.prefix_for(uri, attribute)) return std::string(*found);
    std::string p(preferred);
    for (int i = 1; scope_.uri(p); ++i) p = std::string(preferred) + std::to_string(i);
    const pugi::xml_attribute a = declare(at, p, uri);
    scope_.add(std::string_view(a.name()).substr(p.empty() ? 5 : 6), a.value(),
               at.internal_object());
    return p;
  }
  void forget() { at_ = pugi::xml_node(); }

 private:
  pugi::xml_node at_;
  Scope scope_;
};

std::string utf8(const QString &s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// A number as XMP writes it: a whole number without a point.
std::string number_text(double v) {
  char out[32];
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
    return std::to_string(static_cast<long long>(v));
  const auto r = std::to_chars(out, out + sizeof out, v);
  return std::string(out, r.ptr);
}

}  // namespace

struct XmpDocument::Impl {
  pugi::xml_document doc;

  pugi::xml_node root() const { return doc.document_element(); }

  // Calls `visit(rdf, scope)` for every rdf:RDF element in document order
  // (not looking inside one), with the bindings in scope there.
  template <class Visit>
  void for_each_rdf(Visit &&visit) const {
    Scope scope;
    if (const pugi::xml_node r = root()) find_rdf(r, scope, visit);
  }
  template <class Visit>
  static void find_rdf(const pugi::xml_node &n, Scope &scope, Visit &visit) {
    // The caller has checked the packet: it nests at most 100 levels.
    const std::size_t mark = scope.enter(n);
    if (named(n, scope, ns_rdf, "RDF")) {
      visit(n, scope);
    } else {
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) find_rdf(c, scope, visit);
    }
    scope.leave(mark);
  }

  // Calls `visit(description, scope)` for every element child of an
  // rdf:RDF element, in document order.
  template <class Visit>
  void for_each_description(Visit &&visit) const {
    for_each_rdf([&](const pugi::xml_node &rdf, Scope &scope) {
      for (pugi::xml_node d = rdf.first_child(); d; d = d.next_sibling()) {
        if (d.type() != pugi::node_element) continue;
        const std::size_t mark = scope.enter(d);
        visit(d, scope);
        scope.leave(mark);
      }
    });
  }

  // The first description, made (and an rdf:RDF) if need be.
  pugi::xml_node first_description() {
    pugi::xml_node first, rdf;
    for_each_rdf([&](const pugi::xml_node &r, Scope &) {
      if (!rdf) rdf = r;
      if (!first)
        for (pugi::xml_node d = r.first_child(); d && !first; d = d.next_sibling())
          if (d.type() == pugi::node_element) first = d;
    });
    if (first) return first;
    if (!rdf) {
      rdf = root().append_child("rdf:RDF");
      declare(rdf, "rdf", ns_rdf);
    }
    Prefixes prefixes;
    pugi::xml_node d = rdf.append_child(pugi::node_element);
    d.set_name(qualified(prefixes.get(rdf, ns_rdf, "rdf"), "Description").c_str());
    d.append_attribute(qualified(prefixes.get(d, ns_rdf, "rdf", true), "about").c_str()) = "";
    return d;
  }

  // The property element of `f` with the value of `values`, made in the
  // description `d` before `before` (at its end when that is null), its
  // namespaces declared on `d` where missing.
  static void make_property(pugi::xml_node d, const pugi::xml_node &before, const FieldInfo &f,
                            const TPicMetaData &values, Prefixes &prefixes) {
    const std::string ns = prefixes.get(d, f.xmp_namespace, prefix_of(f.xmp_namespace));
    const std::string rdf = prefixes.get(d, ns_rdf, "rdf");
    const std::string name = qualified(ns, f.xmp_name);
    pugi::xml_node p =
        before ? d.insert_child_before(name.c_str(), before) : d.append_child(name.c_str());
    const Form form = form_of(f);
    if (form == Form::simple) {
      set_text(p, field_value(f, values));
      return;
    }
    const char *array = form == Form::alt ? "Alt" : form == Form::seq ? "Seq" : "Bag";
    pugi::xml_node a = p.append_child(qualified(rdf, array).c_str());
    const std::string li = qualified(rdf, "li");
    if (form == Form::bag) {
      for (const std::string &e : *values.list(f.field)) set_text(a.append_child(li.c_str()), e);
    } else {
      pugi::xml_node item = a.append_child(li.c_str());
      if (form == Form::alt) item.append_attribute("xml:lang") = "x-default";
      set_text(item, field_value(f, values));
    }
  }

  // In an existing rdf:Alt property, the x-default item set to `text` and
  // the other languages kept.  False when `p` is no such property.
  static bool update_alt(pugi::xml_node p, std::string_view text, Prefixes &prefixes) {
    for (pugi::xml_attribute a = p.first_attribute(); a; a = a.next_attribute())
      if (!is_declaration(a.name())) return false;
    Scope scope;
    scope_at(p, scope);
    pugi::xml_node alt;
    for (pugi::xml_node n = p.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) {
        if (alt) return false;
        alt = n;
      } else if (n.type() != pugi::node_pcdata) {
        return false;
      }
    }
    if (!alt) return false;
    scope.enter(alt);
    if (!named(alt, scope, ns_rdf, "Alt")) return false;
    pugi::xml_node chosen;
    for (pugi::xml_node li = alt.first_child(); li; li = li.next_sibling()) {
      if (li.type() != pugi::node_element) continue;
      const std::size_t mark = scope.enter(li);
      const bool is_li = named(li, scope, ns_rdf, "li");
      scope.leave(mark);
      if (!is_li) return false;
      for (pugi::xml_node k = li.first_child(); k; k = k.next_sibling())
        if (k.type() == pugi::node_element) return false;
      const pugi::xml_attribute lang = li.attribute("xml:lang");
      if (!chosen && lang && ascii_iequal(lang.value(), "x-default")) chosen = li;
    }
    if (!chosen) {
      const std::string name = qualified(prefixes.get(alt, ns_rdf, "rdf"), "li");
      pugi::xml_node first =
          alt.find_child([](const pugi::xml_node &n) { return n.type() == pugi::node_element; });
      chosen =
          first ? alt.insert_child_before(name.c_str(), first) : alt.append_child(name.c_str());
      chosen.append_attribute("xml:lang") = "x-default";
    }
    chosen.remove_children();
    set_text(chosen, text);
    return true;
  }

  // The namespaces that names in `n` (a property or an element in it) use
  // but that the property does not declare, in the order they are first
  // used: added to `out` (prefix and URI) unless `seen` has them.
  // `outside` holds the bindings in scope at `n`'s parent, `inside` those
  // that the property declares down to there.
  using Declarations = std::vector<std::pair<std::string_view, std::string_view>>;
  static void used_from_outside(const pugi::xml_node &n, Scope &outside, Scope &inside,
                                std::unordered_set<std::string_view> &seen, Declarations &out) {
    const std::size_t outer = outside.enter(n), inner = inside.enter(n);
    auto use = [&](std::string_view prefix, bool attribute) {
      if (prefix == "xml" || (attribute && prefix.empty()) || inside.uri(prefix)) return;
      const auto uri = outside.uri(prefix);
      if (!uri || uri->empty() || !seen.insert(prefix).second) return;
      out.emplace_back(prefix, *uri);
    };
    use(split(n.name()).prefix, false);
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
      if (!is_declaration(a.name())) use(split(a.name()).prefix, true);
    // The caller has checked the packet: it nests at most 100 levels.
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) used_from_outside(c, outside, inside, seen, out);
    inside.leave(inner);
    outside.leave(outer);
  }
  // The members of a structure as the old packet wrote it (`old` a
  // property element or an rdf:li): elements of an rdf:parseType="Resource"
  // element or of a nested rdf:Description, and attributes of the
  // description or of the element itself.
  struct OldMembers {
    pugi::xml_node container;
    std::vector<pugi::xml_node> elements;
    std::vector<pugi::xml_attribute> attributes;
    pugi::xml_node attributes_on;
  };
  static bool is_rdf(const pugi::xml_node &n, std::string_view local) {
    if (n.type() != pugi::node_element) return false;
    Scope scope;
    scope_at(n, scope);
    const QName q = split(n.name());
    return q.local == local && scope.element_namespace(q.prefix) == ns_rdf;
  }
  static bool is_rdf_attribute(const pugi::xml_attribute &a, Scope &scope) {
    const QName q = split(a.name());
    return is_declaration(a.name()) || q.prefix == "xml" ||
           (!q.prefix.empty() && scope.attribute_namespace(q.prefix) == ns_rdf);
  }
  static OldMembers members_of(const pugi::xml_node &old) {
    OldMembers m;
    if (!old) return m;
    pugi::xml_node holder = old;
    pugi::xml_node only;
    std::size_t count = 0;
    for (pugi::xml_node c = old.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) {
        ++count;
        only = c;
      }
    if (count == 1 && is_rdf(only, "Description"))
      holder = only;
    else if (count > 0 && std::string_view(old.attribute("rdf:parseType").value()) != "Resource") {
      // An array or a value of another form: no members.
      bool resource = false;
      Scope scope;
      scope_at(old, scope);
      for (pugi::xml_attribute a = old.first_attribute(); a; a = a.next_attribute()) {
        const QName q = split(a.name());
        if (q.local == "parseType" && !q.prefix.empty() &&
            scope.attribute_namespace(q.prefix) == ns_rdf &&
            std::string_view(a.value()) == "Resource")
          resource = true;
      }
      if (!resource) return m;
    }
    m.container = holder;
    Scope scope;
    scope_at(holder, scope);
    for (pugi::xml_attribute a = holder.first_attribute(); a; a = a.next_attribute())
      if (!is_rdf_attribute(a, scope)) m.attributes.push_back(a);
    m.attributes_on = holder;
    for (pugi::xml_node c = holder.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) m.elements.push_back(c);
    return m;
  }
  // The namespace and local name of a member.
  static std::pair<std::string, std::string> name_of(const pugi::xml_node &n) {
    Scope scope;
    scope_at(n, scope);
    const QName q = split(n.name());
    return {std::string(scope.element_namespace(q.prefix)), std::string(q.local)};
  }
  static std::pair<std::string, std::string> name_of(const pugi::xml_attribute &a,
                                                     const pugi::xml_node &on) {
    Scope scope;
    scope_at(on, scope);
    const QName q = split(a.name());
    return {std::string(scope.attribute_namespace(q.prefix)), std::string(q.local)};
  }
  // The items of an old array property or field (rdf:li of its array).
  static std::vector<pugi::xml_node> items_of(const pugi::xml_node &old) {
    std::vector<pugi::xml_node> items;
    if (!old) return items;
    for (pugi::xml_node a = old.first_child(); a; a = a.next_sibling()) {
      if (a.type() != pugi::node_element) continue;
      for (pugi::xml_node li = a.first_child(); li; li = li.next_sibling())
        if (li.type() == pugi::node_element) items.push_back(li);
      break;
    }
    return items;
  }

  // Writes the value of a property or field (`row`, its list where `list`)
  // into the element `e` (whose namespaces are declared on `d` where
  // missing).  `old` is the element that held it before (or null) and
  // `was` the value it read as: members of its structures that the
  // standard does not define (another schema's fields) are kept.
  static void write_value(pugi::xml_node d, pugi::xml_node e, const iptc::Property &row, bool list,
                          const QJsonValue &v, const pugi::xml_node &old, const QJsonValue &was,
                          Prefixes &prefixes) {
    const std::string rdf = prefixes.get(d, ns_rdf, "rdf");
    if (list) {
      pugi::xml_node a =
          e.append_child(qualified(rdf, detail::is_ordered(row) ? "Seq" : "Bag").c_str());
      const std::string li = qualified(rdf, "li");
      const QJsonArray items = v.toArray();
      const QJsonArray before = was.toArray();
      const std::vector<pugi::xml_node> old_items = items_of(old);
      const bool matched = static_cast<qsizetype>(old_items.size()) == before.size();
      // Each new item's old item: an equal one not taken yet, else the one
      // at its place.
      std::vector<bool> taken(old_items.size());
      std::vector<qsizetype> from(static_cast<std::size_t>(items.size()), -1);
      if (matched) {
        for (qsizetype i = 0; i < items.size(); ++i)
          for (qsizetype j = 0; j < before.size(); ++j)
            if (!taken[static_cast<std::size_t>(j)] && before.at(j) == items.at(i)) {
              taken[static_cast<std::size_t>(j)] = true;
              from[static_cast<std::size_t>(i)] = j;
              break;
            }
        for (qsizetype i = 0; i < items.size() && i < before.size(); ++i)
          if (from[static_cast<std::size_t>(i)] < 0 && !taken[static_cast<std::size_t>(i)]) {
            taken[static_cast<std::size_t>(i)] = true;
            from[static_cast<std::size_t>(i)] = i;
          }
      }
      for (qsizetype i = 0; i < items.size(); ++i) {
        const qsizetype j = from[static_cast<std::size_t>(i)];
        write_value(d, a.append_child(li.c_str()), row, false, items.at(i),
                    j >= 0 ? old_items[static_cast<std::size_t>(j)] : pugi::xml_node(),
                    j >= 0 ? before.at(j) : QJsonValue(), prefixes);
      }
      return;
    }
    if (row.format == iptc::Format::alt_lang) {
      pugi::xml_node a = e.append_child(qualified(rdf, "Alt").c_str());
      const std::string li = qualified(rdf, "li");
      const QJsonObject o = v.toObject();
      const auto put = [&](const QString &lang, const QJsonValue &text) {
        pugi::xml_node item = a.append_child(li.c_str());
        item.append_attribute("xml:lang") = utf8(lang).c_str();
        set_text(item, utf8(text.toString()));
      };
      for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() == QLatin1String("x-default")) put(it.key(), it.value());
      for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() != QLatin1String("x-default")) put(it.key(), it.value());
      return;
    }
    if (row.datatype == iptc::Datatype::structure && row.structure >= 0) {
      e.append_attribute(qualified(rdf, "parseType").c_str()) = "Resource";
      const QJsonObject o = v.toObject();
      const QJsonObject before = was.toObject();
      const iptc::Structure &st = iptc::structures[static_cast<std::size_t>(row.structure)];
      const OldMembers m = members_of(old);
      bool any = false;
      // A member the new value or the reading of the old one has: written
      // from the value.  Others (another schema's, or a form the reading
      // did not take) are kept as they were.
      const auto known = [&](std::string_view ns, std::string_view local) {
        const auto taken = [&](const iptc::Property &f) {
          const QString key = QString::fromUtf8(f.id.data(), static_cast<qsizetype>(f.id.size()));
          return f.xmp_namespace == ns && f.xmp_name == local &&
                 (o.contains(key) || before.contains(key));
        };
        bool holds_any = false;
        for (std::size_t i = st.first; i < st.first + st.count; ++i) {
          const iptc::Property &f = iptc::structure_fields[i];
          if (f.datatype == iptc::Datatype::any) holds_any = true;
          if (taken(f)) return true;
        }
        if (holds_any)
          for (const iptc::Property &p : iptc::properties)
            if (taken(p)) return true;
        return false;
      };
      const auto field = [&](const iptc::Property &f) {
        const QString key = QString::fromUtf8(f.id.data(), static_cast<qsizetype>(f.id.size()));
        const QJsonValue fv = o.value(key);
        if (fv.isUndefined() || fv.isNull() || f.xmp_namespace.empty()) return;
        pugi::xml_node was_node;
        for (const pugi::xml_node &c : m.elements) {
          const auto [ns, local] = name_of(c);
          if (ns == f.xmp_namespace && local == f.xmp_name) was_node = c;
        }
        const std::string ns = prefixes.get(d, f.xmp_namespace, prefix_of(f.xmp_namespace));
        pugi::xml_node c = e.append_child(qualified(ns, f.xmp_name).c_str());
        write_value(d, c, f, f.occurrence == iptc::Occurrence::multi, fv, was_node,
                    before.value(key), prefixes);
      };
      for (std::size_t i = st.first; i < st.first + st.count; ++i) {
        if (iptc::structure_fields[i].datatype == iptc::Datatype::any)
          any = true;
        else
          field(iptc::structure_fields[i]);
      }
      // An image region's properties of the standard, in its order.
      if (any)
        for (const iptc::Property &p : iptc::properties) field(p);
      // What the old structure held besides: kept as it was.
      for (const pugi::xml_attribute &a : m.attributes) {
        const auto [ns, local] = name_of(a, m.attributes_on);
        if (ns.empty() || known(ns, local)) continue;
        const std::string prefix = prefixes.get(d, ns, split(a.name()).prefix);
        set_text(e.append_child(qualified(prefix, local).c_str()), a.value());
      }
      for (const pugi::xml_node &c : m.elements) {
        const auto [ns, local] = name_of(c);
        if (ns.empty() || known(ns, local)) continue;
        Scope outside, inside;
        scope_at(c.parent(), outside);
        std::unordered_set<std::string_view> seen;
        Declarations declarations;
        used_from_outside(c, outside, inside, seen, declarations);
        pugi::xml_node copy = e.append_copy(c);
        for (const auto &[prefix, uri] : declarations) {
          const std::string name = prefix.empty() ? "xmlns" : qualified("xmlns", prefix);
          copy.prepend_attribute(name.c_str()).set_value(uri.data(), uri.size());
        }
      }
      return;
    }
    if (v.isDouble()) {
      set_text(e, number_text(v.toDouble()));
      return;
    }
    set_text(e, utf8(v.toString()));
  }
};

XmpDocument::XmpDocument() : impl_(std::make_unique<Impl>()) {}
XmpDocument::~XmpDocument() = default;

// pugixml checks less than XML asks (names, namespaces, references,
// attributes given twice, characters); every caller loads only text that
// XmpReader has read without refusing it, which makes those checks.
std::string XmpDocument::load(std::string_view text) {
  impl_->doc.reset();
  static constexpr std::string_view skeleton =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"\"/></rdf:RDF></x:xmpmeta>";
  if (text.empty()) text = skeleton;
  const pugi::xml_parse_result result =
      impl_->doc.load_buffer(text.data(), text.size(), parse_options, pugi::encoding_utf8);
  if (result.status != pugi::status_ok) {
    impl_->doc.reset();
    return "the XMP packet is not well-formed XML";
  }
  for (pugi::xml_node n = impl_->doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      impl_->doc.reset();
      return "the XMP packet holds a DOCTYPE declaration";
    }
  }
  if (!impl_->root()) return "the XMP packet has no element";
  return {};
}

bool XmpDocument::holds_any(const FieldSet &fields) const {
  bool found = false;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_attribute a = d.first_attribute(); a && !found; a = a.next_attribute())
      found = attribute_field(a, scope, fields) != nullptr;
    for (pugi::xml_node p = d.first_child(); p && !found; p = p.next_sibling())
      found = p.type() == pugi::node_element && element_field(p, scope, fields);
  });
  return found;
}

void XmpDocument::set(const FieldSet &fields, const TPicMetaData &values, bool add) {
  // Where each field's properties are now: attributes of descriptions, and
  // elements in document order.
  struct Places {
    std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> attributes;
    std::vector<pugi::xml_node> elements;
  };
  std::array<Places, field_count> places;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_attribute a = d.first_attribute(); a; a = a.next_attribute())
      if (const FieldInfo *f = attribute_field(a, scope, fields))
        places[static_cast<std::size_t>(f->field)].attributes.emplace_back(d, a);
    for (pugi::xml_node p = d.first_child(); p; p = p.next_sibling())
      if (p.type() == pugi::node_element)
        if (const FieldInfo *f = element_field(p, scope, fields))
          places[static_cast<std::size_t>(f->field)].elements.push_back(p);
  });
  // The description that new properties go to, and the namespaces in scope
  // where properties are made.
  pugi::xml_node first_description;
  Prefixes prefixes;
  for (const FieldInfo &f : field_table) {
    if (!fields[static_cast<std::size_t>(f.field)]) continue;
    Places &at = places[static_cast<std::size_t>(f.field)];
    const bool has = values.Has(f.field) && add;
    for (auto &[d, a] : at.attributes) d.remove_attribute(a);
    // The first element stays (to be replaced) where the field has a value.
    const pugi::xml_node first =
        has && !at.elements.empty() ? at.elements.front() : pugi::xml_node();
    if (at.elements.size() > (first ? 1 : 0)) {
      for (pugi::xml_node &p : at.elements)
        if (p != first) p.parent().remove_child(p);
      prefixes.forget();
    }
    if (!has) continue;
    if (first && form_of(f) == Form::alt &&
        Impl::update_alt(first, field_value(f, values), prefixes))
      continue;
    if (first) {
      pugi::xml_node d = first.parent();
      Impl::make_property(d, first, f, values, prefixes);
      d.remove_child(first);
      prefixes.forget();
    } else {
      if (!first_description) first_description = impl_->first_description();
      Impl::make_property(first_description, pugi::xml_node(), f, values, prefixes);
    }
  }
}

bool XmpDocument::holds(const iptc::Property &p) const {
  bool found = false;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_attribute a = d.first_attribute(); a && !found; a = a.next_attribute()) {
      const QName q = split(a.name());
      found = !q.prefix.empty() && q.prefix != "xmlns" && q.local == p.xmp_name &&
              scope.attribute_namespace(q.prefix) == p.xmp_namespace;
    }
    for (pugi::xml_node e = d.first_child(); e && !found; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::size_t mark = scope.enter(e);
      found = named(e, scope, p.xmp_namespace, p.xmp_name);
      scope.leave(mark);
    }
  });
  return found;
}

void XmpDocument::set_property(const iptc::Property &p, const QJsonValue &value,
                               const QJsonValue &was) {
  std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> attributes;
  std::vector<pugi::xml_node> elements;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_attribute a = d.first_attribute(); a; a = a.next_attribute()) {
      const QName q = split(a.name());
      if (!q.prefix.empty() && q.prefix != "xmlns" && q.local == p.xmp_name &&
          scope.attribute_namespace(q.prefix) == p.xmp_namespace)
        attributes.emplace_back(d, a);
    }
    for (pugi::xml_node e = d.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::size_t mark = scope.enter(e);
      if (named(e, scope, p.xmp_namespace, p.xmp_name)) elements.push_back(e);
      scope.leave(mark);
    }
  });
  for (auto &[d, a] : attributes) d.remove_attribute(a);
  const bool has = !value.isUndefined() && !value.isNull();
  const pugi::xml_node first = has && !elements.empty() ? elements.front() : pugi::xml_node();
  for (pugi::xml_node &e : elements)
    if (e != first) e.parent().remove_child(e);
  if (!has) return;
  Prefixes prefixes;
  pugi::xml_node d = first ? first.parent() : impl_->first_description();
  const std::string ns = prefixes.get(d, p.xmp_namespace, prefix_of(p.xmp_namespace));
  const std::string name = qualified(ns, p.xmp_name);
  pugi::xml_node e =
      first ? d.insert_child_before(name.c_str(), first) : d.append_child(name.c_str());
  Impl::write_value(d, e, p, p.occurrence == iptc::Occurrence::multi, value, first, was, prefixes);
  if (first) d.remove_child(first);
}

void XmpDocument::set_extended_guid(std::string_view guid) {
  std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> attributes;
  std::vector<pugi::xml_node> elements;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_attribute a = d.first_attribute(); a; a = a.next_attribute()) {
      const QName q = split(a.name());
      if (q.local == "HasExtendedXMP" && !q.prefix.empty() && q.prefix != "xmlns" &&
          scope.attribute_namespace(q.prefix) == ns_xmp_note)
        attributes.emplace_back(d, a);
    }
    for (pugi::xml_node p = d.first_child(); p; p = p.next_sibling()) {
      if (p.type() != pugi::node_element) continue;
      const std::size_t mark = scope.enter(p);
      if (named(p, scope, ns_xmp_note, "HasExtendedXMP")) elements.push_back(p);
      scope.leave(mark);
    }
  });
  for (auto &[d, a] : attributes) d.remove_attribute(a);
  for (pugi::xml_node &p : elements) p.parent().remove_child(p);
  if (guid.empty()) return;
  pugi::xml_node d = impl_->first_description();
  Prefixes prefixes;
  const std::string prefix = prefixes.get(d, ns_xmp_note, "xmpNote", true);
  d.append_attribute(qualified(prefix, "HasExtendedXMP").c_str())
      .set_value(guid.data(), guid.size());
}

bool XmpDocument::move_largest(XmpDocument &to, std::size_t limit) {
  struct Candidate {
    pugi::xml_node node;
    std::size_t size;
    // What a copy elsewhere must declare: the namespaces the property uses
    // from outside it (the declarations stay where they are until the
    // property is moved).
    Impl::Declarations declarations;
  };
  std::vector<Candidate> candidates;
  impl_->for_each_description([&](const pugi::xml_node &d, Scope &scope) {
    for (pugi::xml_node p = d.first_child(); p; p = p.next_sibling()) {
      if (p.type() != pugi::node_element) continue;
      const std::size_t mark = scope.enter(p);
      const bool guid = named(p, scope, ns_xmp_note, "HasExtendedXMP");
      scope.leave(mark);
      if (guid) continue;
      Candidate c{p, print(p, nullptr), {}};
      Scope inside;
      std::unordered_set<std::string_view> seen;
      Impl::used_from_outside(p, scope, inside, seen, c.declarations);
      candidates.push_back(std::move(c));
    }
  });
  std::ranges::stable_sort(candidates,
                           [](const Candidate &a, const Candidate &b) { return a.size > b.size; });
  pugi::xml_node target = to.impl_->first_description();
  // The packet's size, less each property moved: an element is written
  // the same wherever it stands, and a description left without content
  // is written as an empty element ("/>" for ">" and its end tag).
  std::size_t size = serialise(0, false).size();
  for (const Candidate &cand : candidates) {
    if (size <= limit) return true;
    pugi::xml_node copy = target.append_copy(cand.node);
    // Declared after the property's own declarations.
    pugi::xml_attribute after;
    for (pugi::xml_attribute a = copy.first_attribute(); a; a = a.next_attribute())
      if (is_declaration(a.name())) after = a;
    for (const auto &[prefix, uri] : cand.declarations) {
      const std::string name = prefix.empty() ? "xmlns" : qualified("xmlns", prefix);
      after = after ? copy.insert_attribute_after(name.c_str(), after)
                    : copy.prepend_attribute(name.c_str());
      after.set_value(uri.data(), uri.size());
    }
    pugi::xml_node d = cand.node.parent();
    d.remove_child(cand.node);
    size -= cand.size;
    if (!d.first_child()) size -= std::strlen(d.name()) + 2;
  }
  return serialise(0, false).size() <= limit;
}

std::string XmpDocument::serialise(std::size_t padding, bool wrap) const {
  std::string out;
  if (wrap) out = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  if (const pugi::xml_node r = impl_->root()) print(r, &out);
  if (!wrap) return out;
  out += '\n';
  // White space in lines of 100, as writers of XMP pad packets to be
  // changed in place.
  for (std::size_t left = padding; left > 0;) {
    const std::size_t line = std::min<std::size_t>(left, 100);
    out.append(line - 1, ' ');
    out += '\n';
    left -= line;
  }
  out += "<?xpacket end=\"w\"?>";
  return out;
}

}  // namespace picmeta::detail
