// How picmeta prints a file's fields: JSON Lines or the listing as text.
#ifndef PICMETA_BATCH_FORMAT_HPP
#define PICMETA_BATCH_FORMAT_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/field_views.hpp"
#include "picmeta/iptc.hpp"

namespace picmeta::batch {

// JSON is written by RapidJSON's streaming writer: keys stay in the order
// written (QJsonObject sorts them, so "file" would not come first) and
// nothing is built but the text, which keeps JSON output a small part of
// the few microseconds a file costs.  Every string handed to it is valid
// UTF-8.
// RapidJSON's own allocator does not check what malloc and realloc return;
// this one throws std::bad_alloc, which the reader of a file turns into an
// error line for that file, so the batch goes on.
struct CheckedAllocator {
  static const bool kNeedFree = true;
  void *Malloc(std::size_t size);
  void *Realloc(void *original, std::size_t original_size, std::size_t new_size);
  static void Free(void *p) noexcept;
};

using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CheckedAllocator>;

// RapidJSON's writer, with a string value written the way its String()
// writes it (the same escapes) but faster: String() looks up and pushes
// every byte one by one, which was the largest part of a file's work; this
// copies the runs that need no escape whole.
class JsonWriter
    : public rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> {
 public:
  using Writer::Writer;
  // A string value (not a key) of valid UTF-8.
  void StringValue(std::string_view valid_utf8);
  // A key that needs no escape: a field's name, a place's location.
  void PlainKey(std::string_view name);
  // The fields of `record` that hold a value, as one object, in the fixed
  // order: texts decoded as UTF-8 when valid and as Windows-1252 otherwise,
  // Priority as a number, DateCreated as "YYYY-MM-DD", the lists as arrays
  // of strings.  Written straight into the buffer: the writer's calls for
  // each key and value cost more than the texts themselves.
  void Fields(const TPicMetaData &record);
  // The same object from views of the fields' bytes.
  void Fields(const FieldViews &views);
  // The whole IPTC standard's reading as one object (picmeta::to_json's
  // form), written straight into the buffer as Fields() is.
  void Iptc(const IptcValues &values);

 private:
  template <class Record>
  void PutFields(const Record &record);
  void PutIptc(const IptcValues &values, const IptcValues::Entry &entry);
  // An object of the entries inside `entry`.
  void PutMembers(const IptcValues &values, const IptcValues::Entry &entry);
  void PutNumber(const IptcValues::Entry &number);
  // A string (quotes and escapes) of valid UTF-8, or of bytes that are
  // decoded as to_utf8 decodes them, into the buffer as it stands.
  void PutString(std::string_view valid_utf8);
  void PutText(std::string_view bytes);
  // PutString() of bytes checked to be UTF-8 on the way, in the same pass
  // as the escapes are found; false, with nothing put, when they are not.
  bool PutUtf8(std::string_view bytes);
  template <bool check_utf8>
  bool PutQuoted(std::string_view bytes);
  void PutRaw(std::string_view text);
};

// The fields object of JsonWriter::Fields as text.
std::string fields_json(const TPicMetaData &record);

// Writes the member "file", and "file_bytes" (the bytes in base64) when
// the path is not valid UTF-8, in which case "file" has U+FFFD for every
// byte that is not part of a valid sequence.
void write_path(std::string_view path, JsonWriter &json);

// The bytes with U+FFFD in place of every byte that is not part of a valid
// UTF-8 sequence.
std::string lossy_utf8(std::string_view bytes);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::string_view bytes);

}  // namespace picmeta::batch

#endif
