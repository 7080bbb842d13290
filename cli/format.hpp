// How picmeta prints a file's fields: JSON Lines or the listing as text.
#ifndef PICMETA_CLI_FORMAT_HPP
#define PICMETA_CLI_FORMAT_HPP

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "picmeta/TPicMetaData.hpp"

namespace picmeta::cli {

// The fields of `record` that hold a value, in the fixed order, as JSON:
// texts decoded as UTF-8 when valid and as Windows-1252 otherwise, Priority
// as a number, DateCreated as "YYYY-MM-DD", the lists as arrays.
nlohmann::ordered_json fields_json(const TPicMetaData &record);

// Adds "file" to `line`, and "file_bytes" (the bytes in base64) when the
// path is not valid UTF-8, in which case "file" has U+FFFD for every byte
// that is not part of a valid sequence.
void add_path(nlohmann::ordered_json &line, std::string_view path);

// `line` as one line of compact JSON, non-ASCII characters as themselves.
void append_json_line(const nlohmann::ordered_json &line, std::string &out);

// `text` with every control character written as \n, \r, \t, \xNN (C0 and
// DEL) or \u0080..\u009F (C1), and every byte that is not part of a valid
// UTF-8 sequence as \xNN: what a terminal shows of it stays on one line.
std::string printable(std::string_view text);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::string_view bytes);

}  // namespace picmeta::cli

#endif
