#include "picmeta/batch/format.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <QByteArray>

#include "picmeta/fields.hpp"
#include "picmeta/text.hpp"

namespace picmeta::batch {
namespace {

// Bytes that a JSON string must escape: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> needs_escape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

#ifdef __SSE2__
// A bit for each of the sixteen bytes of `v` that must be escaped (with
// `high_too`, or that is 0x80 or above).
template <bool high_too>
inline int stops(__m128i v) {
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // max(v, 0x1F) == 0x1F exactly for the bytes 0x00 to 0x1F (unsigned).
  __m128i hit = _mm_or_si128(
      _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  // The high bit of v marks the bytes of 0x80 and above.
  if constexpr (high_too) hit = _mm_or_si128(hit, v);
  return _mm_movemask_epi8(hit);
}
#endif

// The index of the first byte at or after `i` that must be escaped (with
// `high_too`, or that starts a multi-byte sequence: 0x80 and above), or
// s.size().  Sixteen bytes are looked at in one step where SSE2 is there
// (always on x86-64).
template <bool high_too>
std::size_t next_stop(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  for (; s.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i));
    if (const int mask = stops<high_too>(v)) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((high_too && c >= 0x80) || needs_escape[c]) return i;
  }
  return s.size();
}

// Copies `s` to `p` (room for s.size() bytes) when none of its bytes must
// be escaped (with `high_too`, nor is 0x80 or above), and says whether it
// did; with `check` false, copies it whatever it holds.  The common short
// text costs a few loads and stores, overlapping, without a call.
template <bool high_too, bool check = true>
inline bool copy_plain(std::string_view s, char *p) {
  const char *q = s.data();
  const std::size_t n = s.size();
#ifdef __SSE2__
  if (n >= 16) {
    std::size_t i = 0;
    for (; n - i > 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + i));
      if (check && stops<high_too>(v)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), v);
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + n - 16));
    if (check && stops<high_too>(v)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), v);
    return true;
  }
  if (n >= 8) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q + n - 8));
    if (check && stops<high_too>(_mm_unpacklo_epi64(lo, hi))) return false;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + n - 8), hi);
    return true;
  }
  if (n >= 4) {
    std::int32_t lo, hi;
    std::memcpy(&lo, q, 4);
    std::memcpy(&hi, q + n - 4, 4);
    if (check && stops<high_too>(_mm_set_epi32(0x20202020, 0x20202020, hi, lo))) return false;
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
    return true;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (check && ((high_too && c >= 0x80) || needs_escape[c])) return false;
    p[i] = q[i];
  }
  return true;
}

// The escape of a byte that needs one, after its backslash; returns the
// end of what was written.
char *put_escape(char *p, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
  }
  return p;
}

}  // namespace

void JsonWriter::PutRaw(std::string_view text) {
  if (text.empty()) return;  // (an empty view's data may be null)
  std::memcpy(os_->Push(text.size()), text.data(), text.size());
}

void JsonWriter::PutString(std::string_view s) { PutQuoted<false>(s); }

bool JsonWriter::PutUtf8(std::string_view s) { return PutQuoted<true>(s); }

template <bool check_utf8>
bool JsonWriter::PutQuoted(std::string_view s) {
  // At most 6 bytes ("\\u00XX") for each byte, and the quotes; what is not
  // used is given back.
  const std::size_t most = 2 + 6 * s.size();
  char *const start = os_->Push(most);
  char *p = start;
  *p++ = '"';
  // Most texts need no escape and are ASCII: one copy, checked on the way.
  if (copy_plain<check_utf8>(s, p)) {
    p += s.size();
    *p = '"';
    os_->Pop(most - s.size() - 2);
    return true;
  }
  std::size_t run = 0;
  // The run of bytes before `end` that needs no escape.
  const auto copy_run = [&](std::size_t end) {
    if (end == run) return;
    std::memcpy(p, s.data() + run, end - run);
    p += end - run;
  };
  std::size_t i = next_stop<check_utf8>(s, 0);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (check_utf8 && c >= 0x80) {
      // A multi-byte sequence stays in the run, when it is one.
      std::uint32_t cp;
      const std::size_t n = utf8_sequence(s.substr(i), cp);
      if (n == 0) {
        os_->Pop(most);
        return false;
      }
      i = next_stop<check_utf8>(s, i + n);
      continue;
    }
    copy_run(i);
    run = i + 1;
    *p++ = '\\';
    p = put_escape(p, c);
    i = next_stop<check_utf8>(s, i + 1);
  }
  copy_run(s.size());
  *p++ = '"';
  os_->Pop(most - static_cast<std::size_t>(p - start));
  return true;
}

// A field's bytes are written without a copy where they are UTF-8 already.
void JsonWriter::PutText(std::string_view bytes) {
  if (!PutUtf8(bytes)) PutString(to_utf8(bytes));
}

void JsonWriter::StringValue(std::string_view s) {
  Prefix(rapidjson::kStringType);
  PutString(s);
  EndValue(true);
}

namespace {

const TStringList &entries_of(const TPicMetaData &r, Field f) { return *r.list(f); }
const std::vector<std::string_view> &entries_of(const FieldViews &r, Field f) {
  return r.entries(f);
}

}  // namespace

void JsonWriter::Fields(const TPicMetaData &record) { PutFields(record); }
void JsonWriter::Fields(const FieldViews &views) { PutFields(views); }

template <class Record>
void JsonWriter::PutFields(const Record &r) {
  Prefix(rapidjson::kObjectType);
  os_->Put('{');
  bool first = true;
  for (const FieldInfo &f : field_table) {
    if (!r.Has(f.field)) continue;
    // The key, with the comma before it: one push.
    char *p = os_->Push(f.name.size() + 4);
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, f.name.data(), f.name.size());
    p += f.name.size();
    *p++ = '"';
    *p++ = ':';
    if (first) os_->Pop(1);
    first = false;
    switch (f.kind) {
      case FieldKind::text: PutText(r.text(f.field)); break;
      case FieldKind::list: {
        os_->Put('[');
        bool first_entry = true;
        for (const auto &entry : entries_of(r, f.field)) {
          if (!first_entry) os_->Put(',');
          first_entry = false;
          PutText(entry);
        }
        os_->Put(']');
        break;
      }
      case FieldKind::date: PutString(iso_date(r.DateCreated())); break;
      case FieldKind::number: {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, r.Priority()).ptr;
        PutRaw({digits, static_cast<std::size_t>(end - digits)});
        break;
      }
    }
  }
  os_->Put('}');
  EndValue(true);
}

void JsonWriter::Iptc(const IptcValues &values) {
  Prefix(rapidjson::kObjectType);
  PutMembers(values, values.entry(0));
  EndValue(true);
}

void JsonWriter::PutNumber(const IptcValues::Entry &e) {
  char digits[32];
  const auto end = e.integer ? std::to_chars(digits, digits + sizeof digits, e.whole).ptr
                             : std::to_chars(digits, digits + sizeof digits, e.number).ptr;
  PutRaw({digits, static_cast<std::size_t>(end - digits)});
}

// The entries are walked as they are stored, without IptcValue's calls.
void JsonWriter::PutIptc(const IptcValues &values, const IptcValues::Entry &e) {
  switch (e.kind) {
    case IptcKind::text: PutString(values.text_of(e)); return;
    case IptcKind::number: PutNumber(e); return;
    case IptcKind::list: {
      os_->Put('[');
      for (std::uint32_t i = e.first; i;) {
        const IptcValues::Entry &item = values.entry(i);
        PutIptc(values, item);
        i = item.next;
        if (i) os_->Put(',');
      }
      os_->Put(']');
      return;
    }
    case IptcKind::languages:
    case IptcKind::structure: break;
  }
  PutMembers(values, e);
}

void JsonWriter::PutMembers(const IptcValues &values, const IptcValues::Entry &e) {
  os_->Put('{');
  for (std::uint32_t i = e.first; i;) {
    const IptcValues::Entry &member = values.entry(i);
    if (member.key_static) {
      // One of the standard's ids (or "x-default"): nothing to escape.
      const std::string_view key = member.static_key;
      char *p = os_->Push(key.size() + 3);
      *p++ = '"';
      copy_plain<false, false>(key, p);
      p += key.size();
      *p++ = '"';
      *p = ':';
    } else {
      PutString(values.key_of(member));
      os_->Put(':');
    }
    PutIptc(values, member);
    i = member.next;
    if (i) os_->Put(',');
  }
  os_->Put('}');
}

void JsonWriter::PlainKey(std::string_view name) {
  Prefix(rapidjson::kStringType);
  char *p = os_->Push(name.size() + 2);
  *p++ = '"';
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p[name.size()] = '"';
  EndValue(true);
}

void *CheckedAllocator::Malloc(std::size_t size) {
  if (size == 0) return nullptr;
  void *p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void *CheckedAllocator::Realloc(void *original, std::size_t, std::size_t new_size) {
  if (new_size == 0) {
    std::free(original);
    return nullptr;
  }
  void *p = std::realloc(original, new_size);
  if (!p) throw std::bad_alloc();  // `original` stays valid, and its owner frees it
  return p;
}

void CheckedAllocator::Free(void *p) noexcept { std::free(p); }

std::string fields_json(const TPicMetaData &record) {
  JsonBuffer buffer;
  JsonWriter json(buffer);
  json.Fields(record);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void write_path(std::string_view path, JsonWriter &json) {
  json.Key("file");
  if (is_utf8(path)) {
    json.StringValue(path);
    return;
  }
  json.StringValue(lossy_utf8(path));
  json.Key("file_bytes");
  json.StringValue(base64(path));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
      .toBase64()
      .toStdString();
}

}  // namespace picmeta::batch
