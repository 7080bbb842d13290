/*
 * Turns the raw bytes of a few EXIF tags into UTF-8 texts and one date in XMP's form.
 * read_exif_values fetches each tag as a view on the stored bytes, and up_to_nul trims it before
 * exif_text or exif_date_created builds a string from it. No errors are reported: a missing tag, a
 * blank text or a malformed date ends as an empty string, while a bad fraction or zone is just
 * left off the date.
 */
#include "iptc/exif_values.hpp"

#include <cstddef>

#include "picmeta/text.hpp"

namespace picmeta::detail {
namespace {

// The stored bytes up to the first 0, without trailing spaces.
std::string_view up_to_nul(std::string_view stored) {
  // Without a 0, find gives npos and substr keeps the whole value.
  stored = stored.substr(0, stored.find('\0'));
  while (!stored.empty() && stored.back() == ' ') stored.remove_suffix(1);
  return stored;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The number that the `n` (at most 4) characters at `at` of `s` write in
// decimal, or -1 when one of them is no digit.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// month must be 1 to 12, which exif_date_created tests earlier in the same condition. February has
// 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string_view tag(const pixmark_found *found, unsigned t) {
  const unsigned char *data = nullptr;
  std::size_t size = 0;
  if (!pixmark_found_exif_tag(found, t, &data, &size)) return {};
  return {reinterpret_cast<const char *>(data), size};
}

}  // namespace

std::string exif_text(std::string_view stored) {
  stored = up_to_nul(stored);
  if (stored.find_first_not_of(' ') == std::string_view::npos) return {};
  return to_utf8(stored);
}

std::string exif_date_created(std::string_view date_time, std::string_view sub_sec,
                              std::string_view offset) {
  // YYYY:MM:DD hh:mm:ss
  const std::string_view d = up_to_nul(date_time);
  // The exact size makes the fixed positions below valid to read.
  if (d.size() != 19 || d[4] != ':' || d[7] != ':' || d[10] != ' ' || d[13] != ':' || d[16] != ':')
    return {};
  const int year = number(d, 0, 4), month = number(d, 5, 2), day = number(d, 8, 2);
  const int hour = number(d, 11, 2), minute = number(d, 14, 2), second = number(d, 17, 2);
  // The -1 that number gives for a non-digit fails the lower bounds, so blank parts are refused
  // here too.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return {};
  std::string out;
  out.reserve(32);
  // Copies the checked characters instead of formatting the numbers, which keeps leading zeros:
  // 2024:05:17 09:30:00 gives 2024-05-17T09:30:00.
  out.append(d.substr(0, 4)).append("-").append(d.substr(5, 2)).append("-");
  out.append(d.substr(8, 2)).append("T").append(d.substr(11, 8));

  std::string_view fraction = up_to_nul(sub_sec);
  while (!fraction.empty() && fraction.front() == ' ') fraction.remove_prefix(1);
  if (!fraction.empty() && fraction.find_first_not_of("0123456789") == std::string_view::npos)
    out.append(".").append(fraction);

  // +hh:mm or -hh:mm
  const std::string_view zone = up_to_nul(offset);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int zh = number(zone, 1, 2), zm = number(zone, 4, 2);
    if (zh >= 0 && zh <= 23 && zm >= 0 && zm <= 59) out.append(zone);
  }
  return out;
}

ExifValues read_exif_values(const pixmark_found *found) {
  ExifValues v;
  if (!found) return v;
  v.description = exif_text(tag(found, PIXMARK_EXIF_IMAGE_DESCRIPTION));
  v.copyright = exif_text(tag(found, PIXMARK_EXIF_COPYRIGHT));
  v.image_unique_id = exif_text(tag(found, PIXMARK_EXIF_IMAGE_UNIQUE_ID));
  v.date_created = exif_date_created(tag(found, PIXMARK_EXIF_DATE_TIME_ORIGINAL),
                                     tag(found, PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL),
                                     tag(found, PIXMARK_EXIF_OFFSET_TIME_ORIGINAL));
  return v;
}

}  // namespace picmeta::detail
