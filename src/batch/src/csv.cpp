/*
 * Turns IPTC values into rows of a CSV table, and the rows of an edited table back into JSON
 * edits. Going out, Flattener gives each cell a name and a binary sort key, encode_csv_row() packs
 * key and value, CsvTable::add() collects rows, and finish() sorts the columns by key and writes
 * the text. Coming back, CsvParser splits text into records, CsvColumns::parse() checks the
 * header, and csv_edit() compares a row with the file's present cells and writes what differs.
 * Both ways share the cell names, so Flattener, name_of_key(), split_name() and steps_fit() must
 * change together.
 */
#include "picmeta/batch/csv.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "picmeta/batch/format.hpp"
#include "picmeta/check.hpp"
#include "picmeta/iptc_standard.hpp"
#include "picmeta/text.hpp"

namespace picmeta::batch {
namespace {

using iptc::Datatype;
using iptc::Format;
using iptc::Occurrence;
using iptc::Property;

// The place of `p` in the standard's tables, for the sort keys: a top-level
// property 1..66, a structure's field 1..n within its structure; a
// property of the standard held in an image region after the region's own
// fields (0x40 + its place).
unsigned char top_rank(const Property &p) {
  // The rank is the distance from the table's start, so `p` must be a reference into
  // iptc::properties itself; a copy or a structure's field would give a meaningless number. Ranks
  // start at 1, which leaves 0 free to mean no property.
  return static_cast<unsigned char>(&p - iptc::properties.data() + 1);
}

const iptc::Structure *structure_of(const Property &p) {
  return p.structure >= 0 ? &iptc::structures[static_cast<std::size_t>(p.structure)] : nullptr;
}

bool is_region(const iptc::Structure *s) { return s && s->name == "ImageRegion"; }

// The field `id` of structure `s` (or, in a region, a property of the
// standard) and its rank, or null.
const Property *field_of(const iptc::Structure *s, std::string_view id, unsigned char &rank) {
  // A property without a structure passes null here and simply has no fields.
  if (!s) return nullptr;
  for (std::size_t i = 0; i < s->count; ++i) {
    const Property &f = iptc::structure_fields[s->first + i];
    // A field of datatype `any` is passed over, so in a region its id may still be found among the
    // standard's properties below.
    if (f.id == id && f.datatype != Datatype::any) {
      rank = static_cast<unsigned char>(i + 1);
      return &f;
    }
  }
  // A region's own fields are searched first and win over a property of the standard with the same
  // id.
  if (is_region(s))
    for (const Property &p : iptc::properties)
      if (p.id == id) {
        // The third property gets 0x43. The offset keeps these ranks apart from the region's own
        // fields as long as those number 64 at most; name_of_key() takes the same offset off
        // again.
        rank = static_cast<unsigned char>(0x40 + top_rank(p));
        return &p;
      }
  return nullptr;
}

// The pointer goes into the table itself, which top_rank() and CsvColumns::parse() need to work
// out the property's place.
const Property *property_by_id(std::string_view id) {
  for (const Property &p : iptc::properties)
    if (p.id == id) return &p;
  return nullptr;
}

// Appends to `out` without clearing it, as a joined list needs. std::to_chars gives the shortest
// text that reads back as the same number, whatever the locale, and 32 characters hold it.
void put_number(const IptcValue &v, std::string &out) {
  char digits[32];
  const auto end = v.is_integer() ? std::to_chars(digits, digits + sizeof digits, v.integer()).ptr
                                  : std::to_chars(digits, digits + sizeof digits, v.number()).ptr;
  out.append(digits, end);
}

void put_index(std::size_t n, std::string &name, std::string &key) {
  name += '[';
  name += std::to_string(n);
  name += ']';
  // Four bytes, the highest first, make a plain byte comparison sort items by number: item 2 gives
  // 00 00 00 02 and item 10 gives 00 00 00 0A, while as text "[10]" would sort before "[2]".
  for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((n >> shift) & 0xff);
}

// Calls sink(name, key, value, number) for each cell.
template <class Sink>
class Flattener {
 public:
  explicit Flattener(Sink sink) : sink_(sink) {}

  // `name` and `key` are one pair of buffers shared by the whole walk: each level appends its
  // step, goes down and cuts both back to their old length. The sink therefore sees them only for
  // the length of its call and must copy what it keeps.
  void value(const Property &p, const IptcValue &v, std::string &name, std::string &key) {
    switch (v.kind()) {
      case IptcKind::text: cell(name, key, v.text(), false); return;
      case IptcKind::number: {
        digits_.clear();
        put_number(v, digits_);
        cell(name, key, digits_, true);
        return;
      }
      case IptcKind::languages: {
        // x-default under the bare name, first; the others tagged.
        for (auto it = v.begin(); it != v.end(); ++it)
          if (it.key() == "x-default") {
            // The byte 0 sorts the default text before the other languages, whose keys go on with
            // 1.
            key += '\0';
            cell(name, key, it.value().text(), false);
            key.pop_back();
          }
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it.key() == "x-default") continue;
          const std::size_t n = name.size(), k = key.size();
          name += '[';
          name += it.key();
          name += ']';
          key += '\1';
          key += it.key();
          // The closing 0 marks where the language ends, and name_of_key() reads up to it.
          key += '\0';
          cell(name, key, it.value().text(), false);
          name.resize(n);
          key.resize(k);
        }
        return;
      }
      case IptcKind::list: {
        // One pass settles the list's form: `simple` holds while the items are texts or numbers,
        // and `number` while they are numbers alone. Mixed texts and numbers still share one cell,
        // but as text.
        bool simple = true, number = true, any = false;
        for (const IptcValue item : v) {
          any = true;
          if (item.kind() != IptcKind::text && item.kind() != IptcKind::number) simple = false;
          if (item.kind() != IptcKind::number) number = false;
        }
        // An empty list gives no cell at all, the same as a property that is not there.
        if (!any) return;
        // A simple list is one cell with an item per line, which Emitter::value() splits again at
        // the line feeds.
        if (simple) {
          joined_.clear();
          bool first = true;
          for (const IptcValue item : v) {
            if (!first) joined_ += '\n';
            first = false;
            if (item.kind() == IptcKind::number)
              put_number(item, joined_);
            else
              joined_ += item.text();
          }
          cell(name, key, joined_, number);
          return;
        }
        std::size_t i = 0;
        for (const IptcValue item : v) {
          ++i;
          // `i` has already moved on, so an item that is no structure is left out but still uses
          // up its number, and the numbers after it stay true to the places in the list.
          if (item.kind() != IptcKind::structure) continue;
          const std::size_t n = name.size(), k = key.size();
          put_index(i, name, key);
          fields(p, item, name, key);
          name.resize(n);
          key.resize(k);
        }
        return;
      }
      case IptcKind::structure: fields(p, v, name, key); return;
    }
  }

 private:
  // Goes down into each member of a structure that the standard's tables know; others give no
  // cell. value() and fields() call each other, so structures within structures come out as names
  // such as a[2].b.c.
  void fields(const Property &p, const IptcValue &v, std::string &name, std::string &key) {
    const iptc::Structure *s = structure_of(p);
    for (auto it = v.begin(); it != v.end(); ++it) {
      unsigned char rank = 0;
      const Property *f = field_of(s, it.key(), rank);
      if (!f) continue;
      const std::size_t n = name.size(), k = key.size();
      name += '.';
      name += it.key();
      key += static_cast<char>(rank);
      value(*f, it.value(), name, key);
      name.resize(n);
      key.resize(k);
    }
  }

  void cell(const std::string &name, const std::string &key, std::string_view value, bool number) {
    sink_(name, key, value, number);
  }

  Sink sink_;
  std::string digits_, joined_;
};

// Seven bits to a byte, the lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02: 300 & 0x7f is 2C, with the top bit AC, and 300 >> 7 is 2.
void put_varint(std::size_t n, std::string &out) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Takes the bytes off the front of `in` even when it fails, so a caller that may have to try again
// must work on a copy of the view, as finish() does with `probe`. False means that the input ended
// within the number or that ten bytes did not end it.
bool get_varint(std::string_view &in, std::size_t &n) {
  n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Reads a length and that many bytes. `bytes` is a view into the input, not a copy, and lives only
// as long as the buffer behind it.
bool get_bytes(std::string_view &in, std::string_view &bytes) {
  std::size_t n = 0;
  if (!get_varint(in, n) || n > in.size()) return false;
  bytes = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Encoded cells: (key, flags, value) each; the key tells the column's name
// (name_of_key).
void put_encoded(std::string_view key, bool number, std::string_view value, std::string &out) {
  put_varint(key.size(), out);
  out += key;
  out += number ? '\1' : '\0';
  put_varint(value.size(), out);
  out += value;
}

// Only a path that is not UTF-8 goes through lossy_utf8(), as the table is written as UTF-8.
std::string path_text(std::string_view path) {
  return is_utf8(path) ? std::string(path) : lossy_utf8(path);
}

// The keys of the path's column (empty: first) and of the error's (last).
constexpr std::string_view error_key = "\xff\xff";

// The name of the column whose sort key is `key`: the steps that the
// flattening took, read back.
std::string name_of_key(std::string_view key) {
  if (key.empty()) return std::string(csv_file_column);
  if (key == error_key) return std::string(csv_error_column);
  const auto byte = [&key] {
    const auto b = static_cast<unsigned char>(key.front());
    key.remove_prefix(1);
    return b;
  };
  const unsigned top = byte();
  if (top == 0 || top > iptc::properties.size()) return "?";
  const Property *p = &iptc::properties[top - 1];
  std::string name(p->id);
  bool item = false;  // past a list's index
  while (!key.empty()) {
    // Asked before the structure steps, since the bytes after a property with languages are a
    // language and not a rank.
    if (p->format == Format::alt_lang) {
      if (byte() == 0) break;  // x-default
      name += '[';
      name += key.substr(0, key.find('\0'));
      name += ']';
      break;
    }
    // The `item` flag tells the two visits to one list apart: first its index is read, then, with
    // the same `p`, the rank of a field within the item.
    if (p->occurrence == Occurrence::multi && p->datatype == Datatype::structure && !item) {
      if (key.size() < 4) break;
      std::size_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | byte();
      name += '[' + std::to_string(n) + ']';
      item = true;
      continue;
    }
    const unsigned rank = byte();
    const iptc::Structure *s = structure_of(*p);
    // The ranks above 0x40 are the region's borrowed properties, 0x41 being the first in the
    // table; the lower ones are the structure's own fields, counted from 1.
    if (rank > 0x40 && rank - 0x41 < iptc::properties.size())
      p = &iptc::properties[rank - 0x41];
    else if (s && rank >= 1 && rank <= s->count)
      p = &iptc::structure_fields[s->first + rank - 1];
    else
      break;
    name += '.';
    name += p->id;
    item = false;
  }
  return name;
}

// Whether a spreadsheet might take the text for a formula. Leading apostrophes are skipped so that
// a guard can be told from an apostrophe of the text: '=1 is written as ''=1 and loses one again
// on reading. Without the skip it would go out unchanged and come back as =1.
bool needs_guard(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '\'') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

}  // namespace

namespace {

// Starts the name with the property's id and the key with its rank, then lets the Flattener walk
// the value. Ids that the standard's table does not hold give no cell. `name` and `key` are
// assigned anew for each property.
template <class Sink>
void flatten(const IptcValues &values, Sink sink) {
  Flattener<Sink> f(sink);
  std::string name, key;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const Property *p = property_by_id(it.key());
    if (!p) continue;
    name.assign(it.key());
    key.assign(1, static_cast<char>(top_rank(*p)));
    f.value(*p, it.value(), name, key);
  }
}

}  // namespace

void flatten_iptc(const IptcValues &values, std::vector<CsvCell> &out) {
  flatten(values, [&out](const std::string &name, const std::string &key, std::string_view value,
                         bool number) {
    CsvCell &c = out.emplace_back();
    c.name = name;
    c.key = key;
    c.value = value;
    c.number = number;
  });
}

void encode_csv_row(std::string_view path, const IptcValues &values, std::string &out) {
  // The count of cells goes first: room for it is kept, and the count put
  // in once known (a fixed 4-byte varint).
  const std::size_t at = out.size();
  out.append(4, '\0');
  // Starts at 1 for the path's cell, which does not pass through the sink.
  std::size_t count = 1;
  put_encoded({}, false, path_text(path), out);
  flatten(values,
          [&](const std::string &, const std::string &key, std::string_view value, bool number) {
            put_encoded(key, number, value, out);
            ++count;
          });
  // The first three bytes carry the top bit even when their seven bits are zero, so get_varint()
  // reads exactly four: a count of 3 is stored as 83 80 80 00. This holds up to 28 bits of count.
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] =
        static_cast<char>(((count >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0));
}

// A row of two cells, the path and the error, in the same form as encode_csv_row(), so
// CsvTable::add() takes either.
void encode_csv_error(std::string_view path, std::string_view error, std::string &out) {
  put_varint(2, out);
  put_encoded({}, false, path_text(path), out);
  put_encoded(error_key, false, error, out);
}

// Takes off the apostrophe that put_csv_cell() adds, and no other: '-5 becomes -5, while 'hello
// stays as it is because its rest needs no guard.
std::string_view csv_unguard(std::string_view cell) {
  if (cell.size() >= 2 && cell[0] == '\'' && needs_guard(cell.substr(1))) cell.remove_prefix(1);
  return cell;
}

namespace {

// Whether `text` holds a comma, a quote, a CR or a LF.
bool needs_quotes(std::string_view text) {
  for (const char c : text)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

}  // namespace

// The guard goes inside the quotes, where a reader sees it as the cell's first character: =a,b
// becomes "'=a,b". Quotes within the text are doubled.
void put_csv_cell(std::string_view text, bool guard, std::string &out) {
  const bool guarded = guard && needs_guard(text);
  if (!needs_quotes(text)) {
    if (guarded) out += '\'';
    out += text;
    return;
  }
  out += '"';
  if (guarded) out += '\'';
  for (std::size_t at = 0;;) {
    const std::size_t q = text.find('"', at);
    out.append(text.substr(at, q == std::string_view::npos ? std::string_view::npos : q - at));
    if (q == std::string_view::npos) break;
    out += "\"\"";
    at = q + 1;
  }
  out += '"';
}

// The table.

CsvTable::CsvTable(bool spreadsheet, std::size_t memory_limit)
    : spreadsheet_(spreadsheet), memory_limit_(memory_limit) {
  // The path's column is the first, whatever the rows hold.
  column({}, false);
}

CsvTable::~CsvTable() {
  if (spool_) std::fclose(spool_);
}

// Gives the column's index, making the column when the key is new. Columns are only ever appended,
// so the indexes in rows already stored stay valid however many columns come later. The lookup
// string is kept between calls to reuse its memory.
std::uint32_t CsvTable::column(std::string_view key, bool number) {
  thread_local std::string lookup;
  lookup.assign(key);
  const auto [it, inserted] =
      by_key_.try_emplace(lookup, static_cast<std::uint32_t>(columns_.size()));
  if (inserted) columns_.push_back({name_of_key(key), std::string(key), number});
  return it->second;
}

// Moves the rows held in memory to the end of the temporary file, which is made on first use. The
// buffer always holds whole rows here, and it is cleared only after a full write.
bool CsvTable::spill() {
  if (!spool_) spool_ = std::tmpfile();
  if (!spool_) return false;
  if (std::fwrite(rows_buffer_.data(), 1, rows_buffer_.size(), spool_) != rows_buffer_.size())
    return false;
  rows_buffer_.clear();
  return true;
}

// Takes one encoded row and stores it as a count, then for each cell its column index, length and
// value. The key is replaced by an index because the final order of columns is not known until
// finish(). Input without a readable count adds no row and still returns true; false means that
// the spill failed.
bool CsvTable::add(std::string_view in) {
  std::size_t count = 0;
  if (!get_varint(in, count)) return true;
  // Room for the rows held in memory, taken once (pages only as used).
  if (rows_buffer_.capacity() < memory_limit_ + in.size())
    rows_buffer_.reserve(memory_limit_ + in.size() + (std::size_t{1} << 16));
  ++rows_;
  put_varint(count, rows_buffer_);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!get_bytes(in, key) || in.empty()) break;
    const bool number = in.front() == '\1';
    in.remove_prefix(1);
    if (!get_bytes(in, value)) break;
    // Files of a batch mostly hold the same properties: the column at this
    // place in the row before is tried first.
    std::uint32_t col;
    // The key is still compared, so a wrong guess costs one comparison and the lookup in column()
    // follows.
    if (i < previous_.size() && columns_[previous_[i]].key == key) {
      col = previous_[i];
    } else {
      col = column(key, number);
      if (i < previous_.size())
        previous_[i] = col;
      else
        previous_.push_back(col);
    }
    put_varint(col, rows_buffer_);
    put_varint(value.size(), rows_buffer_);
    rows_buffer_ += value;
  }
  if (rows_buffer_.size() > memory_limit_) return spill();
  return true;
}

// `order` gives the column at each place and `place` the place of each column. For columns whose
// keys are empty, 05, 09 and 02, `order` is 0, 3, 1, 2 and `place` is 0, 2, 3, 1. False means that
// the spool or `write` failed or that stored rows did not parse.
bool CsvTable::finish(const std::function<bool(std::string_view)> &write) {
  // The columns in the standard's order: the path first (empty key), an
  // error last.
  std::vector<std::uint32_t> order(columns_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return columns_[a].key < columns_[b].key;
  });
  std::vector<std::uint32_t> place(columns_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) place[order[i]] = i;
  const std::string_view eol = spreadsheet_ ? "\r\n" : "\n";
  std::string out;
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; CsvParser skips it
  // on reading.
  if (spreadsheet_) out += "\xEF\xBB\xBF";
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    put_csv_cell(columns_[order[i]].name, false, out);
  }
  out += eol;
  std::vector<std::string_view> cells(columns_.size());
  const auto rows = [&](std::string_view in) {
    while (!in.empty()) {
      std::size_t count = 0;
      if (!get_varint(in, count)) return false;
      // Cleared for each row, so a column that the row lacks comes out empty and rows have the
      // same number of cells. The views point into `in`, which must not change until the row is
      // written.
      std::fill(cells.begin(), cells.end(), std::string_view());
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t col = 0;
        std::string_view value;
        if (!get_varint(in, col) || col >= cells.size() || !get_bytes(in, value)) return false;
        cells[place[col]] = value;
      }
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        // A column of numbers is not guarded, so -5 stays a number for the spreadsheet.
        put_csv_cell(cells[i], !columns_[order[i]].number, out);
      }
      out += eol;
      // Text is handed on in pieces of about 64 KiB; what is left after the last row goes out at
      // the end of finish().
      if (out.size() >= 65536) {
        if (!write(out)) return false;
        out.clear();
      }
    }
    return true;
  };
  if (spool_) {
    // The rows spilled, read back in blocks of whole rows.
    if (!spill() || std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) return false;
    std::string block;
    constexpr std::size_t chunk = std::size_t{1} << 20;
    for (;;) {
      // What is held over is the start of a row that the last block cut off. A row longer than a
      // chunk makes the block grow over several reads until it is whole.
      const std::size_t held = block.size();
      block.resize(held + chunk);
      const std::size_t n = std::fread(block.data() + held, 1, chunk, spool_);
      block.resize(held + n);
      // The whole rows at the start of the block.
      std::string_view in = block;
      std::size_t whole = 0;
      for (;;) {
        // Tries a row on a copy of the view, so `in` stays at the row's start when the block ends
        // within it.
        std::string_view probe = in;
        std::size_t count = 0;
        bool ok = get_varint(probe, count);
        for (std::size_t i = 0; ok && i < count; ++i) {
          std::size_t col = 0;
          std::string_view value;
          ok = get_varint(probe, col) && get_bytes(probe, value);
        }
        if (!ok) break;
        whole += in.size() - probe.size();
        in = probe;
      }
      if (!rows(std::string_view(block).substr(0, whole))) return false;
      // After the rows are written, only the cut-off row stays, and the next read is appended to
      // it.
      block.erase(0, whole);
      if (n == 0) break;
    }
    // Bytes left over once the file has ended are a row that never became whole, so the table
    // would be short.
    if (std::ferror(spool_) || !block.empty()) return false;
  } else if (!rows(rows_buffer_)) {
    return false;
  }
  return out.empty() || write(out);
}

// Reading.

std::string CsvError::text() const {
  std::string s = "row " + std::to_string(row);
  if (!column.empty()) s += ", column " + column;
  return s + ": " + message;
}

// Gives the next byte as 0 to 255, -1 at the end, or -2 when reading failed, with the reason in
// errno. A byte just returned can be put back with --at_, even right after a refill, because it
// still stands in the buffer.
int CsvParser::get() {
  if (at_ == size_) {
    if (eof_) return -1;
    long n;
    do n = read_(buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Set for the end and for a failure alike, so later calls give -1 without reading again.
      eof_ = true;
      if (n < 0) return -2;
      return -1;
    }
    at_ = 0;
    size_ = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(buffer_[at_++]);
}

// Reads one record and returns true with its cells. False has three meanings: the end, with
// `error` left empty; a failure that ends the reading; or a bad record, with recoverable_ set,
// after which the caller may call again. Rows count records from 1, blank lines included, and a
// quoted cell with line breaks does not add to the count.
bool CsvParser::next(std::vector<std::string> &cells, CsvError &error) {
  recoverable_ = false;
  for (;;) {
    cells.clear();
    error = {};
    int c = get();
    if (!started_) {
      started_ = true;
      // A byte order mark.
      if (c == 0xEF) {
        const int b = get(), d = get();
        if (b != 0xBB || d != 0xBF) {
          error = {1, {}, "not UTF-8: the file starts with a broken byte order mark"};
          return false;
        }
        c = get();
      }
    }
    if (c == -2) {
      error = {row_ + 1, {}, std::string("cannot read: ") + std::strerror(errno)};
      return false;
    }
    if (c == -1) return false;
    ++row_;
    // An empty line.
    if (c == '\n') continue;
    if (c == '\r') {
      const int d = get();
      if (d == '\n' || d == -1) continue;
      --at_;  // a CR alone: a cell's
    }
    std::string problem;
    std::size_t problem_cell = 0;
    std::string cell;
    bool too_long = false;
    // Ends the cell being read. Only the first problem of a record is kept, and from then on empty
    // cells are stored, so cells.size() still tells the column without holding text that will be
    // thrown away. max_cells_ of 0 sets no limit.
    const auto close_cell = [&] {
      if (problem.empty()) {
        if (max_cells_ && cells.size() >= max_cells_) {
          problem = "more cells than the header has columns";
          problem_cell = cells.size();
        } else if (too_long) {
          problem = "a cell longer than " + std::to_string(csv_cell_limit >> 20) + " MiB";
          problem_cell = cells.size();
        } else if (!is_utf8(cell)) {
          problem = "not UTF-8";
          problem_cell = cells.size();
        }
      }
      cells.push_back(problem.empty() ? std::move(cell) : std::string());
      cell.clear();
      too_long = false;
    };
    // Characters past the limit are dropped but noted, so an endless cell cannot fill memory while
    // the record is read to its end.
    const auto put = [&](int ch) {
      if (cell.size() < csv_cell_limit)
        cell += static_cast<char>(ch);
      else
        too_long = true;
    };
    bool quoted = false, after_quote = false, end = false;
    // `c` holds the first character of the record.
    for (bool first = true; !end; first = false) {
      if (!first) c = get();
      if (c == -2) {
        error = {row_, {}, std::string("cannot read: ") + std::strerror(errno)};
        return false;
      }
      if (quoted) {
        if (c == -1) {
          error = {row_, {}, "a quoted cell is not closed before the end of the file"};
          return false;
        }
        if (c == '"') {
          const int d = get();
          if (d == '"') {
            put('"');
            continue;
          }
          // The byte after the closing quote is put back, so the switch below handles it as a
          // comma, a line end or stray text.
          if (d >= 0) --at_;
          quoted = false;
          after_quote = true;
          continue;
        }
        put(c);
        continue;
      }
      switch (c) {
        case -1:
        case '\n':
          // The end of the file closes a record just as a line feed does, so a last line without
          // one still counts; "a," at the end gives two cells, the second empty.
          close_cell();
          end = true;
          break;
        case '\r': {
          const int d = get();
          if (d == '\n' || d == -1) {
            close_cell();
            end = true;
          } else {
            if (d >= 0) --at_;
            if (after_quote && problem.empty()) {
              problem = "text after a quoted cell's closing quote";
              problem_cell = cells.size();
            }
            put('\r');
          }
          break;
        }
        case ',':
          close_cell();
          after_quote = false;
          break;
        case '"':
          // A quote opens a quoted cell only as its first character; in ab"c it is kept as text.
          if (cell.empty() && !after_quote) {
            quoted = true;
            break;
          }
          [[fallthrough]];
        default:
          if (after_quote && problem.empty()) {
            problem = "text after a quoted cell's closing quote";
            problem_cell = cells.size();
          }
          put(c);
      }
    }
    // The record has been read to its end by now, which is why the next call can start cleanly on
    // the one after it. The column is named from names_, or by its number counted from 1 when it
    // has no name.
    if (!problem.empty()) {
      error.row = row_;
      error.message = problem;
      if (problem_cell < names_.size())
        error.column = names_[problem_cell];
      else
        error.column = std::to_string(problem_cell + 1);
      cells.clear();
      recoverable_ = true;
      return false;
    }
    return true;
  }
}

// Columns.

namespace {

// One step of a column's name.
struct Step {
  enum Kind { field, index, lang } kind;
  std::string_view text;
  std::size_t index_value = 0;
};

// `name` split into its property's id and the steps after it; false when
// it does not parse.
bool split_name(std::string_view name, std::string_view &id, std::vector<Step> &steps) {
  steps.clear();
  std::size_t i = name.find_first_of(".[");
  id = name.substr(0, i);
  if (id.empty()) return false;
  while (i != std::string_view::npos && i < name.size()) {
    if (name[i] == '.') {
      const std::size_t j = name.find_first_of(".[", i + 1);
      const std::string_view f = name.substr(i + 1, j == std::string_view::npos ? j : j - i - 1);
      if (f.empty()) return false;
      steps.push_back({Step::field, f});
      i = j;
    } else {
      const std::size_t j = name.find(']', i);
      if (j == std::string_view::npos) return false;
      const std::string_view inside = name.substr(i + 1, j - i - 1);
      if (inside.empty()) return false;
      std::size_t n = 0;
      const auto [p, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), n);
      if (ec == std::errc() && p == inside.data() + inside.size()) {
        if (n == 0) return false;
        steps.push_back({Step::index, inside, n});
      } else {
        steps.push_back({Step::lang, inside});
      }
      i = j + 1;
      // After a closing bracket only another step or the end may follow, so "a[1]b" is refused.
      if (i < name.size() && name[i] != '.' && name[i] != '[') return false;
    }
  }
  return true;
}

// Whether the steps fit the property: a list of structures takes an index
// and then a field; a structure a field; a text in several languages a
// language, last.
bool steps_fit(const Property &top, const std::vector<Step> &steps) {
  const Property *p = &top;
  bool item = false;  // inside a list's item
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    switch (s.kind) {
      case Step::lang:
        if (p->format != Format::alt_lang || i + 1 != steps.size()) return false;
        break;
      case Step::index:
        // A list of texts or numbers takes no index either, as its items share one cell.
        if (item || p->occurrence != Occurrence::multi || p->datatype != Datatype::structure)
          return false;
        item = true;
        break;
      case Step::field: {
        if (p->datatype != Datatype::structure || p->format == Format::alt_lang) return false;
        if (p->occurrence == Occurrence::multi && !item) return false;
        unsigned char rank = 0;
        const Property *f = field_of(structure_of(*p), s.text, rank);
        if (!f) return false;
        p = f;
        item = false;
        break;
      }
    }
  }
  // A list of structures or a structure is no cell of its own.
  if (p->datatype == Datatype::structure && p->format != Format::alt_lang &&
      (steps.empty() || steps.back().kind != Step::lang))
    return false;
  return !(p->occurrence == Occurrence::multi && p->datatype == Datatype::structure);
}

}  // namespace

// Fills names_ and property_ side by side, one entry per header cell, with -1 in property_ for the
// file and error columns. The error column is accepted so that a table written with one can be
// read back; csv_edit() passes it by.
bool CsvColumns::parse(const std::vector<std::string> &header, CsvError &error) {
  names_.clear();
  property_.clear();
  bool has_file = false;
  std::vector<Step> steps;
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string name(csv_unguard(header[i]));
    // Spreadsheets may pad a name.
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    names_.push_back(name);
    int property = -1;
    if (name == csv_file_column) {
      has_file = true;
      file_ = i;
    } else if (name != csv_error_column) {
      std::string_view id;
      const Property *p = nullptr;
      if (split_name(name, id, steps)) p = property_by_id(id);
      if (!p || !steps_fit(*p, steps)) {
        error = {1, name.empty() ? std::to_string(i + 1) : name,
                 "not a column of the IPTC standard"};
        if (p)
          error.message +=
              " (a list of structures takes [n] then a field, a structure "
              ".field, a text in several languages [lang])";
        return false;
      }
      property = static_cast<int>(p - iptc::properties.data());
    }
    property_.push_back(property);
  }
  // A second loop, because `seen` holds views into names_: filling it while names_ still grew
  // would leave views to strings that had moved.
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (!seen.emplace(names_[i], i).second) {
      error = {1, names_[i], "the column is there twice"};
      return false;
    }
  if (!has_file) {
    error = {1, {}, "no column \"file\": each row needs the path of its file"};
    return false;
  }
  return true;
}

// Rows to edits.

namespace {

// The cells of one property as a tree, to be written as its value.
struct Tree {
  std::optional<std::string> cell;
  std::string cell_column;  // for errors
  bool changed = false;     // the row gave the cell a new value: checked
  std::map<std::size_t, Tree> items;
  // Fields and languages, in the order first met.
  struct Member;
  // A vector may be declared while its element type is incomplete, which lets a tree hold trees by
  // value; member() is defined only after Member is complete.
  std::vector<Member> members;

  Tree &member(std::string_view key);
};

// A field or language and its cells (Tree is complete here).
struct Tree::Member {
  std::string first;
  Tree second;
};

// Finds or adds the member. The reference is good until this tree's `members` grows again, so use
// it before adding another.
Tree &Tree::member(std::string_view key) {
  for (auto &m : members)
    if (m.first == key) return m.second;
  members.push_back(Member{std::string(key), Tree{}});
  return members.back().second;
}

// Follows the steps from the root, making nodes on the way, and sets the cell on the last:
// "a[2].b" ends at items[2], member "b". Nodes exist only on the way to a cell, which value()
// relies on.
void put(Tree &root, const std::vector<Step> &steps, std::string value, const std::string &column,
         bool changed) {
  Tree *t = &root;
  for (const Step &s : steps) {
    if (s.kind == Step::index)
      t = &t->items[s.index_value];
    else
      t = &t->member(s.text);
  }
  t->cell = std::move(value);
  t->cell_column = column;
  t->changed = changed;
}

using JsonOut = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes a tree as JSON under the guidance of the standard's tables. A method that returns false
// has filled in `error` and leaves the JSON half written, so the caller must drop it.
struct Emitter {
  std::size_t row;
  CsvError &error;

  bool fail(const std::string &column, std::string message) {
    error = {row, column, std::move(message)};
    return false;
  }

  bool scalar(const Property &p, std::string_view text, const std::string &column, bool changed,
              JsonOut &json) {
    if (p.datatype == Datatype::number) {
      // A number as JSON writes it (a sign, digits, a point, an exponent).
      std::string_view s = text;
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      // std::from_chars takes no leading plus.
      if (s.starts_with('+')) s.remove_prefix(1);
      // std::from_chars would also read "inf", "nan" and ".5" as numbers; asking for a digit first
      // refuses them.
      const bool digit_first =
          !s.empty() && ((s[0] >= '0' && s[0] <= '9') ||
                         (s[0] == '-' && s.size() > 1 && s[1] >= '0' && s[1] <= '9'));
      if (p.format == Format::integer) {
        long long n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (!digit_first || ec != std::errc() || end != s.data() + s.size())
          return fail(column, "not a whole number: \"" + std::string(text) + "\"");
        json.Int64(n);
      } else {
        double v = 0;
        const auto [end, ec] =
            std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        // The whole text must be used up: "3,5" stops at the comma after 3 and is refused.
        if (!digit_first || ec != std::errc() || end != s.data() + s.size())
          return fail(column, "not a number: \"" + std::string(text) + "\"");
        if (v == static_cast<double>(static_cast<long long>(v)) && std::abs(v) < 9e15)
          json.Int64(static_cast<long long>(v));
        else
          json.Double(v);
      }
      return true;
    }
    // What the file holds already is kept as it is, whatever it is.
    if (const std::string why = changed ? value_problem(p, text) : std::string(); !why.empty())
      return fail(column, why + ": \"" + std::string(text) + "\"");
    // The length is passed because the view need not end in a null character.
    json.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return true;
  }

  bool value(const Property &p, const Tree &t, JsonOut &json) {
    if (p.format == Format::alt_lang) {
      json.StartObject();
      if (t.cell) {
        json.Key("x-default");
        json.String(t.cell->data(), static_cast<rapidjson::SizeType>(t.cell->size()));
      }
      for (const auto &[lang, m] : t.members) {
        // x-default has been written already when the tree has a cell of its own, and a second one
        // would repeat the key.
        if (!m.cell || (t.cell && lang == "x-default")) continue;
        json.Key(lang.data(), static_cast<rapidjson::SizeType>(lang.size()));
        json.String(m.cell->data(), static_cast<rapidjson::SizeType>(m.cell->size()));
      }
      json.EndObject();
      return true;
    }
    if (p.datatype == Datatype::structure) {
      if (p.occurrence == Occurrence::multi) {
        // The map gives the items in rising order and gaps close up: with items 1 and 3 left, the
        // array has two entries and the old third becomes the second.
        json.StartArray();
        for (const auto &[n, item] : t.items)
          if (!structure(p, item, json)) return false;
        json.EndArray();
        return true;
      }
      return structure(p, t, json);
    }
    // A property that is no structure and has no languages is a leaf, and put() has given it a
    // cell.
    const std::string &text = *t.cell;
    if (p.occurrence == Occurrence::multi) {
      json.StartArray();
      std::size_t at = 0;
      // Blank lines give no item, and a CR before the line feed is taken off. "a\r\nb\n" gives a
      // and b: the last turn starts at the text's end, finds nothing and stops.
      while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view item = std::string_view(text).substr(at, end - at);
        if (item.ends_with('\r')) item.remove_suffix(1);
        if (!item.empty() && !scalar(p, item, t.cell_column, t.changed, json)) return false;
        at = end + 1;
      }
      json.EndArray();
      return true;
    }
    return scalar(p, text, t.cell_column, t.changed, json);
  }

  bool structure(const Property &p, const Tree &t, JsonOut &json) {
    const iptc::Structure *s = structure_of(p);
    json.StartObject();
    // Fields in the structure's order, then (in a region) properties.
    std::vector<std::pair<unsigned char, const Tree::Member *>> ordered;
    for (const auto &m : t.members) {
      unsigned char rank = 0;
      if (field_of(s, m.first, rank)) ordered.emplace_back(rank, &m);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[rank, m] : ordered) {
      unsigned char r = 0;
      // Cannot be null, as only members that field_of() knows got into `ordered`.
      const Property *f = field_of(s, m->first, r);
      json.Key(m->first.data(), static_cast<rapidjson::SizeType>(m->first.size()));
      if (!value(*f, m->second, json)) return false;
    }
    json.EndObject();
    return true;
  }
};

}  // namespace

// Lays the row's cells over the file's present ones and writes an object with the properties that
// changed. A changed property is written with its full value, including cells the row does not
// mention, so the file's other fields are carried along. `iptc_json` is set only on success.
bool csv_edit(const CsvColumns &columns, const std::vector<std::string> &row,
              std::size_t row_number, const IptcValues &current, std::string &iptc_json,
              CsvError &error) {
  // Kept between calls for its memory, so it must be cleared before each use.
  thread_local std::vector<CsvCell> now;
  now.clear();
  flatten_iptc(current, now);
  // The properties the row has a cell for.
  std::vector<bool> touched(iptc::properties.size());
  // An empty cell, or one missing from a short row, means no change; removing a value takes
  // csv_remove.
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
    if (columns.property(i) >= 0 && !row[i].empty())
      touched[static_cast<std::size_t>(columns.property(i))] = true;
  rapidjson::StringBuffer buffer;
  JsonOut json(buffer);
  json.StartObject();
  std::vector<Step> steps;
  for (std::size_t p = 0; p < iptc::properties.size(); ++p) {
    if (!touched[p]) continue;
    const Property &prop = iptc::properties[p];
    // The property's cells now: the file's, with the row's over them.
    std::map<std::string, std::string> cells;
    // The first byte of a cell's key is its property's rank, counted from 1, while `p` counts from
    // 0.
    for (const CsvCell &c : now)
      if (static_cast<unsigned char>(c.key[0]) == p + 1) cells[c.name] = c.value;
    const std::map<std::string, std::string> before = cells;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      if (columns.property(i) != static_cast<int>(p) || row[i].empty()) continue;
      // The guard comes off first, or the comparison with the file's text below would see a change
      // in every guarded cell.
      const std::string_view value = csv_unguard(row[i]);
      // "description[x-default]" is "description".
      std::string name = columns.name(i);
      // 11 is the length of "[x-default]". Flattener writes the default text under the bare name,
      // so both spellings must meet in one entry.
      if (name.ends_with("[x-default]")) name.resize(name.size() - 11);
      if (value == csv_remove)
        cells.erase(name);
      else
        cells[name] = std::string(value);
    }
    // A row that repeats what the file holds adds nothing to the edit.
    if (cells == before) continue;
    json.Key(prop.id.data(), static_cast<rapidjson::SizeType>(prop.id.size()));
    // With its last cell removed the whole property goes, written as null.
    if (cells.empty()) {
      json.Null();
      continue;
    }
    Tree tree;
    // The map sorts names as text, with [10] before [2], but Tree::items orders by number and
    // structure() by rank, so this does not reach the output. Languages do come out in this order.
    for (auto &[name, value] : cells) {
      std::string_view id;
      // The names come from a checked header or from flatten_iptc(), so the result is not tested.
      // The steps point into the map's key, which stays in place while put() uses them.
      split_name(name, id, steps);
      const auto was = before.find(name);
      // A cell that is new or differs from the file's counts as changed and has its text checked
      // by scalar(); an untouched one passes as it was, so an odd old value does not block an edit
      // beside it.
      put(tree, steps, value, name, was == before.end() || was->second != value);
    }
    Emitter out{row_number, error};
    if (!out.value(prop, tree, json)) return false;
  }
  json.EndObject();
  iptc_json.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace picmeta::batch
