// The command line of picmeta: what to read and how to print it.
#ifndef PICMETA_CLI_OPTIONS_HPP
#define PICMETA_CLI_OPTIONS_HPP

#include <string>
#include <variant>
#include <vector>

#include "picmeta/batch/printing.hpp"

namespace picmeta::cli {

using batch::available_cores;
using batch::Format;
using batch::Mode;
using batch::Printing;

enum class ProgressMode { automatic, always, never };

// One change that the command line asks for: --set FIELD=VALUE, --add
// FIELD=VALUE, --remove FIELD[=VALUE], in the order given.
struct Change {
  enum class Kind { set, add, remove };
  Kind kind;
  std::string field;
  std::string value;
  bool has_value = false;
  // A property of the whole standard by path (`field` the path, its id as
  // the standard writes it), not one of the nineteen fields.
  bool iptc = false;
};

struct Options {
  std::vector<std::string> paths;  // as given; "-" stands for standard input
  bool recursive = false;
  Format format = Format::text;
  Mode mode = Mode::merged;
  unsigned threads = 0;   // 0: one per core
  char separator = '\n';  // between the paths read from standard input
  ProgressMode progress = ProgressMode::automatic;
  bool sidecars = true;      // images read with their XMP sidecar files
  std::string lang;          // --lang: the language texts show in (text output)
  bool spreadsheet = false;  // --csv=spreadsheet: a byte order mark, CR LF
  bool check = false;        // --check

  // Writing instead of reading: the changes for every path, or the JSON
  // Lines file of --apply ("-": standard input).
  std::vector<Change> changes;
  std::string apply;
  bool dry_run = false;
  // --sync: the file's forms brought in line with its reading.
  bool sync = false;
  bool in_place = false;
  bool keep_time = false;

  Printing printing() const { return {format, mode, lang, check}; }
  bool writing() const { return !changes.empty() || !apply.empty() || sync; }
};

// What the command line asks for when it is not a batch to read.
enum class Action { help, version };

// A command line that cannot be run: the message names what is wrong.
struct UsageError {
  std::string message;
  bool no_path = false;  // no PATH was given: main() may add a hint
};

using ParseResult = std::variant<Options, Action, UsageError>;

ParseResult parse_command_line(int argc, char **argv);

// The text that --help prints; `cores` is the default thread count.
std::string help_text(unsigned cores);

}  // namespace picmeta::cli

#endif
