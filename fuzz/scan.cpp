// The IIM record scanner and the conversions of Urgency and Date Created,
// over any bytes as they would come out of the extractor.
//
// The conversions are checked against independent readings: decimal text
// against std::from_chars, '$' text against HexToInt, and a date against
// its own calendar date turned back into "yyyymmdd".
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "iim_scan.hpp"
#include "iptc/reading.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/field_views.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/scanner.hpp"
#include "picmeta/text.hpp"

namespace {

void check_integer(std::string_view text) {
  const auto value = picmeta::detail::text_to_int(text);
  std::string_view t = text.substr(0, text.find('\0'));
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  if (!t.empty() && t[0] == '$') {
    const std::string_view digits = t.substr(1);
    if (value && digits.size() <= 8) FUZZ_CHECK(*value == picmeta::HexToInt(digits));
    return;
  }
  const std::string_view number = !t.empty() && t[0] == '+' ? t.substr(1) : t;
  const std::string_view digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? t.substr(1) : t;
  const bool only_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  std::int32_t expected = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), expected);
  const bool read = only_digits && ec == std::errc{} && end == number.data() + number.size();
  FUZZ_CHECK(value.has_value() == read);
  if (value) FUZZ_CHECK(*value == expected);
}

void check_date(std::string_view text) {
  const auto date = picmeta::detail::iim_date(text);
  if (!date) return;
  const auto ymd = picmeta::calendar_date(*date);
  FUZZ_CHECK(ymd.has_value());
  char again[16];
  std::snprintf(again, sizeof again, "%04d%02u%02u", static_cast<int>(ymd->year()),
                static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
  FUZZ_CHECK(text.substr(0, 8) == again);
}

// ScanViews gives what Scan gives: the same result, and, where the views
// are usable, every field's value as the record holds it.
void check_views(const std::uint8_t *data, std::size_t size) {
  static picmeta::TPicMetaData record;
  static picmeta::FieldViews views;
  record.ClearFields();
  views.clear();
  const bool complete = picmeta::Scan(data, size, record);
  FUZZ_CHECK(picmeta::ScanViews(data, size, views) == complete);
  if (views.needs_record()) return;
  for (const picmeta::FieldInfo &f : picmeta::field_table) {
    FUZZ_CHECK(views.Has(f.field) == record.Has(f.field));
    switch (f.kind) {
      case picmeta::FieldKind::text: FUZZ_CHECK(views.text(f.field) == record.text(f.field)); break;
      case picmeta::FieldKind::list:
        FUZZ_CHECK(std::equal(views.entries(f.field).begin(), views.entries(f.field).end(),
                              record.list(f.field)->begin(), record.list(f.field)->end()));
        break;
      case picmeta::FieldKind::date: FUZZ_CHECK(views.DateCreated() == record.DateCreated()); break;
      case picmeta::FieldKind::number: FUZZ_CHECK(views.Priority() == record.Priority()); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Records nested densely in each other's data hold size² / 10 bytes of
  // texts; building all of them would test the allocator, not the scan, and
  // the sanitizer's quarantine would keep them all.  The texts checked stop
  // at a budget, as Scan's lists do; headers are checked for every record.
  std::size_t text_budget = std::size_t{4} << 20;
  picmeta::detail::for_each_record(data, size, [&](const picmeta::detail::Record &record) {
    const picmeta::FieldInfo &field = *record.field;
    // The record's header names the field's dataset.
    FUZZ_CHECK(record.data[-3] == field.dataset && record.data[-4] == 0x02);
    if (record.size > text_budget) return;
    text_budget -= record.size;
    const std::string text = record.text();
    // Only a LF after a lone CR is ever added to the record's data.
    FUZZ_CHECK(text.size() <= 2 * size);
    // Conversions read the record's bytes; the LFs of its text must never
    // change what they give.
    FUZZ_CHECK(picmeta::detail::text_to_int(record.bytes()) == picmeta::detail::text_to_int(text));
    FUZZ_CHECK(picmeta::detail::iim_date(record.bytes()) == picmeta::detail::iim_date(text));
    if (field.kind == picmeta::FieldKind::number) check_integer(text);
    if (field.kind == picmeta::FieldKind::date) check_date(text);
  });
  const std::string_view whole(reinterpret_cast<const char *>(data), size);
  check_integer(whole);
  check_date(whole);
  (void)picmeta::HexToInt(whole);
  check_views(data, size);
  // The standard's properties from the same records: texts are UTF-8.
  static picmeta::IptcValues values;
  picmeta::iptc::from_iim(data, size, values);
  for (auto it = values.begin(); it != values.end(); ++it) {
    const picmeta::IptcValue v = it.value();
    if (v.kind() == picmeta::IptcKind::text) FUZZ_CHECK(picmeta::is_utf8(v.text()));
    for (const picmeta::IptcValue item : v)
      if (item.kind() == picmeta::IptcKind::text) FUZZ_CHECK(picmeta::is_utf8(item.text()));
  }
  return 0;
}
