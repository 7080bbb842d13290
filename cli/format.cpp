#include "format.hpp"

#include <cstdint>
#include <cstdio>

#include "picmeta/scanner.hpp"
#include "picmeta/text.hpp"

namespace picmeta::cli {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its
// code point, or 0 when none starts there.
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

void append_hex_escape(std::string &out, const char *form, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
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

nlohmann::ordered_json list(const TStringList &entries) {
  auto array = nlohmann::ordered_json::array();
  for (const std::string &entry : entries) array.push_back(to_utf8(entry));
  return array;
}

}  // namespace

nlohmann::ordered_json fields_json(const TPicMetaData &r) {
  auto fields = nlohmann::ordered_json::object();
  auto add_text = [&fields](const char *key, const std::string &value) {
    if (!value.empty()) fields[key] = to_utf8(value);
  };
  add_text("Caption", r.Caption());
  add_text("Headline", r.Headline());
  add_text("CaptionWriter", r.CaptionWriter());
  add_text("SpecialInstructions", r.SpecialInstructions());
  add_text("ByLine", r.ByLine());
  add_text("ByLineTitle", r.ByLineTitle());
  add_text("Credit", r.Credit());
  add_text("Source", r.Source());
  add_text("ObjectName", r.ObjectName());
  int year;
  unsigned month, day;
  // 0 is the record's "no date"; every other stored value is a found date.
  if (r.DateCreated() != 0 && detail::date_parts(r.DateCreated(), year, month, day)) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", year, month, day);
    fields["DateCreated"] = date;
  }
  add_text("City", r.City());
  add_text("State", r.State());
  add_text("Country", r.Country());
  add_text("TransmissionReference", r.TransmissionReference());
  if (r.Priority() != 0) fields["Priority"] = r.Priority();
  add_text("CopyrightNotice", r.CopyrightNotice());
  add_text("Category", r.Category());
  if (r.SupplementalCategorys()->Count() > 0)
    fields["SupplementalCategorys"] = list(*r.SupplementalCategorys());
  if (r.Keywords()->Count() > 0) fields["Keywords"] = list(*r.Keywords());
  return fields;
}

void add_path(nlohmann::ordered_json &line, std::string_view path) {
  if (is_utf8(path)) {
    line["file"] = path;
  } else {
    line["file"] = lossy_utf8(path);
    line["file_bytes"] = base64(path);
  }
}

void append_json_line(const nlohmann::ordered_json &line, std::string &out) {
  // Every text was made valid UTF-8 above; strict makes a slip loud.
  out += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  out += '\n';
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) {
      append_hex_escape(out, "\\x%02X", static_cast<unsigned char>(s[0]));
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
      append_hex_escape(out, "\\x%02X", cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      append_hex_escape(out, "\\u%04X", cp);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace picmeta::cli
