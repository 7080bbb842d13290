#include "xmp_write.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "picmeta/TPicMetaData.hpp"

namespace picmeta::detail {
namespace {

constexpr const char *ns_rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char *ns_xmp_note = "http://ns.adobe.com/xmp/note/";
constexpr const char *ns_meta = "adobe:ns:meta/";

const xmlChar *x(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
const char *c(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

bool equal(const xmlChar *a, std::string_view b) { return a && std::string_view(c(a)) == b; }

bool named(const xmlNode *n, std::string_view ns, std::string_view local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && equal(n->ns->href, ns) &&
         equal(n->name, local);
}

bool is_field(const xmlNs *ns, const xmlChar *name, const FieldInfo &f) {
  return ns && equal(ns->href, f.xmp_namespace) && equal(name, f.xmp_name);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch; };
           return lower(p) == lower(q);
         });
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

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Messages of the parser are not printed; a failed parse is reported by
// its result.
void quiet(void *, xmlErrorPtr) {}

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

}  // namespace

struct XmpDocument::Impl {
  xmlDocPtr doc = nullptr;

  ~Impl() { reset(); }
  void reset() {
    if (doc) xmlFreeDoc(doc);
    doc = nullptr;
  }

  xmlNodePtr root() const { return doc ? xmlDocGetRootElement(doc) : nullptr; }

  // Every rdf:RDF element, in document order (not looking inside one).
  void rdf_elements(xmlNodePtr n, std::vector<xmlNodePtr> &out) const {
    for (; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      if (named(n, ns_rdf, "RDF"))
        out.push_back(n);
      else
        rdf_elements(n->children, out);
    }
  }

  std::vector<xmlNodePtr> descriptions() const {
    std::vector<xmlNodePtr> rdfs, out;
    rdf_elements(root(), rdfs);
    for (xmlNodePtr r : rdfs)
      for (xmlNodePtr d = r->children; d; d = d->next)
        if (d->type == XML_ELEMENT_NODE) out.push_back(d);
    return out;
  }

  // The first description, made (and an rdf:RDF, and x:xmpmeta) if need be.
  xmlNodePtr first_description() {
    if (const auto all = descriptions(); !all.empty()) return all.front();
    std::vector<xmlNodePtr> rdfs;
    rdf_elements(root(), rdfs);
    xmlNodePtr rdf = rdfs.empty() ? nullptr : rdfs.front();
    if (!rdf) {
      xmlNodePtr parent = root();
      rdf = xmlNewDocNode(doc, nullptr, x("RDF"), nullptr);
      xmlSetNs(rdf, xmlNewNs(rdf, x(ns_rdf), x("rdf")));
      if (parent)
        xmlAddChild(parent, rdf);
      else
        xmlDocSetRootElement(doc, rdf);
    }
    xmlNodePtr d = xmlNewDocNode(doc, nullptr, x("Description"), nullptr);
    xmlAddChild(rdf, d);
    xmlSetNs(d, rdf_ns(d));
    xmlSetNsProp(d, rdf_ns(d), x("about"), x(""));
    return d;
  }

  xmlNsPtr rdf_ns(xmlNodePtr at) {
    if (xmlNsPtr ns = xmlSearchNsByHref(doc, at, x(ns_rdf))) return ns;
    return xmlNewNs(at, x(ns_rdf), x("rdf"));
  }

  // A namespace for `uri` in scope at `at`, declared there if need be, with
  // `prefix` or, where that prefix means something else, a numbered one.
  xmlNsPtr namespace_for(xmlNodePtr at, std::string_view uri, std::string_view prefix) {
    const std::string href(uri);
    if (xmlNsPtr ns = xmlSearchNsByHref(doc, at, x(href.c_str()))) return ns;
    std::string p(prefix);
    for (int i = 1; xmlSearchNs(doc, at, x(p.c_str())); ++i)
      p = std::string(prefix) + std::to_string(i);
    return xmlNewNs(at, x(href.c_str()), x(p.c_str()));
  }

  static std::string_view prefix_of(std::string_view uri) {
    if (uri == xmp_dc) return "dc";
    if (uri == xmp_photoshop) return "photoshop";
    if (uri == ns_xmp_note) return "xmpNote";
    return "ns";
  }

  xmlNodePtr text_node(xmlNodePtr parent, xmlNsPtr ns, const char *name, std::string_view text) {
    xmlNodePtr n = xmlNewDocNode(doc, ns, x(name), nullptr);
    if (!text.empty())
      xmlNodeAddContentLen(n, reinterpret_cast<const xmlChar *>(text.data()),
                           static_cast<int>(text.size()));
    if (parent) xmlAddChild(parent, n);
    return n;
  }

  // The property element of `f` with the value of `values`, made for the
  // description `d` (its namespaces declared there where missing).
  xmlNodePtr make_property(xmlNodePtr d, const FieldInfo &f, const TPicMetaData &values) {
    const std::string name(f.xmp_name);
    xmlNsPtr ns = namespace_for(d, f.xmp_namespace, prefix_of(f.xmp_namespace));
    xmlNsPtr rdf = rdf_ns(d);
    const Form form = form_of(f);
    if (form == Form::simple) return text_node(nullptr, ns, name.c_str(), field_value(f, values));
    xmlNodePtr p = xmlNewDocNode(doc, ns, x(name.c_str()), nullptr);
    const char *array = form == Form::alt ? "Alt" : form == Form::seq ? "Seq" : "Bag";
    xmlNodePtr a = xmlNewDocNode(doc, rdf, x(array), nullptr);
    xmlAddChild(p, a);
    if (form == Form::bag) {
      for (const std::string &e : *values.list(f.field)) text_node(a, rdf, "li", e);
    } else {
      xmlNodePtr li = text_node(a, rdf, "li", field_value(f, values));
      if (form == Form::alt) xmlSetProp(li, x("xml:lang"), x("x-default"));
    }
    return p;
  }

  // In an existing rdf:Alt property, the x-default item set to `text` and
  // the other languages kept.  False when `p` is no such property.
  bool update_alt(xmlNodePtr p, std::string_view text) {
    xmlNodePtr alt = nullptr;
    for (xmlNodePtr n = p->children; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) {
        if (alt || !named(n, ns_rdf, "Alt")) return false;
        alt = n;
      } else if (n->type != XML_TEXT_NODE) {
        return false;
      }
    }
    if (!alt || p->properties) return false;
    xmlNodePtr chosen = nullptr;
    for (xmlNodePtr li = alt->children; li; li = li->next) {
      if (li->type != XML_ELEMENT_NODE) continue;
      if (!named(li, ns_rdf, "li")) return false;
      for (xmlNodePtr k = li->children; k; k = k->next)
        if (k->type == XML_ELEMENT_NODE) return false;
      xmlChar *lang = xmlGetNsProp(li, x("lang"), XML_XML_NAMESPACE);
      const bool is_default = lang && ascii_iequal(c(lang), "x-default");
      xmlFree(lang);
      if (is_default && !chosen) chosen = li;
    }
    if (!chosen) {
      chosen = xmlNewDocNode(doc, rdf_ns(alt), x("li"), nullptr);
      xmlSetProp(chosen, x("xml:lang"), x("x-default"));
      if (xmlNodePtr first = xmlFirstElementChild(alt))
        xmlAddPrevSibling(first, chosen);
      else
        xmlAddChild(alt, chosen);
    }
    xmlNodeSetContent(chosen, nullptr);
    xmlNodeAddContentLen(chosen, reinterpret_cast<const xmlChar *>(text.data()),
                         static_cast<int>(text.size()));
    return true;
  }

  std::string dump(xmlNodePtr n) const {
    xmlBufferPtr buf = xmlBufferCreate();
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL);
    xmlSaveTree(save, n);
    xmlSaveClose(save);
    std::string out(c(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
  }
};

XmpDocument::XmpDocument() : impl_(std::make_unique<Impl>()) { init_library(); }
XmpDocument::~XmpDocument() = default;

std::string XmpDocument::load(std::string_view text) {
  impl_->reset();
  static constexpr std::string_view skeleton =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"\"/></rdf:RDF></x:xmpmeta>";
  if (text.empty()) text = skeleton;
  if (text.size() > 0x7FFFFFFF) return "the XMP packet is too large";
  xmlSetStructuredErrorFunc(nullptr, quiet);
  impl_->doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!impl_->doc) return "the XMP packet is not well-formed XML";
  if (impl_->doc->intSubset || impl_->doc->extSubset) {
    impl_->reset();
    return "the XMP packet holds a DOCTYPE declaration";
  }
  if (!impl_->root()) {
    impl_->reset();
    return "the XMP packet has no element";
  }
  (void)ns_meta;
  return {};
}

bool XmpDocument::holds_any(const FieldSet &fields) const {
  for (xmlNodePtr d : impl_->descriptions()) {
    for (xmlAttrPtr a = d->properties; a; a = a->next)
      for (const FieldInfo &f : field_table)
        if (fields[static_cast<std::size_t>(f.field)] && is_field(a->ns, a->name, f)) return true;
    for (xmlNodePtr p = d->children; p; p = p->next)
      if (p->type == XML_ELEMENT_NODE)
        for (const FieldInfo &f : field_table)
          if (fields[static_cast<std::size_t>(f.field)] && is_field(p->ns, p->name, f)) return true;
  }
  return false;
}

void XmpDocument::set(const FieldSet &fields, const TPicMetaData &values, bool add) {
  const std::vector<xmlNodePtr> descriptions = impl_->descriptions();
  for (const FieldInfo &f : field_table) {
    if (!fields[static_cast<std::size_t>(f.field)]) continue;
    const bool has = values.Has(f.field) && add;
    xmlNodePtr first = nullptr;
    std::vector<xmlNodePtr> drop;
    for (xmlNodePtr d : descriptions) {
      for (xmlAttrPtr a = d->properties; a;) {
        xmlAttrPtr next = a->next;
        if (is_field(a->ns, a->name, f)) xmlRemoveProp(a);
        a = next;
      }
      for (xmlNodePtr p = d->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE || !is_field(p->ns, p->name, f)) continue;
        if (!first && has)
          first = p;
        else
          drop.push_back(p);
      }
    }
    for (xmlNodePtr p : drop) {
      xmlUnlinkNode(p);
      xmlFreeNode(p);
    }
    if (!has) continue;
    if (first && form_of(f) == Form::alt && impl_->update_alt(first, field_value(f, values)))
      continue;
    if (first) {
      xmlNodePtr made = impl_->make_property(first->parent, f, values);
      xmlReplaceNode(first, made);
      xmlFreeNode(first);
    } else {
      xmlNodePtr d = impl_->first_description();
      xmlAddChild(d, impl_->make_property(d, f, values));
    }
  }
}

void XmpDocument::set_extended_guid(std::string_view guid) {
  for (xmlNodePtr d : impl_->descriptions()) {
    for (xmlAttrPtr a = d->properties; a;) {
      xmlAttrPtr next = a->next;
      if (a->ns && equal(a->ns->href, ns_xmp_note) && equal(a->name, "HasExtendedXMP"))
        xmlRemoveProp(a);
      a = next;
    }
    for (xmlNodePtr p = d->children; p;) {
      xmlNodePtr next = p->next;
      if (named(p, ns_xmp_note, "HasExtendedXMP")) {
        xmlUnlinkNode(p);
        xmlFreeNode(p);
      }
      p = next;
    }
  }
  if (guid.empty()) return;
  xmlNodePtr d = impl_->first_description();
  xmlNsPtr ns = impl_->namespace_for(d, ns_xmp_note, "xmpNote");
  const std::string value(guid);
  xmlSetNsProp(d, ns, x("HasExtendedXMP"), x(value.c_str()));
}

bool XmpDocument::move_largest(XmpDocument &to, std::size_t limit) {
  struct Candidate {
    xmlNodePtr node;
    std::size_t size;
  };
  std::vector<Candidate> candidates;
  for (xmlNodePtr d : impl_->descriptions())
    for (xmlNodePtr p = d->children; p; p = p->next)
      if (p->type == XML_ELEMENT_NODE && !named(p, ns_xmp_note, "HasExtendedXMP"))
        candidates.push_back({p, impl_->dump(p).size()});
  std::ranges::stable_sort(candidates,
                           [](const Candidate &a, const Candidate &b) { return a.size > b.size; });
  xmlNodePtr target = to.impl_->first_description();
  for (const Candidate &cand : candidates) {
    if (serialise(0, false).size() <= limit) return true;
    xmlNodePtr copy = xmlDocCopyNode(cand.node, to.impl_->doc, 1);
    xmlAddChild(target, copy);
    xmlReconciliateNs(to.impl_->doc, copy);
    xmlUnlinkNode(cand.node);
    xmlFreeNode(cand.node);
  }
  return serialise(0, false).size() <= limit;
}

std::string XmpDocument::serialise(std::size_t padding, bool wrap) const {
  std::string xml = impl_->dump(impl_->root());
  if (!wrap) return xml;
  std::string out = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  out += xml;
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
