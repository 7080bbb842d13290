/*
 * Turns a metadata record into a JSON object, and a path into JSON members, through a writer that
 * the caller owns. write_fields follows field_table, so the table's order is the order of the
 * keys, and fields_json runs it into a buffer of its own. write_path adds to an object that the
 * caller has already opened. CheckedAllocator throws std::bad_alloc where malloc and realloc would
 * return null.
 */
#include "format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <QByteArray>

#include "picmeta/fields.hpp"
#include "picmeta/text.hpp"

namespace picmeta::cli {
namespace {

// The length goes along, so a NUL inside the text does not end it early.
void write_string(std::string_view valid_utf8, JsonWriter &json) {
  json.String(valid_utf8.data(), static_cast<rapidjson::SizeType>(valid_utf8.size()));
}

}  // namespace

void write_fields(const TPicMetaData &r, JsonWriter &json) {
  json.StartObject();
  for (const FieldInfo &f : field_table) {
    if (!r.Has(f.field)) continue;
    json.Key(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
    switch (f.kind) {
      case FieldKind::text: write_string(to_utf8(r.text(f.field)), json); break;
      case FieldKind::list:
        json.StartArray();
        for (const std::string &entry : *r.list(f.field)) write_string(to_utf8(entry), json);
        json.EndArray();
        break;
      case FieldKind::date: write_string(iso_date(r.DateCreated()), json); break;
      case FieldKind::number: json.Int(r.Priority()); break;
    }
  }
  json.EndObject();
}

void *CheckedAllocator::Malloc(std::size_t size) {
  if (size == 0) return nullptr;
  void *p = std::malloc(size);
  // RapidJSON writes into what its allocator returns without testing for null, so a failure has to
  // leave as an exception.
  if (!p) throw std::bad_alloc();
  return p;
}

void *CheckedAllocator::Realloc(void *original, std::size_t, std::size_t new_size) {
  // What realloc does with a size of 0 differs between C libraries; freeing here settles it.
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
  write_fields(record, json);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void write_path(std::string_view path, JsonWriter &json) {
  json.Key("file");
  if (is_utf8(path)) {
    write_string(path, json);
    return;
  }
  write_string(lossy_utf8(path), json);
  json.Key("file_bytes");
  write_string(base64(path), json);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    std::uint32_t cp;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // One byte only, so that the rest is looked at afresh: E2 82 41 gives two U+FFFD and then
      // "A".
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

}  // namespace picmeta::cli
