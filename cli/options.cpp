#include "options.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <thread>

namespace picmeta::cli {
namespace {

constexpr unsigned max_threads = 1024;

enum class Long { recursive, json, threads, null, progress, help, version };

struct LongOption {
  std::string_view name;
  Long id;
  bool takes_value;
};

constexpr std::array<LongOption, 7> long_options{{
    {"recursive", Long::recursive, false},
    {"json", Long::json, false},
    {"threads", Long::threads, true},
    {"null", Long::null, false},
    {"progress", Long::progress, true},
    {"help", Long::help, false},
    {"version", Long::version, false},
}};

// Finds a long option by its name or by a prefix that only one name has,
// as GNU tools do ("--rec" for "--recursive").
const LongOption *find_long(std::string_view name, std::string &error) {
  const LongOption *found = nullptr;
  for (const LongOption &o : long_options) {
    if (o.name == name) return &o;
    if (o.name.starts_with(name)) {
      if (found) {
        error = "option '--" + std::string(name) + "' is ambiguous";
        return nullptr;
      }
      found = &o;
    }
  }
  if (!found) error = "unrecognized option '--" + std::string(name) + "'";
  return found;
}

bool set_threads(std::string_view value, Options &options, std::string &error) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n > max_threads) {
    error = "invalid thread count '" + std::string(value) + "' (a number from 0 to " +
            std::to_string(max_threads) + ")";
    return false;
  }
  options.threads = n;
  return true;
}

bool set_progress(std::string_view value, Options &options, std::string &error) {
  if (value == "auto") {
    options.progress = ProgressMode::automatic;
  } else if (value == "always") {
    options.progress = ProgressMode::always;
  } else if (value == "never") {
    options.progress = ProgressMode::never;
  } else {
    error = "invalid value '" + std::string(value) + "' for --progress (auto, always or never)";
    return false;
  }
  return true;
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ParseResult parse_command_line(int argc, char **argv) {
  Options options;
  std::string error;
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (only_paths || arg == "-" || !arg.starts_with('-')) {
      options.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_paths = true;
      continue;
    }
    // The value of an option that takes one: after '=', in the rest of a
    // short option cluster, or in the next argument.
    auto next_value = [&](std::string_view &value, std::string_view name) {
      if (i + 1 >= argc) {
        error = "option '" + std::string(name) + "' needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::string_view value;
      const std::size_t eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      if (has_value) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const LongOption *o = find_long(name, error);
      if (!o) return UsageError{error};
      const std::string full = "--" + std::string(o->name);
      if (!o->takes_value && has_value) return UsageError{"option '" + full + "' takes no value"};
      if (o->takes_value && !has_value && !next_value(value, full)) return UsageError{error};
      switch (o->id) {
        case Long::recursive: options.recursive = true; break;
        case Long::json: options.format = Format::json; break;
        case Long::threads:
          if (!set_threads(value, options, error)) return UsageError{error};
          break;
        case Long::null: options.separator = '\0'; break;
        case Long::progress:
          if (!set_progress(value, options, error)) return UsageError{error};
          break;
        case Long::help: return Action::help;
        case Long::version: return Action::version;
      }
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      switch (c) {
        case 'r': options.recursive = true; break;
        case '0': options.separator = '\0'; break;
        case 'h': return Action::help;
        case 'V': return Action::version;
        case 'j': {
          std::string_view value = arg.substr(k + 1);
          if (value.empty() && !next_value(value, "-j")) return UsageError{error};
          if (!set_threads(value, options, error)) return UsageError{error};
          k = arg.size();
          break;
        }
        default: return UsageError{"invalid option '-" + std::string(1, c) + "'"};
      }
    }
  }
  if (options.paths.empty()) return UsageError{"no PATH given"};
  return options;
}

std::string help_text(unsigned cores) {
  std::string text = R"(Usage: picmeta [OPTION]... PATH...
Print the IPTC fields (caption, headline, by-line, city, keywords, ...) of
JPEG files, one file after another, in the order of the PATHs.

A PATH is a file, a folder, or - for a list of paths read from standard
input, one a line.  A file named as a PATH is read whatever its name.  From a
folder, the files whose names end in .jpg or .jpeg (in any case) are read in
sorted name order (byte order); its subfolders only with -r.  A file named -
is given as ./-.  Nothing is ever written into the folders read.

Options:
  -r, --recursive       also walk the subfolders of every folder, in the
                        same sorted order; symbolic links to folders found
                        inside are not followed
                          picmeta -r ~/Pictures
      --json            print JSON Lines instead of text (see Output)
                          picmeta --json photo.jpg | jq .fields.Keywords
  -j, --threads=N       read files on N threads; 0 or no -j means one per
                        core (here @CORES@).  The output order is the same
                        for every N
                          picmeta -j 8 --json -r /mnt/archive > fields.jsonl
  -0, --null            paths read from standard input are separated by NUL
                        bytes instead of line breaks, for names that hold
                        line breaks themselves
                          find . -name '*.jpg' -print0 | picmeta -0 -
      --progress=WHEN   progress bar on standard error (files done, files
                        per second, time left): auto (the default) shows it
                        when standard error is a terminal, TERM is not dumb,
                        CI is not set and the run lasts more than a second;
                        always; never
                          picmeta --progress=never -r photos > fields.txt
  -h, --help            print this help and exit
  -V, --version         print the version and exit

Output:
  Text (the default): for each file a line with its path, then one line per
  field that holds a value, the supplemental categories and the keywords
  under their headings, or "no IPTC information found in this file".  Dates
  follow the short date format of the locale (LC_ALL, LC_TIME, LANG).
  Control characters in paths and values are shown as \n, \r, \t or \xNN
  (\u0080-\u009F for the C1 ones), and path bytes that are not UTF-8 as
  \xNN, so that every line stays one line.

  --json: one JSON object per file and line:
    {"file": PATH, "fields": {"Caption": "...", "Keywords": ["..."], ...}}
  fields holds only the fields that have a value, in the order Caption,
  Headline, CaptionWriter, SpecialInstructions, ByLine, ByLineTitle, Credit,
  Source, ObjectName, DateCreated ("YYYY-MM-DD"), City, State, Country,
  TransmissionReference, Priority (a number), CopyrightNotice, Category,
  SupplementalCategorys and Keywords (arrays of strings).  Each text is read
  as UTF-8 when its bytes are valid UTF-8, otherwise as Windows-1252.
  A file that could not be read gives {"file": PATH, "error": "REASON"}
  instead.  A path that is not valid UTF-8 is written in "file" with U+FFFD
  in place of every invalid byte, and in full as "file_bytes": the path's
  bytes in standard base64 (RFC 4648), so it can be recovered exactly:
    jq -r .file_bytes | base64 -d

  A file that is no JPEG or carries no IPTC data is read without error and
  has no fields.  Errors go to standard error as "picmeta: PATH: REASON",
  and the batch goes on.

Exit status:
  0  every file was read
  1  some file or folder could not be read, or the output could not be
     written
  2  the command line is wrong

Examples:
  picmeta photo.jpg
  picmeta --json -r ~/Pictures > library.jsonl
  find /photos -newer last-run -name '*.JPG' | picmeta --json -
)";
  const std::string key = "@CORES@";
  text.replace(text.find(key), key.size(), std::to_string(cores));
  return text;
}

}  // namespace picmeta::cli
