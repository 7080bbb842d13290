// Reading one file of a batch into what is printed for it.  Each thread
// has its own FileReader: the extractor's context and the records are made
// once and reused for every file.
#ifndef PICMETA_CLI_READER_HPP
#define PICMETA_CLI_READER_HPP

#include <memory>
#include <string>
#include <vector>

#include <QLocale>

#include "format.hpp"
#include "inputs.hpp"
#include "options.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/metadata.hpp"

namespace picmeta::cli {

// What one file gives: the text for standard output, and for standard error
// the message of a failure.
struct Result {
  std::string out;
  std::string err;
  bool failed = false;

  void clear() {
    out.clear();
    err.clear();
    failed = false;
  }
};

class FileReader {
 public:
  explicit FileReader(Printing printing);

  // Reads the file of `entry` and appends its output to `result`.  A file
  // of no known container or without IPTC data reads as an empty record; a
  // file that cannot be opened or read is a failure, and so is one whose
  // reading ran out of memory (the batch goes on).
  void read(const Entry &entry, Result &result);

 private:
  // read() without the handling of running out of memory.
  void read_file(const Entry &entry, Result &result);
  // Empty when the file was read, else the reason it was not.
  std::string find(const Entry &entry);
  void write_json(const Entry &entry, std::string &out);
  void write_text(const Entry &entry, std::string &out);
  void list(const TPicMetaData &record, const char *indent, std::string &out);
  void fail(const std::string &path, const std::string &reason, Result &result);
  // Starts a JSON line with the file's path; end_line() adds it to `out`.
  void begin_line(const std::string &path);
  void end_line(std::string &out);

  Printing printing_;
  QLocale locale_;
  MetadataReader reader_;
  JsonBuffer json_buffer_;
  JsonWriter json_{json_buffer_};
};

}  // namespace picmeta::cli

#endif
