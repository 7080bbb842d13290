/*
 * Applies a CSV table to the files it names, row by row. The header is parsed first and fixes the
 * columns; without a usable one nothing is applied. For each later row the file's present metadata
 * is read, the cells are turned into an edit against it, and the callback applies that edit unless
 * it is empty. A failing row is reported and does not undo earlier ones; the result is 1 if
 * anything failed, otherwise 0.
 */
#include "csv_apply.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "picmeta/batch/csv.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/text.hpp"
#include "terminal.hpp"

namespace picmeta::cli {

int run_csv_apply(const Options &options, bool input_open, const ApplyIptc &apply) {
  const std::string name = options.apply == "-" ? "-" : escape_for_terminal(options.apply);
  int fd = STDIN_FILENO;
  if (options.apply != "-") {
    fd = ::open(options.apply.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      write_all(STDERR_FILENO, "picmeta: " + name + ": " + std::strerror(errno) + "\n");
      return 1;
    }
  } else if (!input_open) {
    write_all(STDERR_FILENO, "picmeta: -: standard input is closed\n");
    return 1;
  }
  // Closes the file on every return path, but leaves standard input open.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};
  batch::CsvParser parser(
      [fd](char *buffer, std::size_t size) { return static_cast<long>(::read(fd, buffer, size)); });
  Output out(STDOUT_FILENO);
  bool failed = false;
  const auto fail = [&](const std::string &where, const std::string &message) {
    // Flushed first, so that earlier output lines come before the error when both streams share a
    // terminal.
    out.flush();
    write_all(STDERR_FILENO, "picmeta: " + where + ": " + message + "\n");
    failed = true;
  };
  std::vector<std::string> cells;
  batch::CsvError error;
  batch::CsvColumns columns;
  if (!parser.next(cells, error)) {
    // A false return with an empty message means the end of the input, here an empty table.
    fail(name, error.message.empty() ? "no header row" : error.text());
    return 1;
  }
  if (!columns.parse(cells, error)) {
    fail(name, error.text());
    return 1;
  }
  parser.set_names(cells);
  parser.set_max_cells(cells.size());
  MetadataReader reader;
  std::string iptc;
  for (;;) {
    if (!parser.next(cells, error)) {
      if (error.message.empty()) break;
      fail(name, error.text());
      // A recoverable error costs one row; after any other the parser cannot go on.
      if (!parser.recoverable()) break;
      continue;
    }
    const std::size_t row = parser.row();
    const std::string where = name + ": row " + std::to_string(row);
    // A row may be shorter than the header, so the index is checked first.
    if (columns.file() >= cells.size() || cells[columns.file()].empty()) {
      fail(where, "no path in column file");
      continue;
    }
    const std::string path(batch::csv_unguard(cells[columns.file()]));
    // The edit is made against what the file holds now, so that only the
    // cells that differ from it change the file.
    if (const ReadError e = reader.read_file(path.c_str())) {
      fail(where, escape_for_terminal(path) + ": " + e.message);
      continue;
    }
    if (!batch::csv_edit(columns, cells, row, reader.iptc(), iptc, error)) {
      fail(name, escape_for_terminal(path) + ": " + error.text());
      continue;
    }
    if (iptc == "{}") {
      out.write(escape_for_terminal(path) + ": unchanged\n");
      out.flush();
      continue;
    }
    // The writer says what became of the file.
    if (!apply(path, iptc)) failed = true;
  }
  out.flush();
  return failed ? 1 : 0;
}

}  // namespace picmeta::cli
