// The whole IPTC standard as a spreadsheet: one row per file, one column
// per property (flattened: "description[de]", "creatorContactInfo.city",
// "locationsShown[1].city"), written as CSV (RFC 4180, UTF-8), and CSV read
// back into the edit of each file.
//
// Writing: each file's reading is flattened into cells by the worker that
// read it (encode_csv_row); the columns are known only once the batch is
// read, so CsvTable keeps the rows in that compact form (in memory up to a
// bound, the rest in an unnamed temporary file) and writes the table at the
// end.
//
// Reading: CsvParser gives records, CsvColumns checks the header, and
// csv_edit turns a row into the `iptc` object of an edit (the reading's
// JSON form: a property given replaces it whole, null removes it).
#ifndef PICMETA_BATCH_CSV_HPP
#define PICMETA_BATCH_CSV_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "picmeta/iptc.hpp"

namespace picmeta::batch {

// The column of a file's path, and of the reason a file could not be read.
inline constexpr std::string_view csv_file_column = "file";
inline constexpr std::string_view csv_error_column = "error";
// A cell holding this removes what its column names.
inline constexpr std::string_view csv_remove = "<remove>";
// The longest cell read (the longest text the reading takes).
inline constexpr std::size_t csv_cell_limit = std::size_t{1} << 20;

// One cell of a flattened reading: its column's name, a key that sorts the
// columns in the standard's order, and the cell's text.
struct CsvCell {
  std::string name;
  std::string key;
  std::string value;
  bool number = false;  // written as JSON writes the number (no guard)
};
// The cells of `values`, in the standard's order.  A list of texts or
// numbers is one cell, its items on lines of their own; languages other
// than x-default get "[lang]", items of a list of structures "[n]" (from
// 1), fields ".field".
void flatten_iptc(const IptcValues &values, std::vector<CsvCell> &out);

// A row in the form CsvTable takes: the path and the cells of `values`, or
// the path and the reason it could not be read.  Each cell is its column's
// sort key (which tells its name), whether it is a number, and its text.
void encode_csv_row(std::string_view path, const IptcValues &values, std::string &out);
void encode_csv_error(std::string_view path, std::string_view error, std::string &out);

// A cell as CSV: quoted when it holds a comma, quote, CR or LF (quotes
// doubled); a text that a spreadsheet would take for a formula (starting
// with = + - @, a tab or a CR, after any apostrophes) gets an apostrophe
// first, which csv_unguard takes off again.
void put_csv_cell(std::string_view text, bool guard, std::string &out);
std::string_view csv_unguard(std::string_view cell);

class CsvTable {
 public:
  // `spreadsheet`: a byte order mark first and CR LF line ends, as
  // spreadsheet programs open without asking.  Rows past `memory_limit`
  // bytes go to a temporary file.
  explicit CsvTable(bool spreadsheet, std::size_t memory_limit = std::size_t{16} << 20);
  ~CsvTable();
  CsvTable(const CsvTable &) = delete;
  CsvTable &operator=(const CsvTable &) = delete;

  // A row made by encode_csv_row or encode_csv_error.  False when the
  // temporary file could not be written (errno).
  bool add(std::string_view encoded);
  // The header and every row, in the order added, through `write` (which
  // gives false to stop).  False when `write` stopped it or the temporary
  // file could not be read back.
  bool finish(const std::function<bool(std::string_view)> &write);
  std::size_t rows() const { return rows_; }

 private:
  bool spill();
  std::uint32_t column(std::string_view key, bool number);

  bool spreadsheet_;
  std::size_t memory_limit_;
  std::string rows_buffer_;  // each row: a count, then (column, size, bytes)
  std::FILE *spool_ = nullptr;
  std::size_t rows_ = 0;
  struct Column {
    std::string name, key;
    bool number = false;
  };
  std::vector<Column> columns_;
  std::unordered_map<std::string, std::uint32_t> by_key_;
  std::vector<std::uint32_t> previous_;  // the columns of the row before, in its order
};

// Where reading a CSV failed: the record (1 is the header, as a spreadsheet
// numbers its rows) and the column's name, when there is one.
struct CsvError {
  std::size_t row = 0;
  std::string column;
  std::string message;
  // "row 3, column headline: ..."
  std::string text() const;
};

// Records of RFC 4180 CSV: a byte order mark at the start taken off, CR LF
// or LF between records, quoted cells with doubled quotes, any line breaks
// inside them.  Empty lines are passed over.
class CsvParser {
 public:
  // `read` fills a buffer and gives the bytes read (0 at the end, -1 for an
  // error, with errno).
  using Read = std::function<long(char *buffer, std::size_t size)>;
  explicit CsvParser(Read read) : read_(std::move(read)) {}

  // The next record into `cells`; false at the end or for an error (then
  // error.message is set).  After a record with an error in it (a cell too
  // long, bytes not UTF-8, more cells than `max_cells`, 0 for any), the
  // record's cells are not given, and next() goes on with the one after.
  bool next(std::vector<std::string> &cells, CsvError &error);
  void set_max_cells(std::size_t n) { max_cells_ = n; }
  std::size_t row() const { return row_; }
  // A record failed as a whole (the one before next() returned false with
  // an error), but the records after it can be read.
  bool recoverable() const { return recoverable_; }

 private:
  int get();

  Read read_;
  std::vector<char> buffer_ = std::vector<char>(65536);
  std::size_t at_ = 0, size_ = 0;
  bool eof_ = false, started_ = false, recoverable_ = false;
  std::size_t row_ = 0, max_cells_ = 0;
  std::vector<std::string> names_;  // the header, for errors
 public:
  void set_names(std::vector<std::string> names) { names_ = std::move(names); }
};

// The columns of a CSV to read: "file", optionally "error" (its cells are
// ignored), and each column a flattened name of the standard.
class CsvColumns {
 public:
  // False, with the error, for a header without "file", with an unknown or
  // repeated column.
  bool parse(const std::vector<std::string> &header, CsvError &error);
  std::size_t file() const { return file_; }
  std::size_t size() const { return names_.size(); }
  const std::string &name(std::size_t i) const { return names_[i]; }
  // The property of column i (its place in iptc::properties), or -1 for
  // the file and error columns.
  int property(std::size_t i) const { return property_[i]; }

 private:
  std::vector<std::string> names_;
  std::vector<int> property_;
  std::size_t file_ = 0;
};

// A row of `columns` as an edit of the file whose reading is `current`:
// into `iptc_json`, an object of the properties the row changes, each
// whole (its cells as the row has them, the file's where the row's cell is
// empty, none where the cell is csv_remove), null for a property left with
// no cell; "{}" when the row changes nothing.  False, with the error (row
// `row`, the column), for a cell that is not a value of its column's type.
bool csv_edit(const CsvColumns &columns, const std::vector<std::string> &row,
              std::size_t row_number, const IptcValues &current, std::string &iptc_json,
              CsvError &error);

}  // namespace picmeta::batch

#endif
