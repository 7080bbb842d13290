// The checks of a reading against the standard: the packets' models as they
// are read (check_model), then the IIM's bytes, the digest and the sources'
// values side by side (check_reading).
#include "picmeta/check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "iptc/reading.hpp"
#include "iptc/values_of.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/text.hpp"
#include "pixmark/pixmark.hpp"
#include "xmp/model.hpp"

namespace picmeta {

const char *check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::differs: return "differs";
    case CheckKind::digest: return "digest";
    case CheckKind::iim_length: return "iim_length";
    case CheckKind::iim_charset: return "iim_charset";
    case CheckKind::type: return "type";
    case CheckKind::no_x_default: return "no_x_default";
    case CheckKind::unknown_field: return "unknown_field";
  }
  return "";
}

namespace {

// A URI: a scheme (a letter, then letters, digits, + - .), a colon, and no
// white space, control character or character that a URI never holds.
bool is_uri(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  }
  return true;
}

}  // namespace

std::string value_problem(const iptc::Property &p, std::string_view text) {
  using iptc::Datatype;
  using iptc::Format;
  if (p.datatype == Datatype::number) {
    if (p.format == Format::integer)
      return iptc::integer_of(text) ? std::string() : "not a whole number";
    return iptc::number_of(text, p.id == "gpsLatitude" || p.id == "gpsLongitude") ? std::string()
                                                                                  : "not a number";
  }
  switch (p.format) {
    case Format::date_time:
      return iptc::is_xmp_date(text) ? std::string()
                                     : "not a date-time (YYYY-MM-DDThh:mm:ss+hh:mm, or a part)";
    case Format::uri:
    case Format::url: return is_uri(text) ? std::string() : "not a URI (such as https://...)";
    default: break;
  }
  return {};
}

namespace iptc {
namespace {

using xmp::ArrayForm;
using xmp::Model;
using xmp::Node;
using xmp::NodeKind;

const Structure *structure_of(const Property &p) {
  return p.structure >= 0 ? &structures[static_cast<std::size_t>(p.structure)] : nullptr;
}

class ModelCheck {
 public:
  ModelCheck(const Model &m, std::string_view source, std::vector<CheckFinding> &out)
      : m_(m), source_(source), out_(out) {}

  void value(const Property &p, const Node &n, std::string &name) {
    if (p.datatype == Datatype::any) return;
    if (p.format == Format::alt_lang) {
      if (n.kind != NodeKind::array || n.form != ArrayForm::alt) return;
      bool x_default = false, any = false;
      for (std::uint32_t i = n.first; i; i = m_.node(i).next) {
        const Node &item = m_.node(i);
        if (item.kind != NodeKind::simple) continue;
        any = true;
        if (!item.has_lang || m_.lang(item) == "x-default") x_default = true;
      }
      if (any && !x_default)
        add(CheckKind::no_x_default, name,
            std::string(source_) + ": a text in several languages without an x-default entry", {});
      return;
    }
    if (p.datatype == Datatype::structure) {
      if (p.occurrence == Occurrence::multi && n.kind == NodeKind::array) {
        std::size_t k = 0;
        for (std::uint32_t i = n.first; i; i = m_.node(i).next) {
          const std::size_t size = name.size();
          name += '[' + std::to_string(++k) + ']';
          fields(p, m_.node(i), name);
          name.resize(size);
        }
      } else {
        fields(p, n, name);
      }
      return;
    }
    // Texts and numbers: each simple value, also an array's items.
    if (n.kind == NodeKind::simple) {
      scalar(p, m_.text(n), name);
    } else if (n.kind == NodeKind::array) {
      for (std::uint32_t i = n.first; i; i = m_.node(i).next) {
        const Node &item = m_.node(i);
        if (item.kind == NodeKind::simple) scalar(p, m_.text(item), name);
        // An Alt's items are one value in several forms: the first tells.
        if (p.occurrence == Occurrence::single) break;
      }
    }
  }

 private:
  void scalar(const Property &p, std::string_view text, const std::string &name) {
    if (text.empty() && p.datatype != Datatype::number) return;
    if (const std::string why = value_problem(p, text); !why.empty())
      add(CheckKind::type, name, std::string(source_) + ": " + why, std::string(text));
  }

  void fields(const Property &p, const Node &n, std::string &name) {
    if (n.kind != NodeKind::structure) return;
    const Structure *s = structure_of(p);
    if (!s) return;
    const bool region = s->name == "ImageRegion";
    for (std::uint32_t i = n.first; i; i = m_.node(i).next) {
      const Node &child = m_.node(i);
      const Property *field = nullptr;
      if (child.key >= 0) {
        for (std::size_t f = 0; f < s->count; ++f)
          if (structure_fields[s->first + f].xmp_key == child.key)
            field = &structure_fields[s->first + f];
        if (!field && region) {
          const int top = top_of_key[static_cast<std::size_t>(child.key)];
          if (top >= 0) field = &properties[static_cast<std::size_t>(top)];
        }
      }
      if (!field) {
        // A region holds properties of any schema: only those of the
        // standard's namespaces are its business.
        if (region && !is_standard_namespace(m_.ns(child))) continue;
        add(CheckKind::unknown_field, name + '.' + std::string(m_.name(child)),
            std::string(source_) + ": " + std::string(s->name) + " has no field " +
                std::string(m_.name(child)) + " (" + std::string(m_.ns(child)) + ")",
            {});
        continue;
      }
      const std::size_t size = name.size();
      name += '.';
      name += field->id;
      value(*field, child, name);
      name.resize(size);
    }
  }

  static bool is_standard_namespace(std::string_view ns) {
    return ns == ns_Iptc4xmpCore || ns == ns_Iptc4xmpExt || ns == ns_plus;
  }

  void add(CheckKind kind, const std::string &name, std::string message, std::string value) {
    // A crafted packet could repeat a fault without end.
    if (out_.size() >= 1000) return;
    CheckFinding &f = out_.emplace_back();
    f.kind = kind;
    f.property = name;
    f.message = std::move(message);
    if (!value.empty()) f.values.emplace_back("value", std::move(value));
  }

  const Model &m_;
  std::string_view source_;
  std::vector<CheckFinding> &out_;
};

}  // namespace

void check_model(const Model &model, std::string_view source, std::vector<CheckFinding> &out) {
  ModelCheck check(model, source, out);
  std::string name;
  for (std::uint32_t i = model.root().first; i; i = model.node(i).next) {
    const Node &n = model.node(i);
    if (n.key < 0) continue;
    const int top = top_of_key[static_cast<std::size_t>(n.key)];
    if (top < 0) continue;
    const Property &p = properties[static_cast<std::size_t>(top)];
    name.assign(p.id);
    check.value(p, n, name);
  }
}

}  // namespace iptc

namespace {

using iptc::Format;
using iptc::Property;

// The longest value of each dataset of record 2 (0: not bounded here).
constexpr std::array<std::uint16_t, 256> iim_max = [] {
  std::array<std::uint16_t, 256> t{};
  t[4] = 68;      // object attribute (genre)
  t[5] = 64;      // object name (title)
  t[10] = 1;      // urgency
  t[12] = 236;    // subject reference
  t[15] = 3;      // category
  t[20] = 32;     // supplemental category
  t[25] = 64;     // keywords
  t[40] = 256;    // special instructions
  t[55] = 8;      // date created
  t[60] = 11;     // time created
  t[80] = 32;     // by-line
  t[85] = 32;     // by-line title
  t[90] = 32;     // city
  t[92] = 32;     // sublocation
  t[95] = 32;     // province/state
  t[100] = 3;     // country code
  t[101] = 64;    // country name
  t[103] = 32;    // original transmission reference
  t[105] = 256;   // headline
  t[110] = 32;    // credit
  t[115] = 32;    // source
  t[116] = 128;   // copyright notice
  t[118] = 128;   // contact
  t[120] = 2000;  // caption
  t[122] = 32;    // writer/editor
  return t;
}();

// The record-2 datasets that hold text.
bool is_text_dataset(unsigned dataset) { return dataset != 0 && dataset != 10; }

struct IimRecord {
  unsigned record, dataset;
  std::string_view data;
};

// The records of an IIM block one after the other, from its start to the
// first byte that starts none.
template <class F>
void walk_iim(std::span<const unsigned char> b, F &&f) {
  std::size_t at = 0;
  while (at + 5 <= b.size() && b[at] == 0x1C) {
    const unsigned record = b[at + 1], dataset = b[at + 2];
    std::size_t size = (std::size_t{b[at + 3]} << 8) | b[at + 4];
    std::size_t from = at + 5;
    if (size & 0x8000) {
      // The extended form: the next (size & 0x7fff) bytes give the size.
      const std::size_t n = size & 0x7fff;
      if (n > 4 || from + n > b.size()) return;
      size = 0;
      for (std::size_t i = 0; i < n; ++i) size = (size << 8) | b[from + i];
      from += n;
    }
    if (size > b.size() - from) return;
    f(IimRecord{record, dataset, {reinterpret_cast<const char *>(b.data() + from), size}});
    at = from + size;
  }
}

const Property *property_of_dataset(unsigned dataset) {
  for (const Property &p : iptc::properties)
    if (p.iim_record == 2 && p.iim_dataset == dataset) return &p;
  return nullptr;
}

std::string dataset_name(unsigned record, unsigned dataset) {
  std::string s =
      std::to_string(record) + ":" + (dataset < 10 ? "0" : "") + std::to_string(dataset);
  if (const Property *p = record == 2 ? property_of_dataset(dataset) : nullptr)
    s += " (" + std::string(p->id) + ")";
  return s;
}

// A value as one text, to set beside the others: a language map's
// x-default (else its first), a list's items one a line; CR LF and CR as
// LF, white space at the end taken off.
std::string comparable(const IptcValue &v) {
  std::string s;
  switch (v.kind()) {
    case IptcKind::text: s = v.text(); break;
    case IptcKind::number: break;
    case IptcKind::languages: s = v.language("x-default"); break;
    case IptcKind::list: {
      bool first = true;
      for (const IptcValue item : v) {
        if (!first) s += '\n';
        first = false;
        if (item.kind() == IptcKind::text) s += item.text();
      }
      break;
    }
    case IptcKind::structure: break;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

// UTF-8 `s` cut to at most `n` bytes, on a character's boundary.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Whether the IIM's text says what the other's does: the same, or the
// other's cut to the dataset's length (as writers must cut it), item by
// item for a list.
bool iim_agrees(const Property &p, const std::string &iim, const std::string &other) {
  if (iim == other) return true;
  const std::size_t max = iim_max[p.iim_dataset];
  if (max == 0) return false;
  std::size_t a = 0, b = 0;
  for (;;) {
    const std::size_t ea = std::min(iim.find('\n', a), iim.size());
    const std::size_t eb = std::min(other.find('\n', b), other.size());
    const std::string_view ia = std::string_view(iim).substr(a, ea - a);
    const std::string_view ib = std::string_view(other).substr(b, eb - b);
    if (ia != ib && (ib.size() <= max || ia != cut(ib, max))) return false;
    const bool end_a = ea == iim.size(), end_b = eb == other.size();
    if (end_a || end_b) return end_a && end_b;
    a = ea + 1;
    b = eb + 1;
  }
}

// Dates at the precision both have: fractions of seconds and the zone
// left out when one of them lacks it.
bool dates_agree(std::string a, std::string b) {
  const auto strip = [](std::string &s, bool zone) {
    if (s.size() > 19 && s[19] == '.') {
      std::size_t e = 20;
      while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
      s.erase(19, e - 19);
    }
    if (zone && s.size() > 16) {
      const std::size_t z = s.find_first_of("Z+-", 16);
      if (z != std::string::npos) s.resize(z);
    }
  };
  const auto has_zone = [](const std::string &s) {
    return s.size() > 16 && s.find_first_of("Z+-", 16) != std::string::npos;
  };
  const bool zones = has_zone(a) && has_zone(b);
  strip(a, !zones);
  strip(b, !zones);
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

void check_reading(const MetadataReader &reader, std::vector<CheckFinding> &out) {
  using Source = MetadataReader::Source;
  const Sources &sources = reader.sources();
  const IptcValues &iim = reader.iptc_of(Source::iim);
  const IptcValues &xmp = reader.iptc_of(Source::xmp);
  const IptcValues &exif = reader.iptc_of(Source::exif);

  // The forms side by side, property by property.
  for (const Property &p : iptc::properties) {
    if (p.iim_record != 2 && p.exif_tag == 0) continue;
    const bool in_iim = p.iim_record == 2 && iim.has(p.id), in_xmp = xmp.has(p.id),
               in_exif = p.exif_tag != 0 && exif.has(p.id);
    const std::string vi = in_iim ? comparable(iim.get(p.id)) : std::string();
    const std::string vx = in_xmp ? comparable(xmp.get(p.id)) : std::string();
    const std::string ve = in_exif ? comparable(exif.get(p.id)) : std::string();
    bool differs = false;
    const bool date = p.format == Format::date_time;
    // IIM and XMP, where the file has both: a value in one only differs.
    if (p.iim_record == 2 && sources.iim && sources.xmp && (in_iim || in_xmp)) {
      if (in_iim != in_xmp)
        differs = true;
      else
        differs = date ? !dates_agree(vi, vx) : !iim_agrees(p, vi, vx);
    }
    // EXIF, where it has the property, beside the XMP (else the IIM).
    if (in_exif && (in_xmp || in_iim)) {
      const std::string &other = in_xmp ? vx : vi;
      if (date ? !dates_agree(ve, other) : ve != other) differs = true;
    }
    if (!differs) continue;
    CheckFinding &f = out.emplace_back();
    f.kind = CheckKind::differs;
    f.property = p.id;
    // "IIM and XMP differ", "in IIM, not in XMP", "XMP and EXIF differ" ...
    std::string has, lacks;
    const auto name = [](std::string &list, const char *source) {
      if (!list.empty()) list += " and ";
      list += source;
    };
    if (in_iim)
      name(has, "IIM");
    else if (sources.iim && p.iim_record == 2)
      name(lacks, "IIM");
    if (in_xmp)
      name(has, "XMP");
    else if (sources.xmp)
      name(lacks, "XMP");
    if (in_exif) name(has, "EXIF");
    if (has.find(" and ") != std::string::npos)
      f.message = has + " differ";
    else
      f.message = "in " + has + ", not in " + lacks;
    if (has.find(" and ") != std::string::npos && !lacks.empty()) f.message += ", not in " + lacks;
    if (in_iim) f.values.emplace_back("iim", vi);
    if (in_xmp) f.values.emplace_back("xmp", vx);
    if (in_exif) f.values.emplace_back("exif", ve);
  }

  // The digest.
  if (sources.iim) {
    const std::string_view container = reader.container();
    if (sources.digest == DigestState::mismatch)
      out.push_back({CheckKind::digest,
                     {},
                     "the IPTC digest is not current: the IIM was changed by a program that did "
                     "not update it, so readers take the XMP as older",
                     {}});
    else if (sources.digest == DigestState::none && (container == "jpeg" || container == "psd"))
      out.push_back({CheckKind::digest,
                     {},
                     "no IPTC digest: readers cannot tell whether the IIM or the XMP is current",
                     {}});
  }

  // The IIM's bytes: lengths and the character set.
  const auto &finder = detail::finder_of(reader);
  if (const auto bytes = finder.iim(); !bytes.empty()) {
    bool declared_utf8 = false, any_declaration = false;
    walk_iim({bytes.data(), bytes.size()}, [&](const IimRecord &r) {
      if (r.record == 1 && r.dataset == 90) {
        any_declaration = true;
        declared_utf8 = r.data == "\x1b%G";
      }
    });
    bool said_charset = false;
    walk_iim({bytes.data(), bytes.size()}, [&](const IimRecord &r) {
      if (r.record != 2) return;
      const std::size_t max = iim_max[r.dataset];
      if (max && r.data.size() > max)
        out.push_back(
            {CheckKind::iim_length,
             dataset_name(r.record, r.dataset),
             std::to_string(r.data.size()) + " bytes, the dataset allows " + std::to_string(max),
             {{"value", is_utf8(r.data) ? std::string(r.data) : to_utf8(r.data)}}});
      if (said_charset || !is_text_dataset(r.dataset)) return;
      const bool ascii = std::all_of(r.data.begin(), r.data.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii) return;
      const bool utf8 = is_utf8(r.data);
      const char *why = nullptr;
      if (declared_utf8 && !utf8)
        why = "not UTF-8, though 1:90 declares UTF-8";
      else if (!any_declaration && !utf8)
        why = "not UTF-8, and no character set is declared (1:90): read as Windows-1252";
      else if (!any_declaration)
        why = "UTF-8, but no character set is declared (1:90): other readers take it for Latin-1";
      if (!why) return;
      said_charset = true;
      out.push_back({CheckKind::iim_charset,
                     dataset_name(r.record, r.dataset),
                     why,
                     {{"value", utf8 ? std::string(r.data) : to_utf8(r.data)}}});
    });
  }

  // What the packets' models showed.
  const auto &model = detail::xmp_findings(reader);
  out.insert(out.end(), model.begin(), model.end());
}

}  // namespace picmeta
