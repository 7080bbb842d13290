// Reading IIM records (IPTC application record 2) out of a byte buffer.
// Plain C++ on bytes: no Qt, no I/O, usable from benchmarks and fuzzers.
#ifndef PICMETA_SCANNER_HPP
#define PICMETA_SCANNER_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "picmeta/picmeta_export.h"

namespace picmeta {

// A date as a day count from 30 December 1899 (day 0); 0 means no date.
using TDate = double;

// The datasets of record 2 that are read, by their IIM numbers.
enum class Dataset : std::uint8_t {
  ObjectName = 5,
  Urgency = 10,
  Category = 15,
  SupplementalCategory = 20,
  Keywords = 25,
  SpecialInstructions = 40,
  DateCreated = 55,
  ByLine = 80,
  ByLineTitle = 85,
  City = 90,
  ProvinceState = 95,
  Country = 101,
  TransmissionReference = 103,
  Headline = 105,
  Credit = 110,
  Source = 115,
  CopyrightNotice = 116,
  Caption = 120,
  CaptionWriter = 122,
};

// The value of a text of hexadecimal digits as a 32-bit pattern ("FFFFFFFF"
// is -1).  Longer than 8 characters gives 0; a character that is no hex
// digit counts 0, so "1G" is 16.
PICMETA_EXPORT std::int32_t HexToInt(std::string_view text);

namespace detail {

// Urgency text to integer: leading spaces, then an optional sign and decimal
// digits, or '$' and hex digits (at most 8 significant), up to the end; a 0
// character ends the text.  Anything else, or a decimal value outside the
// 32-bit range, gives no value.
PICMETA_EXPORT std::optional<std::int32_t> text_to_int(std::string_view text);

// The first 8 characters as "yyyymmdd", a real Gregorian date in years
// 1..9999, as a TDate; anything else gives no value.
PICMETA_EXPORT std::optional<TDate> iim_date(std::string_view text);

// A TDate back to its calendar date; false for a day count outside years
// 1..9999.
PICMETA_EXPORT bool date_parts(TDate date, int &year, unsigned &month, unsigned &day);

inline constexpr std::array<bool, 256> known_datasets = [] {
  std::array<bool, 256> known{};
  for (int d : {5, 10, 15, 20, 25, 40, 55, 80, 85, 90, 95, 101, 103, 105, 110, 115, 116, 120, 122})
    known[static_cast<std::size_t>(d)] = true;
  return known;
}();

// A record's text: its data, with a LF put after every CR that is not
// followed by one.  `next` is the byte after the data, or -1 when the data
// ends the buffer (a final CR then gets its LF too).
inline std::string record_text(const unsigned char *data, std::size_t len, int next) {
  const char *p = reinterpret_cast<const char *>(data);
  if (!std::memchr(p, '\r', len)) return std::string(p, len);
  std::string text;
  text.reserve(len + 8);
  for (std::size_t i = 0; i < len; ++i) {
    text += p[i];
    const int after = i + 1 < len ? data[i + 1] : next;
    if (p[i] == '\r' && after != '\n') text += '\n';
  }
  return text;
}

}  // namespace detail

// One record found by for_each_record: a view of its data in the scanned
// buffer.  Its text is built only on request, so a caller that keeps just
// the last record of a kind builds just that text.
struct Record {
  Dataset dataset;
  const unsigned char *data;
  std::size_t size;
  int next;  // the byte after the data, or -1 when the data ends the buffer

  std::string_view bytes() const { return {reinterpret_cast<const char *>(data), size}; }
  // The data with a LF put after every CR that is not followed by one.
  std::string text() const { return detail::record_text(data, size, next); }
};

// Calls on_record(const Record &) for every known record of record 2 that
// starts at any position of the n bytes, in order of position.  The scan
// looks at every position, so records inside another record's data are
// found too.  A record whose header or data reaches past the n bytes is
// passed over; no byte past them is examined.
template <class OnRecord>
void for_each_record(const unsigned char *data, std::size_t n, OnRecord &&on_record) {
  const unsigned char *p = data;
  const unsigned char *const end = data + n;
  while (p != end) {
    p = static_cast<const unsigned char *>(std::memchr(p, 0x1C, static_cast<std::size_t>(end - p)));
    if (!p) return;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 5 && p[1] == 0x02 && detail::known_datasets[p[2]]) {
      const std::size_t len = std::size_t{p[3]} * 256 + p[4];
      if (len <= left - 5) {
        const int next = len < left - 5 ? p[5 + len] : -1;
        on_record(Record{static_cast<Dataset>(p[2]), p + 5, len, next});
      }
    }
    ++p;
  }
}

}  // namespace picmeta

#endif
