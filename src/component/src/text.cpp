#include "picmeta/text.hpp"

#include <cstdint>
#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <QByteArrayView>

#include "utf8.hpp"

namespace picmeta {
namespace {

// Windows-1252 code points of the bytes 80..9F; the unassigned ones map to
// themselves.
constexpr char16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::uint32_t &cp) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t extra;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() <= extra) return 0;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

namespace {

void append_escape(std::string &out, const char *form, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

// Characters that show nothing themselves but change how the text around
// them is shown: bidirectional controls.
bool reorders_text(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_for_terminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) {
      append_escape(out, "\\x%02X", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_escape(out, "\\x%02X", cp);
    } else if ((cp >= 0x80 && cp <= 0x9F) || reorders_text(cp)) {
      append_escape(out, "\\u%04X", cp);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Qt's check gives the same answer as utf8_sequence() on every input (no
// overlong forms, no surrogates, nothing above U+10FFFF), and is faster.
bool is_utf8(std::string_view bytes) {
  // Most texts are ASCII: sixteen bytes at a time (SSE2 is always there on
  // x86-64) until the first byte with its high bit set.
  std::size_t i = 0;
#ifdef __SSE2__
  for (; bytes.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#endif
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return true;
  // A sequence starts at i, so the rest is checked from there.
  bytes.remove_prefix(i);
  return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8();
}

std::string to_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    detail::append_utf8(out, c >= 0x80 && c < 0xA0 ? cp1252_high[c - 0x80] : c);
  }
  return out;
}

}  // namespace picmeta
