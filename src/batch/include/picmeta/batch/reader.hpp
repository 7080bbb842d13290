// Reading one file of a batch into what is printed for it.  Each thread
// has its own FileReader: the extractor's context and the records are made
// once and reused for every file.
#ifndef PICMETA_BATCH_READER_HPP
#define PICMETA_BATCH_READER_HPP

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/batch/format.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/batch/printing.hpp"
#include "picmeta/check.hpp"
#include "picmeta/metadata.hpp"

namespace picmeta::batch {

// What one file gives: the text for standard output, and for standard error
// the message of a failure.
struct Result {
  std::string out;
  std::string err;
  bool failed = false;
  // Read, and some field was found (at any place).
  bool has_fields = false;
  // Checked (Printing::check), and something was found.
  bool findings = false;

  void clear() {
    out.clear();
    err.clear();
    failed = false;
    has_fields = false;
    findings = false;
  }
};

// How the last read_one() or read_memory() of a FileReader ended.
struct ReadStatus {
  enum class Failure : std::uint8_t {
    none,       // read: the fields are in metadata() (none for a file of no
                // known container or without metadata)
    extractor,  // the file could not be opened or read: error.status,
                // error.os_error
    too_large,  // read, but its IIM lists exceed scan_list_limit (the one
                // failure of MetadataReader that has no extractor status)
    no_memory,  // reading it ran out of memory
    invalid,    // no file to read: a path with a NUL byte, Entry::error
  };
  Failure failure = Failure::none;
  // error.message is what the tool prints as the file's "error".
  ReadError error;
};

class FileReader {
 public:
  explicit FileReader(Printing printing);

  // Reads the file of `entry` and appends its output to `result`.  A file
  // of no known container or without IPTC data reads as an empty record; a
  // file that cannot be opened or read is a failure, and so is one whose
  // reading ran out of memory (the batch goes on).
  void read(const Entry &entry, Result &result);

  // For callers that want what was read rather than the printed text (the
  // Python binding), whatever the format: reads the file of `entry` as
  // read() does, in the mode of the Printing, and gives how that ended;
  // metadata() then holds what was found (only when it was read).  With
  // `json_line`, that receives the line that `picmeta --json` prints for
  // the file in that mode, "\n" included.  Never throws.
  const ReadStatus &read_one(const Entry &entry, std::string *json_line = nullptr);
  // The same for an image held in memory (no JSON line: it has no path).
  const ReadStatus &read_memory(std::span<const unsigned char> image);
  const MetadataReader &metadata() const { return reader_; }
  // How many bytes of the next file are worth reading ahead.
  std::size_t first_read() const { return reader_.first_read(); }

  // Whether read() writes the fields of the iim mode straight from views
  // of the bytes read (on by default) or through a record as read_one()
  // fills it: the same output either way.
  void set_views(bool on) { views_ = on; }

 private:
  // read() without the handling of running out of memory.
  void read_file(const Entry &entry, Result &result);
  // Reads the file of `entry` and sets status_.
  void read_entry(const Entry &entry);
  void take(ReadError error);
  void set_failure(ReadStatus::Failure failure, std::string message);
  void write_json(const Entry &entry, std::string &out);
  void write_error(const std::string &path, const std::string &reason, std::string &out);
  void write_text(const Entry &entry, std::string &out);
  // The findings of the checks, as text or a JSON line; true when there is
  // some.
  bool write_check(const Entry &entry, std::string &out);
  template <class Record>
  void list(const Record &record, const char *indent, std::string &out);
  void fail(const std::string &path, const std::string &reason, Result &result);
  // Starts a JSON line with the file's path; end_line() adds it to `out`.
  void begin_line(const std::string &path);
  // The reading's warnings as the line's "warnings" member (none when empty).
  void put_warnings();
  void end_line(std::string &out);

  Printing printing_;
  bool views_ = true;
  ReadStatus status_;
  MetadataReader reader_;
  std::vector<CheckFinding> findings_;
  JsonBuffer json_buffer_;
  JsonWriter json_{json_buffer_};
};

}  // namespace picmeta::batch

#endif
