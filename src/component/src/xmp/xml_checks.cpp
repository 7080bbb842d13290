/*
 * Scans packet bytes and judges names, references, comments, the XML declaration and attribute
 * sets, answering with a flag or a filled Markup and giving no reason for a refusal. Nothing is
 * kept between calls: has_duplicates works in vectors that its caller lends. The byte scans take
 * blocks of sixteen where SSE2 is compiled in and finish the tail in a plain loop; without SSE2
 * that loop does the whole text, so both paths must agree. is_xml_space_only relies on characters
 * that scan_markup has already found allowed. Names go through split_qname, which asks libxml2
 * about those beyond ASCII.
 */
#include "xmp/xml_checks.hpp"

#include <libxml/tree.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "utf8.hpp"

namespace picmeta::xmp {
namespace {

bool is_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether `s` holds a control character that XML does not allow: the C0
// controls but tab, line feed and carriage return.
bool has_control(std::string_view s) {
  std::size_t done = 0;
#ifdef __SSE2__
  const __m128i control_max = _mm_set1_epi8(0x1F), four = _mm_set1_epi8(4),
                cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  __m128i invalid = _mm_setzero_si128();
  for (; s.size() - done >= 16; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
    // Below 0x20 as unsigned bytes (the minimum of byte and 0x1F is the
    // byte), but not tab, line feed or carriage return: tab (9) and
    // carriage return (13) are the bytes that are 13 with bit 2 set.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i space =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, four), cr), _mm_cmpeq_epi8(v, lf));
    // Offending bytes only accumulate here and are tested once after the loop, which spares a
    // branch per block; where in the text they lie does not matter.
    invalid = _mm_or_si128(invalid, _mm_andnot_si128(space, low));
  }
  if (_mm_movemask_epi8(invalid) != 0) return true;
#endif
  return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(done), s.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// The '<' and '=' of `s`, sixteen bytes at a time where SSE2 is there.
void count_markup(std::string_view s, Markup &m) {
  std::size_t done = 0;
#ifdef __SSE2__
  const __m128i lt = _mm_set1_epi8('<'), eq = _mm_set1_epi8('='), zero = _mm_setzero_si128();
  while (s.size() - done >= 16) {
    // The counts are kept per byte lane (each match subtracts -1) and
    // summed after at most 255 blocks, before a lane can overflow.
    __m128i tags = zero, equals = zero;
    const std::size_t blocks = std::min<std::size_t>((s.size() - done) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, done += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
      tags = _mm_sub_epi8(tags, _mm_cmpeq_epi8(v, lt));
      equals = _mm_sub_epi8(equals, _mm_cmpeq_epi8(v, eq));
    }
    // The sum against zero adds the eight lanes of each half, at most 8 * 255 = 2040, so the low
    // 32 bits of one half and 16-bit word 4 for the other hold the sums whole.
    const __m128i t = _mm_sad_epu8(tags, zero), e = _mm_sad_epu8(equals, zero);
    m.tags += static_cast<std::size_t>(_mm_cvtsi128_si32(t) + _mm_extract_epi16(t, 4));
    m.equals += static_cast<std::size_t>(_mm_cvtsi128_si32(e) + _mm_extract_epi16(e, 4));
  }
#endif
  for (; done < s.size(); ++done) {
    m.tags += s[done] == '<';
    m.equals += s[done] == '=';
  }
}

}  // namespace

// `out` may be null; otherwise it needs room for s.size() bytes, must not overlap `s`, and gets no
// terminator.
Markup scan_markup(std::string_view s, char *out) {
  Markup m;
  std::size_t done = 0;  // the bytes looked at sixteen at a time
  bool low = false;      // a byte below 0x20 but line feed
  std::size_t high_from = std::string_view::npos, high_to = 0;
#ifdef __SSE2__
  const __m128i control_max = _mm_set1_epi8(0x1F), lf = _mm_set1_epi8('\n');
  __m128i lows = _mm_setzero_si128();
  for (; s.size() - done >= 16; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + done));
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), v);
    // Below 0x20 as unsigned bytes (the minimum of byte and 0x1F is the
    // byte), line feeds aside.
    lows = _mm_or_si128(lows, _mm_andnot_si128(_mm_cmpeq_epi8(v, lf),
                                               _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v)));
    // The mask takes the top bit of each byte, so it is nonzero when the block holds a byte from
    // 0x80. The range grows by whole blocks: a single such byte at 20 gives high_from 16 and
    // high_to 32.
    if (_mm_movemask_epi8(v) != 0) {
      if (high_from == std::string_view::npos) high_from = done;
      high_to = done + 16;
    }
  }
  low = _mm_movemask_epi8(lows) != 0;
#endif
  if (out && done < s.size()) std::memcpy(out + done, s.data() + done, s.size() - done);
  for (std::size_t i = done; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (high_from == std::string_view::npos) high_from = i;
      high_to = i + 1;
    }
    low = low || (c < 0x20 && c != '\n');
  }
  m.references = s.find('&') != std::string_view::npos;
  m.brackets = s.find(']') != std::string_view::npos;
  // Tabs and carriage returns set `low` too, so only this second look can decide; a text without
  // them is spared it.
  if (low) m.characters_ok = !has_control(s);
  if (high_from != std::string_view::npos) {
    m.high_from = high_from;
    m.high_to = high_to;
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF (EF BF itself is rare).
    const std::string_view high = s.substr(high_from, high_to - high_from);
    // The mask folds the two last bytes into one test, as 0xBF & 0xFE is 0xBE. The search stops as
    // soon as the characters are known to be bad, here or by the control check above.
    for (std::size_t at = high.find("\xEF\xBF"); at != std::string_view::npos && m.characters_ok;
         at = high.find("\xEF\xBF", at + 2))
      if (at + 2 < high.size() && (static_cast<unsigned char>(high[at + 2]) & 0xFE) == 0xBE)
        m.characters_ok = false;
  }
  // The limit works out at 29360128 / 329 = 89240 bytes. Up to that size tags and equals stay 0,
  // which means not counted rather than none found.
  if (s.size() > counted_markup) count_markup(s, m);
  return m;
}

namespace {

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

// For "a&#x41;b" the text "a" is appended, the name is "#x41", its digits give 4 and then 4 * 16 +
// 1 = 65, so "A" follows, and the last round appends "b". When the result is false, `out` may
// already hold the part before the bad reference.
bool replace_references(std::string_view raw, std::string *out) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t amp = raw.find('&', from);
    if (out) out->append(raw.substr(from, amp == std::string_view::npos ? amp : amp - from));
    if (amp == std::string_view::npos) return true;
    const std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return false;
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    // The scan goes on in `raw` after the semicolon, so replaced text is never read again:
    // "&amp;lt;" becomes "&lt;", not "<".
    from = semicolon + 1;
    if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t c = 0;
      for (const char d : digits) {
        unsigned v;
        if (d >= '0' && d <= '9')
          v = static_cast<unsigned>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
          v = static_cast<unsigned>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
          v = static_cast<unsigned>(d - 'A' + 10);
        else
          return false;
        c = c * (hex ? 16 : 10) + v;
        // Checking after each digit keeps `c` small enough that the next multiplication by 16
        // cannot overflow 32 bits, however many digits there are.
        if (c > 0x10FFFF) return false;
      }
      // A number in range may still be no XML character: "&#0;" and the surrogate "&#xD800;" are
      // refused here.
      if (!is_xml_char(c)) return false;
      if (out) detail::append_utf8(*out, c);
      continue;
    }
    char c;
    if (name == "amp")
      c = '&';
    else if (name == "lt")
      c = '<';
    else if (name == "gt")
      c = '>';
    else if (name == "quot")
      c = '"';
    else if (name == "apos")
      c = '\'';
    else
      return false;
    if (out) *out += c;
  }
}

namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A name without a colon beyond ASCII, judged by libxml2's tables of XML
// name characters.
bool is_ncname_beyond_ascii(std::string_view s) {
  // libxml2 wants a zero-terminated string, which a view does not promise. The argument 0 allows
  // no blanks around the name, and a result of 0 means valid.
  const std::string copy(s);
  return xmlValidateNCName(reinterpret_cast<const xmlChar *>(copy.c_str()), 0) == 0;
}

}  // namespace

// "dc:title" gives "dc" and "title", and "title" an empty prefix; ":a", "a:" and "a:b:c" are
// refused. The outputs mean something only when the result is true.
bool split_qname(std::string_view q, std::string_view &prefix, std::string_view &local) {
  // Names are short: one pass for the colons and any byte from 0x80.
  std::size_t colon = std::string_view::npos;
  std::size_t colons = 0;
  unsigned high = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c == ':') colon = i, ++colons;
    // The OR of the bytes reaches 0x80 exactly when one of them does, so one test after the loop
    // tells whether the name is ASCII.
    high |= c;
  }
  if (colons > 1) return false;
  const bool ascii = high < 0x80;
  if (colon == std::string_view::npos) {
    prefix = {};
    local = q;
  } else {
    prefix = q.substr(0, colon);
    local = q.substr(colon + 1);
    if (prefix.empty() || !is_name_start(prefix[0])) return false;
  }
  if (local.empty() || !is_name_start(local[0])) return false;
  return ascii ||
         ((prefix.empty() || is_ncname_beyond_ascii(prefix)) && is_ncname_beyond_ascii(local));
}

bool is_ncname(std::string_view s) {
  std::string_view prefix, local;
  return split_qname(s, prefix, local) && prefix.empty();
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

bool is_xml_space_only(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' ');
  while (s.size() - i >= 16) {
    // The greatest byte of up to 1 KB at a time.
    __m128i greatest = _mm_setzero_si128();
    // Testing once per 64 blocks lets a long text that is not blank be given up after its first
    // kilobyte or so.
    const std::size_t end = i + std::min<std::size_t>((s.size() - i) / 16, 64) * 16;
    for (; i < end; i += 16)
      greatest =
          _mm_max_epu8(greatest, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i)));
    // The maximum is unsigned, so bytes from 0x80 count as greater than a space. Control
    // characters would pass as white space here, which is why they must be ruled out beforehand.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(greatest, space), space)) != 0xFFFF)
      return false;
  }
#endif
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), is_xml_space);
}

bool comment_ok(std::string_view s) {
  // A final '-' would join the closing mark into "--->", which XML forbids as well.
  return s.find("--") == std::string_view::npos && !s.ends_with('-');
}

bool pi_ok(const pugi::xml_node &pi) {
  const std::string_view target = pi.name();
  return is_ncname(target) && !ascii_iequal(target, "xml");
}

bool declaration_ok(const pugi::xml_node &declaration) {
  pugi::xml_attribute a = declaration.first_attribute();
  // `a` is captured by reference, so this tests whichever attribute the walk has reached. Moving
  // on only after a match is what enforces the order.
  auto is = [&](std::string_view name) { return a && name == a.name(); };
  if (!is("version")) return false;
  const std::string_view version = a.value();
  if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == ':' || c == '-';
      }))
    return false;
  a = a.next_attribute();
  if (is("encoding")) {
    const std::string_view e = a.value();
    if (e.empty() || !((e[0] >= 'a' && e[0] <= 'z') || (e[0] >= 'A' && e[0] <= 'Z')) ||
        !std::all_of(e.begin(), e.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-';
        }))
      return false;
    a = a.next_attribute();
  }
  if (is("standalone")) {
    const std::string_view s = a.value();
    if (s != "yes" && s != "no") return false;
    a = a.next_attribute();
  }
  // Anything left over is unknown, repeated or out of order, such as an encoding after standalone.
  return !a;
}

bool has_duplicates(std::vector<AttributeName> &v, std::vector<std::uint64_t> &table) {
  auto same = [](const AttributeName &a, const AttributeName &b) {
    // The hash comes first because it settles most pairs without comparing strings.
    return a.key == b.key && a.local == b.local && (a.qname == b.qname || a.ns == b.ns);
  };
  if (v.size() <= 16) {
    for (std::size_t i = 0; i < v.size(); ++i)
      for (std::size_t k = i + 1; k < v.size(); ++k)
        if (same(v[i], v[k])) return true;
    return false;
  }
  // The size is a power of two, so that the mask can stand for a modulo, and at least twice the
  // attributes, so that a probe meets a free entry: 40 attributes take 128 entries.
  std::size_t size = 64;
  while (size < 2 * v.size()) size *= 2;
  table.assign(size, 0);
  const std::size_t mask = size - 1;
  bool crowded = false;
  for (std::size_t i = 0; i < v.size() && !crowded; ++i) {
    std::size_t at = v[i].key & mask;
    for (std::size_t probes = 0; table[at] != 0; at = (at + 1) & mask) {
      // Entries are never removed, so an earlier attribute with the same key lies on this probe
      // path before the first free entry.
      if (table[at] >> 32 == v[i].key && same(v[(table[at] & UINT32_MAX) - 1], v[i])) return true;
      if (++probes == 32) {
        crowded = true;
        break;
      }
    }
    // The place is stored plus 1 so that an entry is never 0, the mark of a free one, even for key
    // 0. After a crowded probe this overwrites a used entry, but the table is not read again.
    table[at] = std::uint64_t{v[i].key} << 32 | (i + 1);
  }
  if (!crowded) return false;
  // This reorders the caller's vector, so places in it no longer match the element's attribute
  // order afterwards. The comparison starts over for the whole vector, as the table pass was cut
  // short.
  std::sort(v.begin(), v.end(),
            [](const AttributeName &a, const AttributeName &b) { return a.local < b.local; });
  for (std::size_t i = 0; i < v.size();) {
    std::size_t end = i + 1;
    while (end < v.size() && v[end].local == v[i].local) ++end;
    for (std::size_t a = i; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (same(v[a], v[b])) return true;
    i = end;
  }
  return false;
}

}  // namespace picmeta::xmp
