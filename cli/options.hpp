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

struct Options {
  std::vector<std::string> paths;  // as given; "-" stands for standard input
  bool recursive = false;
  Format format = Format::text;
  Mode mode = Mode::merged;
  unsigned threads = 0;   // 0: one per core
  char separator = '\n';  // between the paths read from standard input
  ProgressMode progress = ProgressMode::automatic;
  bool sidecars = true;  // images read with their XMP sidecar files

  Printing printing() const { return {format, mode}; }
};

// What the command line asks for when it is not a batch to read.
enum class Action { help, version };

// A command line that cannot be run: the message names what is wrong.
struct UsageError {
  std::string message;
};

using ParseResult = std::variant<Options, Action, UsageError>;

ParseResult parse_command_line(int argc, char **argv);

// The text that --help prints; `cores` is the default thread count.
std::string help_text(unsigned cores);

}  // namespace picmeta::cli

#endif
