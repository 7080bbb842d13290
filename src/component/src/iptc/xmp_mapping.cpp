// The XMP model to the standard's properties: each property's node (its
// last occurrence) read by the property's datatype, format and
// occurrence; structures field by field, by the fields' XMP names; an
// image region also holds the properties of the standard written inside
// it.
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>

#include "iptc/reading.hpp"
#include "iptc/values_of.hpp"
#include "xmp/model.hpp"

namespace picmeta::iptc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The view returned still points into the caller's text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number, the whole of `s` (no white space): an optional sign,
// digits with an optional point, an optional exponent.
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no '+'. The check after it then refuses
  // a second sign, as in "+-5".
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars also takes "inf", "nan" and hex floats in other formats:
  // only digits or a point may start the number.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used, so "12abc" fails, and "1e999" fails as out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool is_ascii_lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// Tries a plain decimal first, then a rational, then the coordinate forms. "1/4" gives 0.25; as a
// coordinate, "51,30,36S" gives -(51 + 30/60 + 36/3600) = -51.51.
std::optional<double> number_of(std::string_view text, bool coordinate) {
  const std::string_view s = trimmed(text);
  if (const auto v = decimal(s)) return v;
  if (const std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    const auto n = decimal(s.substr(0, slash));
    const auto d = decimal(s.substr(slash + 1));
    // Two finite parts can still overflow when divided, as 1e300/1e-300 does, hence the second
    // check on the quotient.
    if (n && d && *d != 0) {
      const double v = *n / *d;
      if (std::isfinite(v)) return v;
    }
    return std::nullopt;
  }
  // The shortest coordinate has four characters, such as "1,2N".
  if (!coordinate || s.size() < 4) return std::nullopt;
  const char hemisphere = s.back();
  if (hemisphere != 'N' && hemisphere != 'S' && hemisphere != 'E' && hemisphere != 'W')
    return std::nullopt;
  const std::string_view body = s.substr(0, s.size() - 1);
  const std::size_t c1 = body.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = body.find(',', c1 + 1);
  const std::string_view deg = body.substr(0, c1);
  const std::string_view min =
      body.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
  const std::string_view sec =
      c2 == std::string_view::npos ? std::string_view() : body.substr(c2 + 1);
  // The hemisphere letter carries the sign, so the parts may have none. Exponents are refused as
  // well, and so is a third comma, which would end up inside the seconds.
  auto unsigned_number = [](std::string_view p) -> std::optional<double> {
    if (p.empty() || p[0] == '+' || p[0] == '-') return std::nullopt;
    for (const char c : p)
      if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    return decimal(p);
  };
  const auto d = unsigned_number(deg);
  const auto m = unsigned_number(min);
  // Stays 0 when there is no second comma, so the sum below serves both forms.
  std::optional<double> sv = 0.0;
  if (c2 != std::string_view::npos) {
    // Seconds only after whole minutes.
    if (min.find('.') != std::string_view::npos) return std::nullopt;
    sv = unsigned_number(sec);
  }
  if (!d || !m || !sv) return std::nullopt;
  const double v = *d + *m / 60 + *sv / 3600;
  return hemisphere == 'S' || hemisphere == 'W' ? -v : v;
}

// Digits are read as unsigned and the sign applied last, so that the lowest int64 fits:
// "-9223372036854775808" gives v = 2^63, which is allowed only when negative. Leading zeros are
// accepted.
std::optional<std::int64_t> integer_of(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Negated while unsigned, since 2^63 has no positive int64 to negate.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// `i` is the place reached in the text. `digits` and `next` move it only when they succeed, which
// lets an optional part be tried and passed over. The text may end after the year, month, day,
// minutes, seconds or fraction, but not after the hour alone.
bool is_xmp_date(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int &out) {
    if (s.size() - i < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto next = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year)) return false;
  if (i == s.size()) return true;
  if (!next('-') || !digits(2, month) || month < 1 || month > 12) return false;
  if (i == s.size()) return true;
  if (!next('-') || !digits(2, day)) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2024 divides by 4 and not by 100, so 2024-02-29 passes; 1900 divides by 100 but not by 400, so
  // 1900-02-29 fails.
  const int last = month == 2 && leap ? 29 : days[month - 1];
  if (day < 1 || day > last) return false;
  if (i == s.size()) return true;
  if (!next('T') || !digits(2, hour) || hour > 23 || !next(':') || !digits(2, minute) ||
      minute > 59)
    return false;
  if (next(':')) {
    if (!digits(2, second) || second > 59) return false;
    if (next('.')) {
      const std::size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      // A point needs at least one digit after it.
      if (i == from) return false;
    }
  }
  if (i == s.size()) return true;
  if (next('Z')) return i == s.size();
  if (!(next('+') || next('-'))) return false;
  int zh, zm;
  // The final comparison refuses anything that follows the zone.
  return digits(2, zh) && zh <= 23 && next(':') && digits(2, zm) && zm <= 59 && i == s.size();
}

// A negative key is a name outside xmp_names; any other key must be a valid index into it.
bool is_top_level_key(std::int16_t key) {
  return key >= 0 && top_of_key[static_cast<std::size_t>(key)] >= 0;
}

namespace {

using xmp::ArrayForm;
using xmp::Model;
using xmp::Node;
using xmp::NodeKind;

// Found by name while compiling, so the order of `structures` can change freely.
constexpr int region_structure = [] {
  for (std::size_t i = 0; i < structures.size(); ++i)
    if (structures[i].name == "ImageRegion") return static_cast<int>(i);
  return -1;
}();

// Turns one model node into one value of the output tree. `value` picks the reader by the
// property's format, occurrence and datatype, and `structure` calls `value` again for its fields,
// so the two recurse together. Containers are added first and filled after; one that stays empty
// is removed with drop_last, which works only while it is still its parent's last child.
class Mapper {
 public:
  Mapper(const Model &model, IptcValues &out) : m_(model), out_(out) {}

  // Adds the value of `node` as `p` inside `parent` under `key`; false
  // (nothing added) when it gives no value.
  bool value(const Property &p, std::string_view key, const Node &node, std::uint32_t parent);

 private:
  // The text rule: a simple value as it is; an rdf:Alt's x-default item,
  // else its first; a Bag's or Seq's items joined by "; ".  False for a
  // structure or an array without simple items.
  bool text_of(const Node &node, std::string_view &text);
  // Reads a property that holds one text or number.
  bool single(const Property &p, std::string_view key, const Node &node, std::uint32_t parent);
  // Reads a text in several languages, one entry per language.
  bool languages(std::string_view key, const Node &node, std::uint32_t parent);
  // Reads the fields of `s` from a structure node; a node of another kind gives false.
  bool structure(const Structure &s, std::string_view key, const Node &node, std::uint32_t parent);
  // Adds a text (or a number, by the property's type) converted from
  // `text`; false when it does not convert or is empty.
  bool scalar(const Property &p, std::string_view key, std::string_view text, std::uint32_t parent);

  // Both references must outlive the mapper.
  const Model &m_;
  IptcValues &out_;
  // Holds the text that text_of joins from a Bag or Seq. The view handed out is good only until
  // the next such join.
  std::string joined_;
  // Used by `languages` for long arrays. It is a member so that its storage is reused, and it is
  // cleared before each use.
  std::unordered_set<std::string_view> seen_;
};

bool Mapper::text_of(const Node &node, std::string_view &text) {
  switch (node.kind) {
    case NodeKind::simple: text = m_.text(node); return true;
    case NodeKind::structure: return false;
    case NodeKind::array: break;
  }
  // The first simple item, kept in case no x-default turns up.
  const Node *first = nullptr;
  if (node.form == ArrayForm::alt) {
    for (std::uint32_t i = node.first; i; i = m_.node(i).next) {
      const Node &item = m_.node(i);
      if (item.kind != NodeKind::simple) continue;
      if (!first) first = &item;
      if (item.has_lang && is_ascii_lower_equal(m_.lang(item), "x-default")) {
        text = m_.text(item);
        return true;
      }
    }
    if (!first) return false;
    text = m_.text(*first);
    return true;
  }
  joined_.clear();
  // Tracks items rather than characters, so empty ones still count: "a", "" and "b" give "a; ; b".
  bool any = false;
  for (std::uint32_t i = node.first; i; i = m_.node(i).next) {
    const Node &item = m_.node(i);
    if (item.kind != NodeKind::simple) continue;
    if (any) joined_ += "; ";
    joined_ += m_.text(item);
    any = true;
  }
  text = joined_;
  return any;
}

// The text is converted before anything is added, so a failure leaves the output untouched and
// needs no drop_last.
bool Mapper::scalar(const Property &p, std::string_view key, std::string_view text,
                    std::uint32_t parent) {
  if (p.datatype == Datatype::number) {
    if (p.format == Format::integer) {
      const auto v = integer_of(text);
      if (!v) return false;
      const std::uint32_t at = out_.add(parent, IptcKind::number);
      out_.set_key(at, key);
      out_.set_integer(at, *v);
      return true;
    }
    // Only these two properties may use the degree and hemisphere forms; elsewhere such a text
    // gives no value.
    const auto v = number_of(text, p.id == "gpsLatitude" || p.id == "gpsLongitude");
    if (!v) return false;
    const std::uint32_t at = out_.add(parent, IptcKind::number);
    out_.set_key(at, key);
    out_.set_number(at, *v);
    return true;
  }
  if (text.empty()) return false;
  if (p.format == Format::date_time && !is_xmp_date(text)) return false;
  const std::uint32_t at = out_.add(parent, IptcKind::text);
  out_.set_key(at, key);
  out_.set_text(at, text);
  return true;
}

bool Mapper::single(const Property &p, std::string_view key, const Node &node,
                    std::uint32_t parent) {
  std::string_view text;
  if (!text_of(node, text)) return false;
  // The joined text lives in joined_, which the conversion does not touch.
  return scalar(p, key, text, parent);
}

bool Mapper::languages(std::string_view key, const Node &node, std::uint32_t parent) {
  // Must be read before the add, as drop_last needs the sibling that came before.
  const std::uint32_t before = out_.entry(parent).last;
  const std::uint32_t at = out_.add(parent, IptcKind::languages);
  out_.set_key(at, key);
  if (node.kind == NodeKind::array && node.form == ArrayForm::alt) {
    // The languages seen: looked through in a short array, kept in a set
    // in a long one.
    const bool many = node.count > 16;
    if (many) seen_.clear();
    for (std::uint32_t i = node.first; i; i = m_.node(i).next) {
      const Node &item = m_.node(i);
      // An empty text is skipped before its language is noted, so a later item in the same
      // language can still supply one.
      if (item.kind != NodeKind::simple || item.text_size == 0) continue;
      // An item without a language counts as x-default. Of several items in one language the first
      // with a text is kept; the comparison is exact, case included.
      const std::string_view lang = item.has_lang ? m_.lang(item) : "x-default";
      if (many) {
        if (!seen_.insert(lang).second) continue;
      } else {
        bool seen = false;
        // The entries already written serve as the list of languages seen. This costs a walk per
        // item, which is why arrays above 16 items use the set.
        for (std::uint32_t e = out_.entry(at).first; e && !seen; e = out_.entry(e).next)
          seen = out_.key_of(out_.entry(e)) == lang;
        if (seen) continue;
      }
      const std::uint32_t entry = out_.add(at, IptcKind::text);
      // The language comes from the packet, so it is copied and the output does not depend on the
      // model staying alive.
      out_.copy_key(entry, lang);
      out_.set_text(entry, m_.text(item));
    }
  } else {
    // Anything but an Alt goes through the text rule and becomes the x-default: a Seq of "a" and
    // "b" gives "a; b".
    std::string_view text;
    if (text_of(node, text) && !text.empty()) {
      const std::uint32_t entry = out_.add(at, IptcKind::text);
      out_.set_key(entry, "x-default");
      out_.set_text(entry, text);
    }
  }
  if (out_.entry(at).count > 0) return true;
  out_.drop_last(parent, at, before);
  return false;
}

// Works in two passes: the first notes the node of each field, the second writes them in the order
// of structure_fields, whatever their order in the packet. Node index 0 means absent. `fields` is
// indexed by field number, so a structure may have at most 32 fields.
bool Mapper::structure(const Structure &s, std::string_view key, const Node &node,
                       std::uint32_t parent) {
  if (node.kind != NodeKind::structure) return false;
  // The last occurrence of each field; in a region, of each property.
  std::array<std::uint32_t, 32> fields{};
  std::array<std::uint32_t, properties.size()> held{};
  // Compared by address, so `s` must be a reference into `structures` and not a copy.
  const bool region = &s == &structures[static_cast<std::size_t>(region_structure)];
  bool any_held = false;
  for (std::uint32_t i = node.first; i; i = m_.node(i).next) {
    const Node &child = m_.node(i);
    if (child.key < 0) continue;
    bool field = false;
    for (std::size_t f = 0; f < s.count; ++f)
      if (structure_fields[s.first + f].xmp_key == child.key) {
        // Overwritten by a later child with the same key, which makes the last occurrence win even
        // if it turns out to give no value.
        fields[f] = i;
        field = true;
        break;
      }
    // A name that is a field of the region is read as that field, even if it is also a top-level
    // property.
    if (!field && region) {
      const int top = top_of_key[static_cast<std::size_t>(child.key)];
      if (top >= 0) {
        held[static_cast<std::size_t>(top)] = i;
        any_held = true;
      }
    }
  }
  const std::uint32_t before = out_.entry(parent).last;
  const std::uint32_t at = out_.add(parent, IptcKind::structure);
  out_.set_key(at, key);
  for (std::size_t f = 0; f < s.count; ++f) {
    if (!fields[f]) continue;
    const Property &field = structure_fields[s.first + f];
    // The result is not needed: a field that gives no value is left out, and the count below tells
    // whether any was added.
    value(field, field.id, m_.node(fields[f]), at);
  }
  if (any_held)
    for (std::size_t t = 0; t < properties.size(); ++t)
      if (held[t]) value(properties[t], properties[t].id, m_.node(held[t]), at);
  if (out_.entry(at).count > 0) return true;
  out_.drop_last(parent, at, before);
  return false;
}

// The language format is tested before the occurrence, so such a property becomes one languages
// entry and never a list.
bool Mapper::value(const Property &p, std::string_view key, const Node &node,
                   std::uint32_t parent) {
  if (p.datatype == Datatype::any) return false;
  if (p.format == Format::alt_lang) return languages(key, node, parent);
  if (p.occurrence == Occurrence::single) {
    if (p.datatype == Datatype::structure)
      return structure(structures[static_cast<std::size_t>(p.structure)], key, node, parent);
    return single(p, key, node, parent);
  }
  // A list.
  const std::uint32_t before = out_.entry(parent).last;
  // Added before its items because they need a parent; taken away again at the end if none came.
  const std::uint32_t at = out_.add(parent, IptcKind::list);
  out_.set_key(at, key);
  if (p.datatype == Datatype::structure) {
    const Structure &s = structures[static_cast<std::size_t>(p.structure)];
    if (node.kind == NodeKind::array) {
      // List items carry an empty key. One that is not a structure, or has no usable field, adds
      // nothing.
      for (std::uint32_t i = node.first; i; i = m_.node(i).next) structure(s, {}, m_.node(i), at);
    } else {
      // A structure written without an array around it counts as a list of one.
      structure(s, {}, node, at);
    }
  } else if (node.kind == NodeKind::array) {
    for (std::uint32_t i = node.first; i; i = m_.node(i).next) {
      const Node &item = m_.node(i);
      if (item.kind != NodeKind::simple) continue;
      if (p.datatype == Datatype::number) {
        // A number that does not convert is left out and the rest of the list is kept.
        scalar(p, {}, m_.text(item), at);
      } else {
        // Every item, empty ones too.
        const std::uint32_t entry = out_.add(at, IptcKind::text);
        out_.set_text(entry, m_.text(item));
      }
    }
  } else if (node.kind == NodeKind::simple && node.text_size > 0) {
    if (p.datatype == Datatype::number)
      scalar(p, {}, m_.text(node), at);
    else
      out_.set_text(out_.add(at, IptcKind::text), m_.text(node));
  }
  if (out_.entry(at).count > 0) return true;
  out_.drop_last(parent, at, before);
  return false;
}

}  // namespace

// Notes the node of each property first and maps afterwards, so an earlier occurrence is never
// converted and nothing has to be replaced in the output.
void from_xmp(const Model &model, IptcValues &out) {
  out.clear();
  std::array<std::uint32_t, properties.size()> last{};
  bool any = false;
  for (std::uint32_t i = model.root().first; i; i = model.node(i).next) {
    const Node &n = model.node(i);
    if (n.key < 0) continue;
    const int top = top_of_key[static_cast<std::size_t>(n.key)];
    if (top < 0) continue;
    last[static_cast<std::size_t>(top)] = i;
    any = true;
  }
  // `out` is already cleared, so a model without known properties gives an empty result.
  if (!any) return;
  Mapper mapper(model, out);
  // The order of `properties` must be kept here: reconcile and overlay walk each source once with
  // a Cursor and would miss a property that came out of order.
  for (std::size_t t = 0; t < properties.size(); ++t)
    if (last[t]) mapper.value(properties[t], properties[t].id, model.node(last[t]), 0);
}

}  // namespace picmeta::iptc
