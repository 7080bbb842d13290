// The edit model: changes to the nineteen fields, checked as they are
// given and applied to a record.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <QJsonArray>
#include <QJsonDocument>

#include "iim_scan.hpp"
#include "iptc/edit.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/text.hpp"
#include "picmeta/writer.hpp"

namespace picmeta {
namespace {

// What XML and both copies can hold: UTF-8 without control characters
// other than tab, line feed and carriage return.
void check_text(Field f, std::string_view value) {
  const std::string_view name = field_info(f).name;
  if (!is_utf8(value))
    throw std::invalid_argument(std::string(name) + ": the value is not valid UTF-8");
  // The bytes are taken as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
  // don't compare as negative and fall under 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      throw std::invalid_argument(std::string(name) + ": the value holds a control character");
}

void check_kind(Field f, FieldKind kind) {
  if (field_info(f).kind != kind)
    throw std::invalid_argument(std::string(field_info(f).name) + " is not a " +
                                (kind == FieldKind::text   ? "text"
                                 : kind == FieldKind::list ? "list"
                                 : kind == FieldKind::date ? "date"
                                                           : "number") +
                                " field");
}

}  // namespace

std::optional<Field> field_named(std::string_view name) {
  for (const FieldInfo &f : field_table)
    if (f.name == name) return f.field;
  return std::nullopt;
}

// The checks come before the push, here and in the other setters, so a call that throws leaves the
// queued changes as they were.
void Edit::set_text(Field f, std::string value) {
  check_kind(f, FieldKind::text);
  check_text(f, value);
  changes_.push_back({f, Op::text, std::move(value), {}, 0});
}

void Edit::set_date(TDate value) {
  // 0 passes without a calendar check because it stands for "no date" and clears the field when
  // applied.
  if (value != 0 && !calendar_date(value))
    throw std::invalid_argument("DateCreated: not a date of the years 1 to 9999");
  changes_.push_back({Field::DateCreated, Op::date, {}, {}, value});
}

void Edit::set_priority(std::int32_t value) {
  if (value < 0 || value > 9)
    throw std::invalid_argument("Priority: must be a number from 1 to 9 (0 removes it)");
  // Change has one numeric member, a double, which dates and priorities share; 0 to 9 survive the
  // round trip exactly.
  changes_.push_back({Field::Priority, Op::number, {}, {}, static_cast<double>(value)});
}

void Edit::set_list(Field f, std::vector<std::string> entries) {
  check_kind(f, FieldKind::list);
  // Every entry is checked before the change is queued, so one bad entry rejects the whole list.
  for (const std::string &e : entries) check_text(f, e);
  changes_.push_back({f, Op::list, {}, std::move(entries), 0});
}

void Edit::add(Field f, std::string entry) {
  check_kind(f, FieldKind::list);
  check_text(f, entry);
  changes_.push_back({f, Op::add, std::move(entry), {}, 0});
}

// The entry's text isn't checked, as it is only compared and never stored: an entry that add()
// would refuse can still be removed from a record that holds it.
void Edit::remove_entry(Field f, std::string_view entry) {
  check_kind(f, FieldKind::list);
  changes_.push_back({f, Op::remove_entry, std::string(entry), {}, 0});
}

void Edit::remove(Field f) { changes_.push_back({f, Op::remove, {}, {}, 0}); }

// Turns text into the typed change for the field's kind. An empty value means removal whatever the
// kind, so the parsers below always get at least one character.
void Edit::set(Field f, std::string_view value) {
  const FieldInfo &info = field_info(f);
  if (value.empty()) return remove(f);
  switch (info.kind) {
    case FieldKind::text: return set_text(f, std::string(value));
    // The value becomes the single entry of the new list; it isn't split at separators.
    case FieldKind::list: return set_list(f, {std::string(value)});
    case FieldKind::number: {
      std::int32_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The end pointer must reach the end of the value: "5" gives 5, while "5x" stops after one
      // character and is refused.
      if (ec != std::errc() || end != value.data() + value.size())
        throw std::invalid_argument("Priority: not a number: " + std::string(value));
      return set_priority(n);
    }
    case FieldKind::date: {
      // YYYY-MM-DD, the form that JSON output gives.
      const bool form =
          value.size() == 10 && value[4] == '-' && value[7] == '-' &&
          std::ranges::all_of(value, [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
      // "2024-03-15" becomes "20240315", the digits iim_date reads. A stray hyphen, as in
      // "2-24-03-15", passes the form test but is refused there as a non-digit, and so is a day
      // that doesn't exist, such as 2023-02-30.
      const std::string digits = form ? std::string(value.substr(0, 4)) +
                                            std::string(value.substr(5, 2)) +
                                            std::string(value.substr(8, 2))
                                      : std::string();
      const auto date = form ? detail::iim_date(digits) : std::nullopt;
      if (!date)
        throw std::invalid_argument("DateCreated: not a date as YYYY-MM-DD: " + std::string(value));
      return set_date(*date);
    }
  }
}

namespace {

// QJsonDocument holds only an object or an array at its top, so a single value is wrapped in an
// array and the two brackets are cut off again: 5 is written as "[5]" and returned as "5".
std::string json_text(const QJsonValue &v) {
  const QByteArray b = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return std::string(b.constData() + 1, static_cast<std::size_t>(b.size() - 2));
}

}  // namespace

void Edit::set_iptc(std::string_view path, std::string_view value) {
  const detail::IptcPath p = detail::parse_iptc_path(path);
  // The typed value is stored as JSON text, which keeps its type: a string retains its quotes and
  // a number has none.
  iptc_.push_back({static_cast<std::uint8_t>(detail::IptcOp::set), p.text,
                   json_text(detail::typed_value(p, value, detail::IptcOp::set))});
}

void Edit::add_iptc(std::string_view path, std::string_view value) {
  const detail::IptcPath p = detail::parse_iptc_path(path);
  iptc_.push_back({static_cast<std::uint8_t>(detail::IptcOp::add), p.text,
                   json_text(detail::typed_value(p, value, detail::IptcOp::add))});
}

void Edit::remove_iptc(std::string_view path) {
  const detail::IptcPath p = detail::parse_iptc_path(path);
  // Only the last step is tested, since that is the one naming what is to be removed.
  if (!p.steps.empty() && p.steps.back().kind == detail::IptcStep::Kind::append)
    throw std::invalid_argument(p.text + ": [+] names a new item, which cannot be removed");
  iptc_.push_back({static_cast<std::uint8_t>(detail::IptcOp::remove), p.text, {}});
}

// Queues one change per member of the object, or none at all if a member is refused.
void Edit::apply_iptc(std::string_view json_object) {
  if (!is_utf8(json_object)) throw std::invalid_argument("iptc: not valid UTF-8");
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(json_object.data(), static_cast<qsizetype>(json_object.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    throw std::invalid_argument("iptc: must be a JSON object of the standard's properties");
  const QJsonObject o = doc.object();
  // Changes gather here first, so an exception halfway through the object leaves iptc_ untouched.
  std::vector<IptcChange> changes;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string key = it.key().toStdString();
    const iptc::Property *p = detail::iptc_property(key);
    // A property found under a key that differs from its id is refused like an unknown one; the
    // key must be the exact id.
    if (!p || p->id != key) throw std::invalid_argument("iptc: unknown property '" + key + "'");
    // A JSON null removes the property, so it skips the value check.
    if (it.value().isNull()) {
      changes.push_back({static_cast<std::uint8_t>(detail::IptcOp::remove), key, {}});
      continue;
    }
    detail::check_value({p, p->occurrence == iptc::Occurrence::multi, false}, it.value(), key,
                        true);
    changes.push_back({static_cast<std::uint8_t>(detail::IptcOp::set), key, json_text(it.value())});
  }
  for (IptcChange &c : changes) iptc_.push_back(std::move(c));
}

// Looks at the queued field changes only, not at those in iptc_, and answers true even if the
// change would leave the record's value as it is.
bool Edit::touches(Field f) const {
  return std::ranges::any_of(changes_, [f](const Change &c) { return c.field == f; });
}

// Replays the changes in the order they were given, so later ones build on earlier ones: set_list
// with "a" and then add of "b" leaves both. The queue isn't consumed and can be applied to further
// records. Changes in iptc_ play no part here.
void Edit::apply(TPicMetaData &record) const {
  for (const Change &c : changes_) {
    // Null for fields that aren't lists. The list operations below use it unchecked, relying on
    // check_kind having run when they were queued.
    TStringList *list = record.list(c.field);
    switch (c.op) {
      case Op::text: record.setText(c.field, c.text); break;
      case Op::date: record.setDateCreated(c.number); break;
      case Op::number: record.setPriority(static_cast<std::int32_t>(c.number)); break;
      case Op::list:
        list->Clear();
        for (const std::string &e : c.list) list->Add(e);
        break;
      case Op::add: list->Add(c.text); break;
      // Drops every entry equal to the text, byte for byte: removing "a" from "a", "b", "a" leaves
      // "b". The survivors are collected in a second list so that the one being walked isn't
      // changed during the loop.
      case Op::remove_entry: {
        TStringList kept;
        for (const std::string &e : *list)
          if (e != c.text) kept.Add(e);
        list->Assign(kept);
        break;
      }
      case Op::remove:
        // remove() accepts a field of any kind, so the kind is looked up here to choose how to
        // empty it.
        switch (field_info(c.field).kind) {
          case FieldKind::text: record.setText(c.field, {}); break;
          case FieldKind::list: list->Clear(); break;
          case FieldKind::date: record.setDateCreated(0); break;
          case FieldKind::number: record.setPriority(0); break;
        }
        break;
    }
  }
}

}  // namespace picmeta
