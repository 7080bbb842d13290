// A file read for the tool's --csv and --check, and any bytes read as a
// CSV to apply: the reading's findings and its row, the table written and
// parsed back, and the bytes parsed as a table whose rows are made edits
// of that reading.
//
// Checks: every finding's text is UTF-8; the table of the reading parses
// back into its header and one row, cell for cell as flattened (guards
// taken off); a row of the input parsed as CSV is UTF-8 cell by cell and
// no longer than its header; an edit made of it is a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "picmeta/batch/csv.hpp"
#include "picmeta/check.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/text.hpp"

namespace {

using namespace picmeta;
using namespace picmeta::batch;

CsvParser parser_of(const std::string &text, std::size_t &at) {
  return CsvParser([&text, &at](char *buffer, std::size_t size) {
    const std::size_t n = std::min(size, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MetadataReader reader;
  reader.set_checks(true);
  static std::vector<CheckFinding> found;
  if (reader.read_memory({data, size})) return 0;

  found.clear();
  check_reading(reader, found);
  for (const CheckFinding &f : found) {
    FUZZ_CHECK(is_utf8(f.property) && is_utf8(f.message));
    for (const auto &[source, value] : f.values) FUZZ_CHECK(is_utf8(value));
  }

  // The reading's table, and back.
  std::vector<CsvCell> cells;
  flatten_iptc(reader.iptc(), cells);
  std::string encoded;
  encode_csv_row("a.jpg", reader.iptc(), encoded);
  CsvTable table(false);
  FUZZ_CHECK(table.add(encoded));
  std::string text;
  FUZZ_CHECK(table.finish([&text](std::string_view s) {
    text += s;
    return true;
  }));
  std::size_t at = 0;
  CsvParser parser = parser_of(text, at);
  std::vector<std::string> header, row;
  CsvError error;
  FUZZ_CHECK(parser.next(header, error));
  FUZZ_CHECK(header.size() == cells.size() + 1);
  bool whole = true;
  for (const CsvCell &c : cells) whole = whole && c.value.size() <= csv_cell_limit;
  if (whole) {
    FUZZ_CHECK(parser.next(row, error));
    FUZZ_CHECK(row.size() == header.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      FUZZ_CHECK(header[i + 1] == cells[i].name);
      FUZZ_CHECK(csv_unguard(row[i + 1]) == cells[i].value || !is_utf8(cells[i].value));
    }
    CsvColumns columns;
    FUZZ_CHECK(columns.parse(header, error));
    std::string edit;
    // The row as read gives no edit.
    if (csv_edit(columns, row, 2, reader.iptc(), edit, error)) FUZZ_CHECK(edit == "{}");
  }

  // The input as a CSV to apply to this reading.
  const std::string input(reinterpret_cast<const char *>(data), size);
  at = 0;
  CsvParser any = parser_of(input, at);
  CsvColumns columns;
  if (!any.next(header, error) || !columns.parse(header, error)) return 0;
  any.set_names(header);
  any.set_max_cells(header.size());
  for (int rows = 0; rows < 64; ++rows) {
    if (!any.next(row, error)) {
      if (error.message.empty() || !any.recoverable()) break;
      continue;
    }
    FUZZ_CHECK(row.size() <= header.size());
    for (const std::string &cell : row) FUZZ_CHECK(is_utf8(cell));
    std::string edit;
    if (csv_edit(columns, row, any.row(), reader.iptc(), edit, error))
      FUZZ_CHECK(edit.size() >= 2 && edit.front() == '{' && edit.back() == '}');
  }
  return 0;
}
