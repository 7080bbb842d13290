#include "picmeta/scanner.hpp"

#include <bitset>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "iim_scan.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/field_views.hpp"

namespace picmeta {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::chrono::sys_days day_zero{std::chrono::year{1899} / 12 / 30};

std::optional<std::int32_t> hex_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  int significant = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (significant > 0 || d != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> decimal_value(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::int32_t HexToInt(std::string_view text) {
  if (text.size() > 8) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    value = (value << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
  }
  return static_cast<std::int32_t>(value);
}

namespace detail {

std::optional<std::int32_t> text_to_int(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (!text.empty() && text[0] == '$') return hex_value(text.substr(1));
  return decimal_value(text);
}

std::optional<TDate> iim_date(std::string_view text) {
  text = text.substr(0, 8);
  if (text.size() != 8) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(6, 2))}};
  if (ymd.year() < std::chrono::year{1} || !ymd.ok()) return std::nullopt;
  return static_cast<TDate>((std::chrono::sys_days{ymd} - day_zero).count());
}

}  // namespace detail

std::optional<std::chrono::year_month_day> calendar_date(TDate date) {
  // Days of 1 January 0001 and 31 December 9999 relative to day zero.
  constexpr double first = -693593, last = 2958465;
  if (!(date >= first && date < last + 1)) return std::nullopt;
  return std::chrono::year_month_day{day_zero +
                                     std::chrono::days{static_cast<int>(std::floor(date))}};
}

std::string iso_date(TDate date) {
  const auto ymd = calendar_date(date);
  if (!ymd) return {};
  // "YYYY-MM-DD" by hand (the year is 1 to 9999): snprintf cost more than
  // the rest of the field.
  const auto y = static_cast<unsigned>(static_cast<int>(ymd->year()));
  const unsigned month = static_cast<unsigned>(ymd->month());
  const unsigned day = static_cast<unsigned>(ymd->day());
  const auto digit = [](unsigned v) { return static_cast<char>('0' + v % 10); };
  return {digit(y / 1000),   digit(y / 100), digit(y / 10), digit(y),        '-',
          digit(month / 10), digit(month),   '-',           digit(day / 10), digit(day)};
}

// A text field ends up with its last record's text, so only that text is
// built: record-dense data (thousands of records in 64 KB) then costs one
// string per field instead of one per record.  Conversions read the bytes
// as they are; a CR, which would gain a LF, makes them fail either way.
bool Scan(const unsigned char *data, std::size_t n, TPicMetaData &record) {
  // Indexed by field; only entries marked in `seen` are read.
  detail::Record last_text[field_count];
  std::bitset<field_count> seen;
  std::size_t list_bytes = 0;
  bool complete = true;
  detail::for_each_record(data, n, [&](const detail::Record &r) {
    const FieldInfo &f = *r.field;
    switch (f.kind) {
      case FieldKind::number:
        if (auto v = detail::text_to_int(r.bytes())) record.setPriority(*v);
        break;
      case FieldKind::date:
        if (auto d = detail::iim_date(r.bytes())) record.setDateCreated(*d);
        break;
      case FieldKind::list:
        // The size before CRs gain their LFs decides, so that an entry that
        // cannot fit costs no copy; the limit is not exact, and need not be.
        if (!complete || r.size > scan_list_limit - list_bytes) {
          complete = false;
          break;
        }
        record.list(f.field)->Add(r.text());
        list_bytes += r.size;
        break;
      case FieldKind::text:
        last_text[static_cast<std::size_t>(f.field)] = r;
        seen.set(static_cast<std::size_t>(f.field));
        break;
    }
  });
  for (std::size_t i = 0; i < field_count; ++i) {
    if (!seen[i]) continue;
    // Most texts have no CR, and are copied as they are.
    const detail::Record &r = last_text[i];
    if (std::memchr(r.data, '\r', r.size))
      record.setText(field_table[i].field, r.text());
    else
      record.setText(field_table[i].field, r.bytes());
  }
  return complete;
}

void FieldViews::clear() {
  texts_.fill({});
  for (const FieldInfo &f : field_table)
    if (f.kind == FieldKind::list) lists_[at(f.field)].clear();
  date_created_ = 0;
  priority_ = 0;
  needs_record_ = false;
}

bool FieldViews::Has(Field f) const {
  switch (field_info(f).kind) {
    case FieldKind::text: return !texts_[at(f)].empty();
    case FieldKind::list: return !lists_[at(f)].empty();
    case FieldKind::date: return date_created_ != 0 && calendar_date(date_created_).has_value();
    case FieldKind::number: return priority_ != 0;
  }
  return false;
}

bool FieldViews::HasFields() const {
  for (const FieldInfo &f : field_table)
    if (Has(f.field)) return true;
  return false;
}

// Scan() without its copies: its rules, record for record.
bool ScanViews(const unsigned char *data, std::size_t n, FieldViews &views) {
  std::size_t list_bytes = 0;
  bool complete = true;
  // Texts are looked at for a CR only where the block holds one at all
  // (most hold none; a length byte of 13 also counts, which costs only the
  // look at each text).
  const bool any_cr = n > 0 && std::memchr(data, '\r', n) != nullptr;
  detail::for_each_record(data, n, [&](const detail::Record &r) {
    const FieldInfo &f = *r.field;
    const std::size_t i = static_cast<std::size_t>(f.field);
    switch (f.kind) {
      case FieldKind::number:
        if (auto v = detail::text_to_int(r.bytes())) views.priority_ = *v;
        break;
      case FieldKind::date:
        if (auto d = detail::iim_date(r.bytes())) views.date_created_ = *d;
        break;
      case FieldKind::list:
        if (!complete || r.size > scan_list_limit - list_bytes) {
          complete = false;
          break;
        }
        if (any_cr && std::memchr(r.data, '\r', r.size)) views.needs_record_ = true;
        views.lists_[i].push_back(r.bytes());
        list_bytes += r.size;
        break;
      case FieldKind::text: views.texts_[i] = r.bytes(); break;
    }
  });
  if (any_cr)
    for (const std::string_view text : views.texts_)
      if (!text.empty() && text.find('\r') != std::string_view::npos) views.needs_record_ = true;
  return complete;
}

}  // namespace picmeta
