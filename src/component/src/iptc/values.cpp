/*
 * Keeps a tree of values in one vector of entries and one string, and writes that tree as JSON.
 * Entries refer to each other by index: a parent holds its first and last child, a child the one
 * after it, and 0 means none because entry 0 is the root. Texts and copied keys are offsets into
 * the string, so both containers can grow without breaking a link. A writer adds an entry under
 * its parent, then sets its key and content. IptcValue and its iterator read the tree through a
 * pointer to it and an index.
 */
#include <charconv>
#include <cmath>

#include "picmeta/iptc.hpp"

namespace picmeta {

IptcValues::IptcValues() { clear(); }

// The root is reset by hand because resize keeps the old entry 0 with its links. The capacity of
// both containers stays for the next use.
void IptcValues::clear() {
  entries_.resize(1);
  entries_[0] = Entry{};
  entries_[0].kind = IptcKind::structure;
  store_.clear();
  top_count_ = 0;
}

// clear keeps capacity, so storage above 4096 entries or 65536 bytes is given up by a swap with an
// empty container. The clear at the end puts back the root, which the swap removes.
void IptcValues::release() {
  if (entries_.capacity() > 4096) std::vector<Entry>().swap(entries_);
  if (store_.capacity() > (std::size_t{1} << 16)) std::string().swap(store_);
  clear();
}

std::uint32_t IptcValues::add(std::uint32_t parent, IptcKind kind) {
  const auto at = static_cast<std::uint32_t>(entries_.size());
  // The parent is looked up only after this: growing the vector would leave an earlier reference
  // dangling.
  entries_.emplace_back().kind = kind;
  Entry &p = entries_[parent];
  if (p.last)
    entries_[p.last].next = at;
  else
    p.first = at;
  p.last = at;
  ++p.count;
  if (parent == 0) ++top_count_;
  return at;
}

// Undoes the latest add under `parent`, with everything added below it. `at` must be the parent's
// last child, and `before` the parent's `last` as read ahead of that add (0 when it had no child):
// links run forward only, so the previous child can't be found from `at`.
void IptcValues::drop_last(std::uint32_t parent, std::uint32_t at, std::uint32_t before) {
  Entry &p = entries_[parent];
  if (before) {
    entries_[before].next = 0;
    p.last = before;
  } else {
    p.first = p.last = 0;
  }
  --p.count;
  if (parent == 0) --top_count_;
  // Entries are only ever appended, so all from `at` on belong to the dropped value. Its texts
  // stay in store_ until clear.
  entries_.resize(at);
}

// Keeps the view and not the characters, so `key` must outlive this object, as a literal does. A
// key read from a file needs copy_key.
void IptcValues::set_key(std::uint32_t at, std::string_view key) {
  Entry &e = entries_[at];
  e.key_static = true;
  e.static_key = key;
}

void IptcValues::copy_key(std::uint32_t at, std::string_view key) {
  const auto from = static_cast<std::uint32_t>(store_.size());
  store_.append(key);
  Entry &e = entries_[at];
  e.key_static = false;
  e.key_at = from;
  e.key_size = static_cast<std::uint32_t>(key.size());
}

void IptcValues::set_text(std::uint32_t at, std::string_view text) {
  const auto from = static_cast<std::uint32_t>(store_.size());
  store_.append(text);
  Entry &e = entries_[at];
  e.text_at = from;
  e.text_size = static_cast<std::uint32_t>(text.size());
}

void IptcValues::set_number(std::uint32_t at, double v) {
  entries_[at].number = v;
  entries_[at].integer = false;
}

// number() answers for an integer too, rounded where a double can't hold it: 9007199254740993
// gives 9007199254740992.
void IptcValues::set_integer(std::uint32_t at, std::int64_t v) {
  entries_[at].whole = v;
  entries_[at].number = static_cast<double>(v);
  entries_[at].integer = true;
}

// The view points into store_, so a later set_text or copy_key can invalidate it.
std::string_view IptcValues::text_of(const Entry &e) const {
  return {store_.data() + e.text_at, e.text_size};
}

std::string_view IptcValues::key_of(const Entry &e) const {
  if (e.key_static) return e.static_key;
  return {store_.data() + e.key_at, e.key_size};
}

// Copies the entry and, by recursion, its children in their order. `from` must be another object,
// because add can move entries_ while `src` still refers into the source's.
std::uint32_t IptcValues::copy(std::uint32_t parent, const IptcValues &from, std::uint32_t at) {
  const Entry &src = from.entries_[at];
  const std::uint32_t to = add(parent, src.kind);
  {
    Entry &e = entries_[to];
    e.integer = src.integer;
    e.number = src.number;
    e.whole = src.whole;
  }
  if (src.key_static)
    set_key(to, src.static_key);
  else
    copy_key(to, from.key_of(src));
  if (src.text_size) set_text(to, from.text_of(src));
  for (std::uint32_t i = src.first; i; i = from.entries_[i].next) copy(to, from, i);
  return to;
}

// 0 can stand for "not found" because the root is nobody's child.
std::uint32_t IptcValues::top(std::string_view id) const {
  for (std::uint32_t i = entries_[0].first; i; i = entries_[i].next)
    if (key_of(entries_[i]) == id) return i;
  return 0;
}

IptcValue::Iterator IptcValues::begin() const {
  IptcValue::Iterator it;
  it.values_ = this;
  it.at_ = entries_[0].first;
  // With no entry the iterator takes the same state that operator++ leaves after the last one.
  if (!it.at_) it.values_ = nullptr;
  return it;
}

bool IptcValues::has(std::string_view id) const { return top(id) != 0; }

IptcValue IptcValues::get(std::string_view id) const { return IptcValue(this, top(id)); }

IptcKind IptcValue::kind() const { return values_->entries_[at_].kind; }
std::string_view IptcValue::text() const { return values_->text_of(values_->entries_[at_]); }
double IptcValue::number() const { return values_->entries_[at_].number; }
bool IptcValue::is_integer() const { return values_->entries_[at_].integer; }
std::int64_t IptcValue::integer() const { return values_->entries_[at_].whole; }
std::size_t IptcValue::size() const { return values_->entries_[at_].count; }

// Walks `i` links from the first child, so a loop over all items is cheaper with the iterator.
// Past the end the index becomes 0.
IptcValue IptcValue::item(std::size_t i) const {
  std::uint32_t at = values_->entries_[at_].first;
  while (i-- > 0 && at) at = values_->entries_[at].next;
  return IptcValue(values_, at);
}

std::string_view IptcValue::key(std::size_t i) const {
  return values_->key_of(values_->entries_[item(i).at_]);
}

bool IptcValue::has(std::string_view key) const {
  for (std::uint32_t i = values_->entries_[at_].first; i; i = values_->entries_[i].next)
    if (values_->key_of(values_->entries_[i]) == key) return true;
  return false;
}

IptcValue IptcValue::get(std::string_view key) const {
  for (std::uint32_t i = values_->entries_[at_].first; i; i = values_->entries_[i].next)
    if (values_->key_of(values_->entries_[i]) == key) return IptcValue(values_, i);
  return IptcValue(values_, 0);
}

// An exact match wins wherever it stands, then the first x-default, then the first entry. With
// "x-default" and "de" stored, asking for "fr" gives the x-default text. A value of another kind
// gives its own text.
std::string_view IptcValue::language(std::string_view lang) const {
  const auto &e = values_->entries_[at_];
  if (e.kind != IptcKind::languages) return text();
  std::uint32_t fallback = 0;
  for (std::uint32_t i = e.first; i; i = values_->entries_[i].next) {
    const std::string_view key = values_->key_of(values_->entries_[i]);
    if (key == lang) return values_->text_of(values_->entries_[i]);
    if (key == "x-default" && !fallback) fallback = i;
  }
  if (!fallback) fallback = e.first;
  return fallback ? values_->text_of(values_->entries_[fallback]) : std::string_view();
}

IptcValue::Iterator IptcValue::begin() const {
  Iterator it;
  it.values_ = values_;
  it.at_ = values_->entries_[at_].first;
  if (!it.at_) it.values_ = nullptr;
  return it;
}

std::string_view IptcValue::Iterator::key() const { return values_->key_of(values_->entry(at_)); }
IptcValue IptcValue::Iterator::value() const { return IptcValue(values_, at_); }
IptcValue::Iterator &IptcValue::Iterator::operator++() {
  at_ = values_->entry(at_).next;
  if (!at_) values_ = nullptr;
  return *this;
}

}  // namespace picmeta

namespace picmeta {
namespace {

void put_string(std::string &out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// Declared ahead because put_value and put_members call each other for nested values.
void put_members(std::string &out, IptcValue::Iterator it, IptcValue::Iterator end);

void put_value(std::string &out, const IptcValue &v) {
  switch (v.kind()) {
    case IptcKind::text: put_string(out, v.text()); return;
    case IptcKind::number: {
      // Enough for both forms: an int64 takes at most 20 characters, the shortest exact form of a
      // double at most 24.
      char digits[32];
      const auto end = v.is_integer()
                           ? std::to_chars(digits, digits + sizeof digits, v.integer()).ptr
                           : std::to_chars(digits, digits + sizeof digits, v.number()).ptr;
      out.append(digits, end);
      return;
    }
    case IptcKind::list: {
      out += '[';
      bool first = true;
      for (const IptcValue item : v) {
        if (!first) out += ',';
        first = false;
        put_value(out, item);
      }
      out += ']';
      return;
    }
    case IptcKind::languages:
    case IptcKind::structure: put_members(out, v.begin(), v.end()); return;
  }
}

// An object of the members from `it` to `end`.
void put_members(std::string &out, IptcValue::Iterator it, IptcValue::Iterator end) {
  out += '{';
  for (bool first = true; it != end; ++it, first = false) {
    if (!first) out += ',';
    put_string(out, it.key());
    out += ':';
    put_value(out, it.value());
  }
  out += '}';
}

}  // namespace

// Appends without clearing `out`. The root's children become the members of the outer object; an
// empty tree gives {}.
void append_json(const IptcValues &values, std::string &out) {
  put_members(out, values.begin(), values.end());
}

std::string to_json(const IptcValues &values) {
  std::string out;
  append_json(values, out);
  return out;
}

}  // namespace picmeta
