// Paths and values of the whole standard's properties checked against its
// table, and changes applied to a reading's JSON object.
#include "iptc/edit.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "picmeta/text.hpp"

namespace picmeta::detail {
namespace {

// Refusals in this code end here, apart from an unknown property's. It never returns, so callers
// may use a pointer or value right after testing it.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw std::invalid_argument(where + ": " + what);
}

// Folds ASCII letters only. Other bytes, such as those of UTF-8 characters, must match exactly,
// and the locale plays no part.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Doubles as the bounds check for is_date_time: a text that is too short gives false, so number_at
// may follow in the same condition.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks nothing itself; digits must have accepted the same range first.
int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// An XMP date: YYYY, YYYY-MM, YYYY-MM-DD, then Thh:mm, :ss, .s and a zone
// (Z or +hh:mm) as each allows.
bool is_date_time(std::string_view s) {
  // The text may end only after a complete part: at size 4, 7, 10 or 16, after the seconds or
  // their fraction, or after a zone. Each end test that does not return also proves that the next
  // separator can be read.
  if (!digits(s, 0, 4)) return false;
  if (s.size() == 4) return true;
  if (s[4] != '-' || !digits(s, 5, 2) || number_at(s, 5, 2) < 1 || number_at(s, 5, 2) > 12)
    return false;
  if (s.size() == 7) return true;
  if (s[7] != '-' || !digits(s, 8, 2) || number_at(s, 8, 2) < 1 || number_at(s, 8, 2) > 31)
    return false;
  if (s.size() == 10) return true;
  // Hours and minutes come together, so 2024-05-17T09 is refused. The size is tested before s[13]
  // is read.
  if (s[10] != 'T' || !digits(s, 11, 2) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2) ||
      number_at(s, 11, 2) > 23 || number_at(s, 14, 2) > 59)
    return false;
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2) || number_at(s, at + 1, 2) > 60) return false;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      // At least one digit must follow the point: 09:30:00.5 passes, 09:30:00. does not.
      const std::size_t start = ++at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == start) return false;
    }
  }
  if (at == s.size()) return true;
  if (s[at] == 'Z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // The size is tested for equality, so nothing can follow the zone; +02:00 passes, +0200 does
  // not.
  return s.size() == at + 6 && digits(s, at + 1, 2) && s[at + 3] == ':' && digits(s, at + 4, 2) &&
         number_at(s, at + 1, 2) <= 23 && number_at(s, at + 4, 2) <= 59;
}

// QString holds UTF-16, where a character above U+FFFF takes two units. A valid pair is stepped
// over together, or its low half would be met alone on the next turn and refused. An empty text
// passes.
void check_text(const QString &text, const std::string &where) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0xFFFE ||
        c == 0xFFFF)
      fail(where, "the value holds a control character");
    if (QChar::isHighSurrogate(c)) {
      if (i + 1 >= text.size() || !QChar::isLowSurrogate(text[i + 1].unicode()))
        fail(where, "the value is not valid UTF-8");
      ++i;
    } else if (QChar::isLowSurrogate(c)) {
      fail(where, "the value is not valid UTF-8");
    }
  }
}

// Null means that the value is not an object of field ids. A text in languages is kept out
// whatever its datatype, because its object is keyed by languages, and a negative number never
// becomes an index.
const iptc::Structure *structure_of(const iptc::Property &row) {
  if (row.datatype != iptc::Datatype::structure || row.format == iptc::Format::alt_lang ||
      row.structure < 0)
    return nullptr;
  return &iptc::structures[static_cast<std::size_t>(row.structure)];
}

// A field of a structure by id; in a structure that holds any property
// (an image region), a property of the standard too.
const iptc::Property *field_of(const iptc::Structure &s, std::string_view key) {
  bool any = false;
  for (std::size_t i = s.first; i < s.first + s.count; ++i) {
    const iptc::Property &f = iptc::structure_fields[i];
    if (f.datatype == iptc::Datatype::any)
      any = true;
    else if (f.id == key)
      return &f;
  }
  if (any)
    for (const iptc::Property &p : iptc::properties)
      if (p.id == key) return &p;
  return nullptr;
}

// "a Location has no field 'town' (its fields: city, ...)".
std::string no_field(const iptc::Structure &st, std::string_view key) {
  std::string m =
      "a " + std::string(st.name) + " has no field '" + std::string(key) + "' (its fields:";
  for (std::size_t i = st.first; i < st.first + st.count; ++i) {
    const iptc::Property &f = iptc::structure_fields[i];
    m += i == st.first ? " " : ", ";
    m += f.datatype == iptc::Datatype::any ? std::string_view("any property's id") : f.id;
  }
  return m + ")";
}

// The words complete messages such as "the value must be ...". A list or a language shares its row
// with the single item or the whole text, so the target's flags must be tested before the row's
// format.
std::string kind_name(const IptcTarget &t) {
  if (t.language) return "a text";
  if (t.list) return "a list";
  const iptc::Property &r = *t.row;
  if (r.format == iptc::Format::alt_lang)
    return "a text in languages (an object of language: text)";
  if (structure_of(r)) return "a structure (a JSON object of " + std::string(r.dataformat) + ")";
  if (r.format == iptc::Format::integer) return "a whole number";
  if (r.datatype == iptc::Datatype::number) return "a number";
  if (r.format == iptc::Format::date_time)
    return "a date (YYYY-MM-DDThh:mm:ss+hh:mm, or a start of it)";
  return "a text";
}

QJsonValue parse_json(std::string_view text, const std::string &where) {
  if (!is_utf8(text)) fail(where, "the value is not valid UTF-8");
  // A value alone is taken as the one item of an array.
  QByteArray wrapped = "[";
  wrapped.append(text.data(), static_cast<qsizetype>(text.size()));
  wrapped.append(']');
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &error);
  // The size test refuses what the added brackets would hide: an empty text becomes [] with no
  // item, and 1,2 becomes [1,2] with two.
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
    fail(where, "not JSON");
  return doc.array().at(0);
}

QJsonValue text_value(std::string_view text, const std::string &where) {
  if (!is_utf8(text)) fail(where, "the value is not valid UTF-8");
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QJsonValue number_value(std::string_view text, const std::string &where) {
  double v = 0;
  // from_chars ignores the locale, skips no leading space and stops at the first character it
  // cannot use, so 5mm fails the end test. It also reads inf and nan, which JSON cannot write;
  // isfinite refuses them.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    fail(where, "not a number: '" + std::string(text) + "'");
  return v;
}

// A value typed for one item (or a single value) of `row`.
QJsonValue typed_item(const iptc::Property &row, std::string_view text, const std::string &where) {
  if (row.format == iptc::Format::alt_lang) {
    // A leading { commits the text to JSON: if it does not parse, parse_json throws and no plain
    // text is made of it. Other text goes under x-default, so Harbour gives {"x-default":
    // "Harbour"}.
    if (text.starts_with("{")) {
      const QJsonValue v = parse_json(text, where);
      if (v.isObject()) return v;
    }
    QJsonObject o;
    o.insert(QStringLiteral("x-default"), text_value(text, where));
    return o;
  }
  // A JSON array gets through here too; typed_value takes it as the whole list, and check_value
  // refuses it where one item is wanted.
  if (structure_of(row)) return parse_json(text, where);
  if (row.datatype == iptc::Datatype::number) return number_value(text, where);
  return text_value(text, where);
}

// Walks down the steps, makes the change at the end and returns each level's new node for its
// parent to store. Undefined stands for "nothing here", both for a missing node on the way down
// and for an emptied one on the way up. Removing the only field of a list's only item thus empties
// the item, then the list, and apply_change drops the property.
QJsonValue apply_at(const QJsonValue &node, const std::vector<IptcStep> &steps, std::size_t i,
                    IptcOp op, const QJsonValue &value, const std::string &where) {
  if (i == steps.size()) {
    switch (op) {
      case IptcOp::set: return value;
      case IptcOp::remove: return QJsonValue(QJsonValue::Undefined);
      case IptcOp::add: {
        // A node that is no array, a missing one among them, starts a new list.
        QJsonArray a = node.isArray() ? node.toArray() : QJsonArray();
        a.append(value);
        return a;
      }
    }
  }
  const IptcStep &s = steps[i];
  const bool removing = op == IptcOp::remove;
  switch (s.kind) {
    case IptcStep::Kind::field:
    case IptcStep::Kind::language: {
      // A missing or null node becomes a new object, so a set or add can build the levels it
      // needs. Any other value is refused, not overwritten.
      if (!node.isObject() && !node.isUndefined() && !node.isNull())
        fail(where, "the file's value is not a structure");
      QJsonObject o = node.toObject();
      const QString key = QString::fromStdString(s.key);
      // Removing a field or language that is not there changes nothing, whereas a missing item's
      // number throws below.
      if (removing && !o.contains(key)) return node;
      const QJsonValue next = apply_at(o.value(key), steps, i + 1, op, value, where);
      if (next.isUndefined())
        o.remove(key);
      else
        o.insert(key, next);
      if (o.isEmpty()) return QJsonValue(QJsonValue::Undefined);
      return o;
    }
    case IptcStep::Kind::index: {
      QJsonArray a = node.toArray();
      // A missing list reads as empty, so every index fails on it. The subtraction below needs an
      // index of at least 1, which parse_iptc_path ensures.
      if (s.index > static_cast<std::size_t>(a.size()))
        fail(where, "there is no item " + std::to_string(s.index) + " (the list has " +
                        std::to_string(a.size()) + "; [+] adds one)");
      const auto at = static_cast<qsizetype>(s.index - 1);
      const QJsonValue next = apply_at(a.at(at), steps, i + 1, op, value, where);
      if (next.isUndefined())
        a.removeAt(at);
      else
        a.replace(at, next);
      if (a.isEmpty()) return QJsonValue(QJsonValue::Undefined);
      return a;
    }
    case IptcStep::Kind::append: {
      if (removing) fail(where, "[+] names a new item, which cannot be removed");
      QJsonArray a = node.toArray();
      // The new item starts from nothing and the remaining steps build it: setting
      // locationsShown[+].city to Rome appends {"city": "Rome"}.
      const QJsonValue next =
          apply_at(QJsonValue(QJsonValue::Undefined), steps, i + 1, op, value, where);
      if (!next.isUndefined()) a.append(next);
      if (a.isEmpty()) return QJsonValue(QJsonValue::Undefined);
      return a;
    }
  }
  return node;
}

}  // namespace

// Counts the current subtag's characters in run and the hyphens passed in part. A subtag has 1 to
// 8 characters, and digits may stand only after the first hyphen: de-CH-1996 passes, while 1de,
// de- and de--CH fail.
bool is_language_tag(std::string_view tag) {
  if (iequal(tag, "x-default")) return true;
  if (tag.empty() || tag.size() > 64) return false;
  std::size_t run = 0, part = 0;
  for (const char c : tag) {
    if (c == '-') {
      if (run == 0) return false;
      run = 0;
      ++part;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && part > 0)) return false;
    if (++run > 8) return false;
  }
  return run > 0;
}

// Compares xmp_name, with its case, not the id that paths use. A name that is not in the list
// counts as unordered.
bool is_ordered(const iptc::Property &row) {
  // As the XMP schemas declare them (and the readers expect them).
  static constexpr std::string_view seq[] = {"creator",       "CopyrightOwner", "ImageCreator",
                                             "ImageSupplier", "Licensor",       "AOCreator",
                                             "AOCreatorId",   "rbVertices"};
  for (const std::string_view s : seq)
    if (row.xmp_name == s) return true;
  return false;
}

// The result is the table's own row, so whatever case was typed, apply_change stores under the
// table's spelling.
const iptc::Property *iptc_property(std::string_view id) {
  for (const iptc::Property &p : iptc::properties)
    if (iequal(p.id, id)) return &p;
  return nullptr;
}

// Splits the text into steps, then checks them against the table. In locationsShown[2].city the
// first 14 characters name the property, followed by an index step of 2 and a field step of city.
IptcPath parse_iptc_path(std::string_view text) {
  IptcPath path;
  path.text = std::string(text);
  std::size_t end = text.find_first_of(".[");
  if (end == std::string_view::npos) end = text.size();
  path.property = iptc_property(text.substr(0, end));
  if (!path.property)
    throw std::invalid_argument("unknown property '" + std::string(text.substr(0, end)) + "'");
  std::size_t at = end;
  while (at < text.size()) {
    IptcStep s;
    if (text[at] == '.') {
      const std::size_t next = text.find_first_of(".[", at + 1);
      s.key = std::string(text.substr(
          at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
      if (s.key.empty()) fail(path.text, "a field's name is missing after '.'");
      at = next == std::string_view::npos ? text.size() : next;
    } else {
      const std::size_t close = text.find(']', at);
      if (close == std::string_view::npos) fail(path.text, "'[' without ']'");
      const std::string_view inside = text.substr(at + 1, close - at - 1);
      at = close + 1;
      if (inside == "+") {
        s.kind = IptcStep::Kind::append;
      } else if (!inside.empty() && inside.find_first_not_of("0123456789") == std::string::npos) {
        s.kind = IptcStep::Kind::index;
        // Only digits get here, so from_chars can fail only by overflow; that and 0 get the same
        // message.
        const auto [p, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), s.index);
        if (ec != std::errc() || s.index == 0 || p != inside.data() + inside.size())
          fail(path.text, "items are counted from 1");
      } else {
        s.kind = IptcStep::Kind::language;
        if (!is_language_tag(inside))
          fail(path.text, "'" + std::string(inside) + "' is not a language tag");
        // typed_item writes x-default in lower case, so X-Default must be brought to that form or
        // it would become a second key. Other tags keep the case typed.
        s.key = iequal(inside, "x-default") ? std::string("x-default") : std::string(inside);
      }
    }
    path.steps.push_back(std::move(s));
  }
  // The target is dropped; the call is made for what it throws, so a returned path fits the table.
  resolve(path);
  return path;
}

// Follows the steps through the table alone, without a reading, so whether a numbered item exists
// shows only in apply_change. path.property must not be null.
IptcTarget resolve(const IptcPath &path) {
  IptcTarget t{path.property, path.property->occurrence == iptc::Occurrence::multi, false};
  std::string where(path.property->id);
  for (const IptcStep &s : path.steps) {
    if (t.language) fail(path.text, "a language's text has nothing inside it");
    switch (s.kind) {
      case IptcStep::Kind::index:
      case IptcStep::Kind::append:
        if (!t.list) fail(path.text, where + " is not a list");
        // Picking an item uses up the list while the row stays the same. A second [n] right after
        // it is refused, and a field or language may follow.
        t.list = false;
        break;
      case IptcStep::Kind::language:
        if (t.list || t.row->format != iptc::Format::alt_lang)
          fail(path.text, where + " is not a text in several languages");
        t.language = true;
        break;
      case IptcStep::Kind::field: {
        // A list has to be narrowed by [n] or [+] first, so locationsShown.city is refused.
        const iptc::Structure *st = t.list ? nullptr : structure_of(*t.row);
        if (!st) fail(path.text, where + " is not a structure");
        const iptc::Property *f = field_of(*st, s.key);
        if (!f) fail(path.text, no_field(*st, s.key));
        t.row = f;
        t.list = f->occurrence == iptc::Occurrence::multi;
        where = s.key;
        break;
      }
    }
  }
  return t;
}

QJsonValue typed_value(const IptcPath &path, std::string_view text, IptcOp op) {
  const IptcTarget t = resolve(path);
  QJsonValue v;
  if (op == IptcOp::add) {
    if (!t.list) fail(path.text, "--add takes a list (this is " + kind_name(t) + ")");
    v = typed_item(*t.row, text, path.text);
    // One item is checked, so the list flag is off; apply_at does the appending.
    check_value({t.row, false, false}, v, path.text);
    return v;
  }
  if (t.language) {
    // With a language already chosen, a leading { is ordinary text.
    v = text_value(text, path.text);
  } else if (t.list) {
    v = typed_item(*t.row, text, path.text);
    // A single item becomes a list of one. Text is not split: "a, b" stays one item.
    if (!v.isArray()) v = QJsonArray{v};
  } else {
    v = typed_item(*t.row, text, path.text);
  }
  check_value(t, v, path.text);
  return v;
}

// Goes down the value and the table together. Each layer calls this again with a narrower target
// and a longer where, so a message names the exact place. Empty lists and structures pass.
void check_value(const IptcTarget &t, const QJsonValue &v, const std::string &where, bool as_read) {
  const auto wrong = [&] { fail(where, "the value must be " + kind_name(t)); };
  if (t.language) {
    if (!v.isString()) wrong();
    check_text(v.toString(), where);
    return;
  }
  const iptc::Property &r = *t.row;
  if (t.list) {
    if (!v.isArray()) wrong();
    const QJsonArray a = v.toArray();
    for (qsizetype i = 0; i < a.size(); ++i)
      check_value({&r, false, false}, a.at(i), where + "[" + std::to_string(i + 1) + "]", as_read);
    return;
  }
  if (r.format == iptc::Format::alt_lang) {
    if (!v.isObject()) wrong();
    const QJsonObject o = v.toObject();
    if (o.isEmpty()) fail(where, "a text in languages needs at least one language");
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string lang = it.key().toStdString();
      // A reading may hold tags such as de_DE, which is_language_tag refuses for the underscore.
      // The wider form still bars empty or overlong tags, white space and characters with a
      // meaning in XML markup.
      const bool read_form = as_read && !lang.empty() && lang.size() <= 64 &&
                             lang.find_first_of(" \t\r\n\"<>&") == std::string::npos;
      if (!is_language_tag(lang) && !read_form) fail(where, "'" + lang + "' is not a language tag");
      check_value({&r, false, true}, it.value(), where + "[" + lang + "]", as_read);
    }
    return;
  }
  if (const iptc::Structure *st = structure_of(r)) {
    if (!v.isObject()) wrong();
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string key = it.key().toStdString();
      const iptc::Property *f = field_of(*st, key);
      if (!f) fail(where, no_field(*st, key));
      check_value({f, f->occurrence == iptc::Occurrence::multi, false}, it.value(),
                  where + "." + key, as_read);
    }
    return;
  }
  if (r.datatype == iptc::Datatype::number) {
    if (!v.isDouble()) wrong();
    const double d = v.toDouble();
    if (!std::isfinite(d)) wrong();
    // A whole number equals its floor: 3.0 passes, 3.5 does not. The limit is 2 to the power 53,
    // up to which a double holds every whole number exactly.
    if (r.format == iptc::Format::integer &&
        (d != std::floor(d) || std::fabs(d) > 9007199254740992.0))
      wrong();
    return;
  }
  if (!v.isString()) wrong();
  const QString s = v.toString();
  check_text(s, where);
  if (r.format == iptc::Format::date_time && !is_date_time(s.toStdString())) wrong();
}

// apply_at works on copies, so root is unchanged when it throws. The value is not checked here;
// that is the work of typed_value or check_value beforehand.
void apply_change(QJsonObject &root, IptcOp op, const IptcPath &path, const QJsonValue &value) {
  const QString id =
      QString::fromUtf8(path.property->id.data(), static_cast<qsizetype>(path.property->id.size()));
  const QJsonValue next = apply_at(root.value(id), path.steps, 0, op, value, path.text);
  // An empty list or object counts as no value, so setting [] removes the property.
  if (next.isUndefined() || (next.isArray() && next.toArray().isEmpty()) ||
      (next.isObject() && next.toObject().isEmpty()))
    root.remove(id);
  else
    root.insert(id, next);
}

}  // namespace picmeta::detail
