// How picmeta prints a file's fields: JSON Lines or the listing as text.
#ifndef PICMETA_CLI_FORMAT_HPP
#define PICMETA_CLI_FORMAT_HPP

#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "picmeta/TPicMetaData.hpp"

namespace picmeta::cli {

// JSON is written by RapidJSON's streaming writer: keys stay in the order
// written (QJsonObject sorts them, so "file" would not come first) and
// nothing is built but the text, which keeps JSON output a small part of
// the few microseconds a file costs.  Every string handed to it is valid
// UTF-8.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the fields of `record` that hold a value as a JSON object, in the
// fixed order: texts decoded as UTF-8 when valid and as Windows-1252
// otherwise, Priority as a number, DateCreated as "YYYY-MM-DD", the lists
// as arrays of strings.
void write_fields(const TPicMetaData &record, JsonWriter &json);

// The same object as text.
std::string fields_json(const TPicMetaData &record);

// Writes the member "file", and "file_bytes" (the bytes in base64) when
// the path is not valid UTF-8, in which case "file" has U+FFFD for every
// byte that is not part of a valid sequence.
void write_path(std::string_view path, JsonWriter &json);

// The bytes with U+FFFD in place of every byte that is not part of a valid
// UTF-8 sequence.
std::string lossy_utf8(std::string_view bytes);

// `text` with every control character written as \n, \r, \t, \xNN (C0 and
// DEL) or \u0080..\u009F (C1), and every byte that is not part of a valid
// UTF-8 sequence as \xNN: what a terminal shows of it stays on one line.
std::string printable(std::string_view text);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::string_view bytes);

}  // namespace picmeta::cli

#endif
