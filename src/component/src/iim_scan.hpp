// The IIM record scan and the conversions of its values: plain C++ on
// bytes, no Qt and no I/O, so that benchmarks and fuzz targets reach it
// directly.  Not installed; tests include it from the source tree.
#ifndef PICMETA_IIM_SCAN_HPP
#define PICMETA_IIM_SCAN_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta::detail {

// Urgency text to integer: leading spaces, then an optional sign and decimal
// digits, or '$' and hex digits (at most 8 significant), up to the end; a 0
// character ends the text.  Anything else, or a decimal value outside the
// 32-bit range, gives no value.
PICMETA_EXPORT std::optional<std::int32_t> text_to_int(std::string_view text);

// The first 8 characters as "yyyymmdd", a real Gregorian date in years
// 1..9999, as a TDate; anything else gives no value.
PICMETA_EXPORT std::optional<TDate> iim_date(std::string_view text);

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

// One record found by for_each_record: a view of its data in the scanned
// buffer.  Its text is built only on request, so a caller that keeps just
// the last record of a kind builds just that text.
struct Record {
  const FieldInfo *field;  // the field that the record's dataset fills
  const unsigned char *data;
  std::size_t size;
  int next;  // the byte after the data, or -1 when the data ends the buffer

  std::string_view bytes() const { return {reinterpret_cast<const char *>(data), size}; }
  // The data with a LF put after every CR that is not followed by one.
  std::string text() const { return record_text(data, size, next); }
};

// Calls on_record(const Record &) for every record of record 2 whose
// dataset is in the field table and that starts at any position of the n
// bytes, in order of position.  The scan looks at every position, so
// records inside another record's data are found too.  A record whose
// header or data reaches past the n bytes is passed over; no byte past them
// is examined.
template <class OnRecord>
void for_each_record(const unsigned char *data, std::size_t n, OnRecord &&on_record) {
  const unsigned char *p = data;
  const unsigned char *const end = data + n;
  while (p != end) {
    p = static_cast<const unsigned char *>(std::memchr(p, 0x1C, static_cast<std::size_t>(end - p)));
    if (!p) return;
    const std::size_t left = static_cast<std::size_t>(end - p);
    const FieldInfo *field = left >= 5 && p[1] == 0x02 ? field_by_dataset[p[2]] : nullptr;
    if (field) {
      const std::size_t len = std::size_t{p[3]} * 256 + p[4];
      if (len <= left - 5) {
        const int next = len < left - 5 ? p[5 + len] : -1;
        on_record(Record{field, p + 5, len, next});
      }
    }
    ++p;
  }
}

// The same scan for any datasets of record 2: on_record(dataset, data,
// size, next) for every record whose dataset `wanted(dataset)` takes.
template <class Wanted, class OnRecord>
void for_each_dataset(const unsigned char *data, std::size_t n, Wanted &&wanted,
                      OnRecord &&on_record) {
  const unsigned char *p = data;
  const unsigned char *const end = data + n;
  while (p != end) {
    p = static_cast<const unsigned char *>(std::memchr(p, 0x1C, static_cast<std::size_t>(end - p)));
    if (!p) return;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 5 && p[1] == 0x02 && wanted(p[2])) {
      const std::size_t len = std::size_t{p[3]} * 256 + p[4];
      if (len <= left - 5) {
        const int next = len < left - 5 ? p[5 + len] : -1;
        on_record(p[2], p + 5, len, next);
      }
    }
    ++p;
  }
}

}  // namespace picmeta::detail

#endif
