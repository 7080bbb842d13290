// IIM record 2 to the standard's properties: the 20 properties with a
// dataset, texts decoded as the nineteen fields' are (a CR gains its LF;
// UTF-8 when valid, else Windows-1252).
#include <array>
#include <cstring>
#include <string>

#include "iim_scan.hpp"
#include "iptc/reading.hpp"
#include "iptc/values_of.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/text.hpp"

namespace picmeta::iptc {
namespace {

// The property of each dataset of record 2, or -1.
constexpr std::array<std::int8_t, 256> property_of_dataset = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (properties[i].iim_record == 2) t[properties[i].iim_dataset] = static_cast<std::int8_t>(i);
  return t;
}();

constexpr std::uint8_t time_dataset = 60;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "000:Actuality" gives "Actuality": what follows the first ':' when three
// digits precede it.
std::string_view genre(std::string_view text) {
  if (text.size() >= 4 && text[3] == ':' && all_digits(text.substr(0, 3))) return text.substr(4);
  return text;
}

// "IPTC:10020251" (any number of ':' parts after) or "10020251" gives the
// eight digits; anything else nothing.
std::string_view subject_code(std::string_view text) {
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view second = text.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    return second.size() == 8 && all_digits(second) ? second : std::string_view();
  }
  return text.size() == 8 && all_digits(text) ? text : std::string_view();
}

// HHMMSS of 2:60 as "Thh:mm:ss", then its zone (HHMMSS+HHMM) as "+hh:mm".
void append_time(std::string &date, std::string_view t) {
  if (t.size() < 6 || !all_digits(t.substr(0, 6))) return;
  const auto two = [&](std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  if (two(0) > 23 || two(2) > 59 || two(4) > 59) return;
  date += 'T';
  date.append(t.substr(0, 2)) += ':';
  date.append(t.substr(2, 2)) += ':';
  date.append(t.substr(4, 2));
  if (t.size() >= 11 && (t[6] == '+' || t[6] == '-') && all_digits(t.substr(7, 4)) &&
      two(7) <= 23 && two(9) <= 59) {
    date += t[6];
    date.append(t.substr(7, 2)) += ':';
    date.append(t.substr(9, 2));
  }
}

}  // namespace

bool from_iim(const unsigned char *data, std::size_t size, IptcValues &out) {
  out.clear();
  if (size == 0) return true;
  // The lists' items of a block count against scan_list_limit as the
  // nineteen fields' do (each its bytes and a little more): records nested
  // in each other's data can hold size² / 10 bytes.
  constexpr std::size_t item_overhead = 32;
  std::size_t list_bytes = 0;
  bool complete = true;
  // The last record of each single property (and of 2:60); the lists'
  // records, one item each, are taken in a second pass.
  struct Last {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    int next = -1;
    bool seen = false;
  };
  std::array<Last, properties.size()> last{};
  Last time;
  std::array<bool, properties.size()> listed{};
  // The last 2:55 that is a date, as the nineteen fields take it.
  std::string_view date;
  detail::for_each_dataset(
      data, size,
      [](std::uint8_t dataset) {
        return dataset == time_dataset || property_of_dataset[dataset] >= 0;
      },
      [&](std::uint8_t dataset, const unsigned char *d, std::size_t n, int next) {
        if (dataset == time_dataset) {
          time = {d, n, next, true};
          return;
        }
        const auto p = static_cast<std::size_t>(property_of_dataset[dataset]);
        if (properties[p].occurrence == Occurrence::multi) {
          listed[p] = true;
          return;
        }
        if (properties[p].format == Format::date_time) {
          if (detail::iim_date({reinterpret_cast<const char *>(d), n})) {
            date = {reinterpret_cast<const char *>(d), std::min<std::size_t>(n, 8)};
            last[p] = {d, n, next, true};
          }
          return;
        }
        last[p] = {d, n, next, true};
      });

  std::string text;
  for (std::size_t p = 0; p < properties.size(); ++p) {
    const Property &prop = properties[p];
    if (listed[p]) {
      const std::uint32_t before = out.entry(0).last;
      const std::uint32_t list = out.add(0, IptcKind::list);
      out.set_key(list, prop.id);
      detail::for_each_dataset(
          data, size, [&](std::uint8_t dataset) { return dataset == prop.iim_dataset; },
          [&](std::uint8_t, const unsigned char *d, std::size_t n, int next) {
            if (!complete || n + item_overhead > scan_list_limit - list_bytes) {
              complete = false;
              return;
            }
            list_bytes += n + item_overhead;
            text = to_utf8(detail::record_text(d, n, next));
            if (prop.id == "subjectCodes") {
              const std::string_view code = subject_code(text);
              if (code.empty()) return;
              out.set_text(out.add(list, IptcKind::text), code);
              return;
            }
            out.set_text(out.add(list, IptcKind::text), text);
          });
      if (out.entry(list).count == 0) out.drop_last(0, list, before);
      continue;
    }
    if (!last[p].seen) continue;
    if (prop.format == Format::date_time) {
      std::string value;
      value.append(date.substr(0, 4)) += '-';
      value.append(date.substr(4, 2)) += '-';
      value.append(date.substr(6, 2));
      if (time.seen) append_time(value, {reinterpret_cast<const char *>(time.data), time.size});
      const std::uint32_t at = out.add(0, IptcKind::text);
      out.set_key(at, prop.id);
      out.set_text(at, value);
      continue;
    }
    text = to_utf8(detail::record_text(last[p].data, last[p].size, last[p].next));
    std::string_view value = text;
    if (prop.id == "intellectualGenre") value = genre(value);
    if (value.empty()) continue;
    if (prop.format == Format::alt_lang) {
      const std::uint32_t at = out.add(0, IptcKind::languages);
      out.set_key(at, prop.id);
      const std::uint32_t entry = out.add(at, IptcKind::text);
      out.set_key(entry, "x-default");
      out.set_text(entry, value);
    } else {
      const std::uint32_t at = out.add(0, IptcKind::text);
      out.set_key(at, prop.id);
      out.set_text(at, value);
    }
  }
  return complete;
}

}  // namespace picmeta::iptc
