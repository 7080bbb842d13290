/*
 * Turns argv into an Options, an Action or a UsageError, and builds the text of --help.
 * parse_command_line makes two passes: the first reads argv in its given order for spellings that
 * getopt_long would take for something else, the second lets getopt_long fill one Options, with
 * helpers that check the values. What remains becomes the paths, and then the combinations still
 * open are judged. The first error ends the parse, so a half-filled Options never reaches the
 * caller. getopt_long keeps its state in globals (optind, optarg, optopt), so two parses must not
 * run at once.
 */
#include "options.hpp"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "field_names.hpp"

namespace picmeta::cli {
namespace {

// The largest N that -j accepts. set_threads both tests against it and prints it in its message,
// so a change here keeps the two in step.
constexpr unsigned max_threads = 1024;

// Values that getopt_long gives for the options without a short form.
enum : int {
  // Starting at 256 keeps these codes clear of every option character, which fits in one byte.
  // describe_error counts on it too: a value of 256 or more can only be a long option.
  opt_json = 256,
  opt_progress,
  opt_iim,
  opt_xmp,
  opt_no_sidecars,
  opt_set,
  opt_add,
  opt_remove,
  opt_apply,
  opt_dry_run,
  opt_in_place,
  opt_keep_time,
  opt_sync,
  opt_lang,
  opt_csv,
  opt_check
};

// The leading colon makes getopt_long return ':' for a missing value and '?' for other errors;
// describe_error needs the two apart. Of the letters only j is followed by a colon and takes a
// value.
constexpr char short_options[] = ":rj:0hV";

// With a null flag pointer in each row, getopt_long returns the row's last member. Rows with a
// short form return its letter, so -r and --recursive end in the same case of the switch. An
// optional_argument is taken only when joined with '=', never from the next word. The row of nulls
// ends the table for getopt_long and for the loops here that stop at a null name. A new option
// needs a row here and a case in parse_command_line, or it falls to the default there and is
// reported as an error.
const option long_options[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"json", no_argument, nullptr, opt_json},
    {"csv", optional_argument, nullptr, opt_csv},
    {"check", no_argument, nullptr, opt_check},
    {"iim", no_argument, nullptr, opt_iim},
    {"xmp", no_argument, nullptr, opt_xmp},
    {"no-sidecars", no_argument, nullptr, opt_no_sidecars},
    {"lang", required_argument, nullptr, opt_lang},
    {"threads", required_argument, nullptr, 'j'},
    {"null", no_argument, nullptr, '0'},
    {"progress", optional_argument, nullptr, opt_progress},
    {"set", required_argument, nullptr, opt_set},
    {"add", required_argument, nullptr, opt_add},
    {"remove", required_argument, nullptr, opt_remove},
    {"apply", required_argument, nullptr, opt_apply},
    {"dry-run", no_argument, nullptr, opt_dry_run},
    {"in-place", no_argument, nullptr, opt_in_place},
    {"keep-time", no_argument, nullptr, opt_keep_time},
    {"sync", no_argument, nullptr, opt_sync},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Finds the row by the code that getopt_long returns, so a letter such as 'j' leads to "threads".
// Null means that no long option has this code, as for an unknown letter.
const option *long_option_with(int value) {
  for (const option *o = long_options; o->name; ++o)
    if (o->val == value) return o;
  return nullptr;
}

// getopt_long only says that an argument was wrong; this says what was
// wrong with it, in the words of GNU tools.  `result` and `value` are what
// getopt_long returned and left in optopt, `last` the argument it took last.
std::string describe_error(int result, int value, std::string_view last) {
  // optopt is 0 when a long option matched no row or several, so there is no row to look up.
  // Otherwise it holds the option's code, whether the option was written long or short.
  const option *known = value != 0 ? long_option_with(value) : nullptr;
  if (result == ':') {
    // The code alone does not tell how the option was written: -j and --threads both leave 'j'.
    // The argument taken last does, so the message repeats the user's form: '--threads' for one,
    // '-j' for the other. A code from 256 up comes only from a long option, so the cast to char
    // below meets real letters alone.
    const bool as_long = last.starts_with("--") && known;
    return "option '" +
           (as_long ? "--" + std::string(known->name) : "-" + std::string(1, char(value))) +
           "' needs a value";
  }
  // The name lies between the two dashes and the '=', if there is one. For "--c=1" the '=' is at
  // 3, so the length is 1 and the name "c". Without '=' the length is huge, and substr cuts it at
  // the end of the text.
  if (value == 0) {
    // A long option that is not there, or a prefix of more than one.
    const std::string_view name = last.substr(2, last.find('=') - 2);
    int matches = 0;
    // getopt_long reports both cases with the same code, so the matching is done again here. "--s"
    // begins both set and sync, which gives 2 and "ambiguous"; "--jpeg" begins no name, which
    // gives 0 and "unrecognized".
    for (const option *o = long_options; o->name; ++o)
      if (std::string_view(o->name).starts_with(name)) ++matches;
    return matches > 1 ? "option '--" + std::string(name) + "' is ambiguous"
                       : "unrecognized option '--" + std::string(name) + "'";
  }
  // A valid option character fails only as a long option given a value.
  if (known && (value >= 256 || std::strchr(short_options + 1, value)))
    return "option '--" + std::string(known->name) + "' takes no value";
  // What is left is a letter that is no option. In a cluster such as -rx only the x is named,
  // because optopt holds the one letter that failed.
  return "invalid option '-" + std::string(1, static_cast<char>(value)) + "'";
}

// Writes to options only when the whole value is good; otherwise it fills error and returns false.
// 0 passes and keeps its meaning of one thread per core.
bool set_threads(std::string_view value, Options &options, std::string &error) {
  unsigned n = 0;
  // from_chars skips no blanks and takes no sign for an unsigned number, so " 4", "+4" and "-1"
  // fail. It stops at the first character that is no digit, hence the test of end: "8x" reads 8
  // but leaves the x and is refused. A number too big for unsigned comes back as an error in ec,
  // and 1025 fits but fails the limit.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n > max_threads) {
    error = "invalid thread count '" + std::string(value) + "' (a number from 0 to " +
            std::to_string(max_threads) + ")";
    return false;
  }
  options.threads = n;
  return true;
}

// The words must match exactly, in lower case. The mode stays as it was when the value is refused,
// and error then holds the message.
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

// A long option written with one dash, as ExifTool's options are (-json,
// -r is fine): getopt would take "-json" as -j with the value "son".  Gives
// the long option meant, or null.
const option *long_option_with_one_dash(std::string_view arg) {
  // Two characters or fewer are a plain short option such as -r, or the path "-". A second dash
  // marks a real long option, which getopt_long judges itself.
  if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') return nullptr;
  // "-csv=plain" has its '=' at 4, so 3 characters from 1 on give "csv". The whole name has to
  // match, which leaves clusters and joined values such as -rj4 or -j8 to getopt_long.
  const std::string_view word = arg.substr(1, arg.find('=') - 1);
  for (const option *o = long_options; o->name; ++o)
    if (word == o->name) return o;
  return nullptr;
}

// "--progress never": --progress takes its value only as --progress=WHEN,
// so the word after it is a path.  When that word is a value of --progress
// and no file has its name, it was meant as the value: the message for it,
// else empty.
std::string progress_value_apart(std::string_view arg, const char *next) {
  // getopt_long accepts a long option by a prefix that fits one name only, so "--prog never" is
  // caught as well. --progress is the one name in the table that begins with p, so even "--p"
  // means it. An argument with '=' already carries its value and passes. The caller must make sure
  // that next exists.
  if (arg.size() < 3 || !arg.starts_with("--") || arg.find('=') != std::string_view::npos ||
      !std::string_view("progress").starts_with(arg.substr(2)))
    return {};
  const std::string_view word = next;
  if (word != "auto" && word != "always" && word != "never") return {};
  // lstat looks at the name itself, so a symbolic link counts as a file here even when its target
  // is gone. With a file called "never" in the working directory the word is left alone and read
  // as a path.
  struct stat st {};
  if (::lstat(next, &st) == 0) return {};
  return "'" + std::string(word) + "' after '" + std::string(arg) +
         "' would be read as a file, and there is none (did you mean '--progress=" +
         std::string(word) + "'?)";
}

// FIELD=VALUE (FIELD alone for --remove), FIELD by any of its names
// (field_by_name), or a property of the standard by its id or label, with a
// path below it ("locationsShown[2].city").
bool add_change(Change::Kind kind, std::string_view arg, Options &options, std::string &error) {
  // The split is at the first '=', so a value may hold more of them: "Caption=a=b" gives Caption
  // and "a=b". has_value keeps "City=" (an empty value) apart from "City" (none), which the checks
  // below treat differently.
  const std::size_t eq = arg.find('=');
  Change c{kind, std::string(arg.substr(0, eq)), {}, eq != std::string_view::npos};
  if (c.has_value) c.value = std::string(arg.substr(eq + 1));
  // A '.' or '[' means a path into a property, so such a name is not tried as a field. For
  // "locationsShown[2].city" step is 14; for a plain name it is npos, and the substr calls below
  // then take the whole name.
  const std::size_t step = c.field.find_first_of(".[");
  auto field = step == std::string::npos ? field_by_name(c.field) : std::nullopt;
  // A date created with its time (and zone) is the standard's property.
  if (field == picmeta::Field::DateCreated && c.value.size() > 10) field.reset();
  const char *option = kind == Change::Kind::set   ? "--set"
                       : kind == Change::Kind::add ? "--add"
                                                   : "--remove";
  // Not one of the fields, so the name has to be a property. Only the part before the path is
  // looked up. A DateCreated sent here for its length may go by a name that property_by_name does
  // not know, which is why its id is given directly in that case.
  if (!field) {
    const std::string head = c.field.substr(0, step);
    const std::string_view id =
        property_by_name(head).empty() && field_by_name(head) == picmeta::Field::DateCreated
            ? std::string_view("dateCreated")
            : property_by_name(head);
    if (id.empty()) {
      error = unknown_field_message(head, std::string(" for ") + option);
      return false;
    }
    if (kind != Change::Kind::remove && !c.has_value) {
      error = std::string(option) + " needs PROPERTY=VALUE";
      return false;
    }
    // An entry of a property's list is removed by its position, not by its text, so a value is
    // refused. "City=" with nothing after it counts as a value too.
    if (kind == Change::Kind::remove && c.has_value) {
      error =
          "--remove takes a property alone (" + std::string(id) + "[N] removes a list's item N)";
      return false;
    }
    // Puts the id in place of the name as typed and keeps the path behind it: the head
    // "locationsShown" is swapped for the id, and "[2].city" follows unchanged. The iptc flag
    // tells later code to read field as such a path and not as a field name.
    c.field = std::string(id) + (step == std::string::npos ? std::string() : c.field.substr(step));
    c.iptc = true;
    options.changes.push_back(std::move(c));
    return true;
  }
  // From here on the field goes by its JSON name, whatever form was given.
  c.field = picmeta::field_info(*field).name;
  const bool list = picmeta::field_info(*field).kind == picmeta::FieldKind::list;
  // An empty value is allowed: "--set City=" passes because the '=' is there, and --help gives it
  // the meaning of removing the field. "--set City" stops here.
  if (kind != Change::Kind::remove && !c.has_value) {
    error = std::string(option) + " needs FIELD=VALUE";
    return false;
  }
  // The last two checks need to know whether the field is a list. Adding makes sense only for a
  // list, and so does removing by value: "--remove Keywords=draft" passes, "--remove City=Ulm"
  // does not, "--remove City" does.
  if (kind == Change::Kind::add && !list) {
    error = "--add takes a list field (Keywords, SupplementalCategorys), not " + c.field;
    return false;
  }
  if (kind == Change::Kind::remove && c.has_value && !list) {
    error = "--remove takes FIELD alone for " + c.field + " (FIELD=VALUE removes a list's entry)";
    return false;
  }
  // Changes are kept in the order of the command line. The order carries meaning: as --help says,
  // the first --set of a list replaces it and the next ones add to it.
  options.changes.push_back(std::move(c));
  return true;
}

}  // namespace

// Returns Options only when the whole line fits together. argv is reordered on the way, because
// getopt_long moves the paths behind the options.
ParseResult parse_command_line(int argc, char **argv) {
  Options options;
  std::string error;
  // This pass has to come before getopt_long, which would move the words about and lose which one
  // stood after --progress. It stops at "--", since what follows is paths even when it begins with
  // a dash.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    // What follows the name is carried into the hint, so "-csv=plain" is answered with
    // '--csv=plain'.
    if (const option *meant = long_option_with_one_dash(arg))
      return UsageError{"unknown option '" + std::string(arg) + "' (did you mean '--" +
                        std::string(meant->name) +
                        std::string(arg.substr(1 + std::strlen(meant->name))) + "'?)"};
    if (i + 1 < argc) {
      if (std::string message = progress_value_apart(arg, argv[i + 1]); !message.empty())
        return UsageError{std::move(message)};
    }
    // The value of -j given apart is no option.
    if (arg == "-j" || arg == "--threads") ++i;
  }
  // Options may stand anywhere among the paths (getopt_long permutes them
  // to the end, in order); "--" ends the options and "-" is a path.
  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;  // the messages are ours
  for (;;) {
    const int c = ::getopt_long(argc, argv, short_options, long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'r': options.recursive = true; break;
      case opt_json:
      case opt_csv: {
        const Format format = c == opt_json ? Format::json : Format::csv;
        // Format::text is the default and here means that no format was chosen yet. Giving --json
        // twice is fine; --json after --csv, or the other way round, is refused.
        if (options.format != Format::text && options.format != format)
          return UsageError{"options '--json' and '--csv' exclude each other"};
        options.format = format;
        // optarg is null for --csv alone, which leaves spreadsheet as it is: false, unless an
        // earlier --csv=spreadsheet set it.
        if (c == opt_csv && optarg) {
          if (std::string_view(optarg) != "spreadsheet" && std::string_view(optarg) != "plain")
            return UsageError{"invalid value '" + std::string(optarg) +
                              "' for --csv (plain or spreadsheet)"};
          options.spreadsheet = std::string_view(optarg) == "spreadsheet";
        }
        break;
      }
      case opt_check: options.check = true; break;
      case opt_iim:
      case opt_xmp: {
        const Mode mode = c == opt_iim ? Mode::iim : Mode::xmp;
        // The same scheme as for the formats: Mode::merged stands for no choice so far, and only
        // the other mode is a conflict.
        if (options.mode != Mode::merged && options.mode != mode)
          return UsageError{"options '--iim' and '--xmp' exclude each other"};
        options.mode = mode;
        break;
      }
      case 'j':
        if (!set_threads(optarg, options, error)) return UsageError{error};
        break;
      // Changes only how a list of paths from standard input is split; paths on the command line
      // are not touched by it.
      case '0': options.separator = '\0'; break;
      case opt_no_sidecars: options.sidecars = false; break;
      case opt_lang: options.lang = optarg; break;
      case opt_progress:
        // --progress alone shows it; a value is given as --progress=WHEN, so
        // that `--progress photo.jpg` reads the photo.
        if (!set_progress(optarg ? optarg : "always", options, error)) return UsageError{error};
        break;
      case opt_set:
      case opt_add:
      case opt_remove: {
        const auto kind = c == opt_set   ? Change::Kind::set
                          : c == opt_add ? Change::Kind::add
                                         : Change::Kind::remove;
        if (!add_change(kind, optarg, options, error)) return UsageError{error};
        break;
      }
      // A second --apply replaces the first, unlike --set and its kin, which add up.
      case opt_apply: options.apply = optarg; break;
      case opt_dry_run: options.dry_run = true; break;
      case opt_in_place: options.in_place = true; break;
      case opt_keep_time: options.keep_time = true; break;
      case opt_sync: options.sync = true; break;
      // Help and version return at once, so options after them and the checks below no longer
      // count. An error found earlier, in the first pass or in an option further left, still wins:
      // "-j x -h" reports the thread count.
      case 'h': return Action::help;
      case 'V': return Action::version;
      // Both ':' and '?' arrive here. getopt_long has already stepped past the argument that
      // failed, so the one before optind is the long option, or the option without its value, that
      // describe_error quotes.
      default: return UsageError{describe_error(c, optopt, optind > 0 ? argv[optind - 1] : "")};
    }
  }
  // After the last option optind is the index of the first path, since the paths now stand
  // together at the end in their given order.
  for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
  if (!options.apply.empty() && !options.changes.empty())
    return UsageError{"--apply and --set/--add/--remove exclude each other"};
  // writing() is also true for --sync, so --dry-run --sync passes without a --set.
  if ((options.dry_run || options.in_place || options.keep_time) && !options.writing())
    return UsageError{
        "--dry-run, --in-place and --keep-time go with --set, --add, --remove or --apply"};
  // A CSV to apply: --apply FILE.csv, or --csv --apply - for standard input.
  const bool csv_apply =
      !options.apply.empty() &&
      (options.format == Format::csv ||
       (options.apply.size() > 4 && std::equal(options.apply.end() - 4, options.apply.end(), ".csv",
                                               [](char a, char b) { return (a | 0x20) == b; })));
  // Or-ing 0x20 turns an ASCII capital into its small letter and leaves the dot as it is, so
  // "photos.CSV" counts as a CSV; the length test keeps out a bare ".csv". From here on
  // Format::csv stands for both ways of asking for a table, which is why the checks on the format
  // come after this line.
  if (csv_apply) options.format = Format::csv;
  if (options.check && (options.writing() || options.format == Format::csv))
    return UsageError{"--check is for reading, not with --csv, --set, --add, --remove or --apply"};
  if (options.check && options.mode != Mode::merged)
    return UsageError{"--check compares IIM, XMP and EXIF: not with --iim or --xmp"};
  // A table to apply is excepted because there Format::csv names the form of the input, not of the
  // output. --sync counts as writing, so --sync --json is refused as well.
  if (options.writing() && !csv_apply &&
      (options.format != Format::text || options.mode != Mode::merged))
    return UsageError{
        "--json, --csv, --iim and --xmp are for reading, not with --set, --add, --remove or "
        "--apply (--csv --apply - reads a CSV from standard input)"};
  if (csv_apply && options.mode != Mode::merged)
    return UsageError{"--iim and --xmp are for reading, not with --apply"};
  // Comes last, so that a wrong combination is reported before a missing path. --apply needs no
  // PATH because its input names the files; --sync alone still needs one. The true sets no_path.
  if (options.paths.empty() && options.apply.empty()) return UsageError{"no PATH given", true};
  return options;
}

// cores appears only in the line on -j; the rest of the text is fixed.
std::string help_text(unsigned cores) {
  // The raw string ends at the first closing parenthesis directly followed by a double quote, so
  // the text itself must not hold that pair.
  std::string text = R"(Usage: picmeta [OPTION]... PATH...
Print the IPTC fields (caption, headline, by-line, city, keywords, ...) of
image files, one file after another, in the order of the PATHs: those of the
IPTC records (IIM) and of the XMP packet, reconciled field by field.  JPEG,
TIFF and the raw formats built on it (DNG, NEF, CR2, ARW, ORF, RW2, ...),
BigTIFF, JPEG XR, Photoshop (PSD, PSB), PNG, JPEG 2000, WebP, HEIF, AVIF,
JPEG XL, GIF, CR3 and XMP files are told apart by their first bytes, never
by their names; images are read with their XMP sidecar files.  With --set
and its kin, it writes fields instead (see Writing).

A PATH is a file, a folder, or - for a list of paths read from standard
input, one a line (LF or CR LF).  A file named as a PATH is read whatever
its name.  From a folder, the files whose names end in .jpg .jpeg .jpe .tif
.tiff .dng .nef .nrw .cr2 .arw .srf .sr2 .orf .rw2 .pef .srw .btf .jxr .wdp
.psd .psb .png .jp2 .jpx .webp .heic .heif .hif .avif .jxl .gif .cr3 .raf
or .xmp (in any case) are read in sorted name order (byte order); its
subfolders only with -r.  A folder that gives no file is reported as an
error.  A file named - is given as ./-.  Reading never writes into the
folders read.

Options:
  -r, --recursive       also walk the subfolders of every folder, in the
                        same sorted order; symbolic links to folders found
                        inside are not followed
                          picmeta -r ~/Pictures
      --json            print JSON Lines instead of text (see Output)
                          picmeta --json photo.jpg | jq .fields.Keywords
      --csv[=FORM]      the whole IPTC standard as one CSV table: a row per
                        file (column file), a column per property, as
                        flattened ids (description[de], locationsShown[1].city);
                        FORM spreadsheet adds a byte order mark and CR LF
                          picmeta --csv -r photos > photos.csv
      --check           what breaks the standard or is out of step in each
                        file: IIM, XMP and EXIF values that differ, a stale
                        or missing digest, IIM too long or not UTF-8, values
                        of the wrong type; exit status 3 when some file has
                        findings
                          picmeta --check -r delivery/
      --iim             the IPTC records (IIM) alone: those at the format's
                        own place and those found elsewhere (see Output)
                          picmeta --iim --json scan.tif
      --xmp             the XMP packet alone
                          picmeta --xmp --json photo.heic
      --lang=LANG       in text, a text given in several languages shows
                        only its LANG entry where it has one
                          picmeta --lang de photo.jpg
      --no-sidecars     read images without their XMP sidecar files, and
                        every .xmp file as a file of its own (see Sidecars)
                          picmeta --no-sidecars -r raw/
  -j, --threads=N       read files on N threads; 0 or no -j means one per
                        core (here @CORES@).  The output order is the same
                        for every N
                          picmeta -j 8 --json -r /mnt/archive > fields.jsonl
  -0, --null            paths read from standard input are separated by NUL
                        bytes instead of line breaks, for names that hold
                        line breaks themselves or end in CR
                          find . -name '*.jpg' -print0 | picmeta -0 -
      --progress[=WHEN] progress bar on standard error (files done, files
                        per second, time left): auto (the default) shows it
                        when standard error is a terminal, TERM is not dumb,
                        CI is not set and the run lasts more than a second;
                        always (also --progress alone); never
                          picmeta --progress=never -r photos > fields.txt

Writing (JPEG, TIFF, DNG, PSD, PNG, WebP, HEIF, AVIF, JPEG XL, JPEG 2000, GIF;
a raw file's edit goes to its XMP sidecar):
      --set FIELD=VALUE set a field; an empty VALUE removes it.  FIELD as
                        --json or the text output names it, in any case
                        (ByLine, By-line, city).  The first --set of a
                        list replaces it, each further one adds an entry.
                        DateCreated as YYYY-MM-DD, Priority 1 to 9
                          picmeta --set Caption='Harbour at dawn' \
                            --set Keywords=harbour --set Keywords=dawn a.jpg
      --add FIELD=VALUE add an entry to Keywords or SupplementalCategorys
                          picmeta --add Keywords=archive -r photos/2024
      --remove FIELD[=VALUE]
                        remove a field, or one entry of a list
                          picmeta --remove City --remove Keywords=draft a.jpg
      --apply FILE      the changes of each file from JSON Lines (- for
                        standard input): {"file": PATH, "fields": {FIELD:
                        value, list or null}}; the fields given replace the
                        file's, null removes, others stay
                          picmeta --json a.jpg | jq -c '.fields.City="Ulm"' \
                            | picmeta --apply -
                        A FILE ending in .csv (or --csv --apply -) is a table
                        as --csv writes it: an empty cell keeps the value,
                        <remove> removes it
                          picmeta --apply photos.csv --dry-run
      --dry-run         say what would change, write nothing
                          picmeta --dry-run --set Credit=Anna -r photos
      --in-place        rewrite a file with several hard links in place
                        (otherwise it is refused)
                          picmeta --in-place --set City=Ulm linked.jpg
      --keep-time       keep the file's modification time
                          picmeta --keep-time --add Keywords=lake a.jpg
      --sync            bring IIM, XMP and the IPTC digest in line with what
                        the file reads as (alone, or with an edit)
                          picmeta --dry-run --sync -r photos
  Each file prints one line: written, written to its sidecar, unchanged, or
  why not (on standard error); the file is then as it was.  XMP is always
  written, IIM where the file has it, the IPTC digest made current; every
  other byte of the file stays.  A new file is written beside the old one,
  read back and checked, and renamed over it.

  -h, --help            print this help and exit
  -V, --version         print the version and exit

Output:
  Text (the default): for each file a line "======== PATH", then one line
  per field that holds a value ("Caption writer: ..."), the supplemental
  categories and the keywords under their headings, one entry a line, or
  "no IPTC information found in this file".  IPTC found at a place other
  than the format's own (IFD0 of the EXIF segment of a JPEG, the Photoshop
  resources of a TIFF, ...) follows under a heading such as "IIM in
  APP1-Exif/IFD0/33723:", its lines indented.  Dates are YYYY-MM-DD.  When
  standard error is a terminal, a last line there counts the files read,
  with fields and without, and the errors; also after Ctrl-C, which takes
  the progress bar off the screen first.
  Control characters in paths and values are shown as \n, \r, \t or \xNN
  (\u0080-\u009F for the C1 ones), and path bytes that are not UTF-8 as
  \xNN, so that every line stays one line.

  Fields: by default each field comes from the XMP packet when it has
  the field and the IIM's digest (Photoshop resource 0x0425) is absent or
  matches the IIM, and from the IIM otherwise: the reading rule of the
  Metadata Working Group.  A file without IIM gives its XMP fields.  XMP
  Core properties map to the fields (dc:description to Caption, dc:subject
  to Keywords, photoshop:City to City, ...).  With --iim the fields are
  those of the IIM at the format's own place (JPEG APP13, TIFF tag 33723,
  the PSD's resources, the PNG's "Raw profile type iptc", the JPEG 2000
  IPTC box); with --xmp those of the XMP packet.

  --json: one JSON object per file and line:
    {"file": PATH, "container": "tiff", "fields": {"Caption": "...", ...},
     "fields_elsewhere": {"IFD0/34377/8BIM-0404": {"City": "..."}},
     "sources": {"iim": true, "xmp": true, "digest": "match"}}
  container is what the first bytes say: jpeg, tiff, bigtiff, jxr, psd,
  png, webp, avif, heif, jxl, jp2, gif, cr3, xmp, or other.  sidecar, after
  it, is the path of the XMP sidecar file read with the image, if any.
  fields_elsewhere holds the fields of the IIM at each other place that has
  any, by the place's name (not with --xmp); it is left out when there is
  none.  sources (not
  with --iim or --xmp) says whether the file has IIM at its format's own
  place, whether it has an XMP packet that was read, and whether its IIM
  digest is "none", a "match" or a "mismatch"; "sidecar": true follows
  when an XMP sidecar file gave fields.  fields holds only the
  fields that have a value, in the order Caption, Headline, CaptionWriter,
  SpecialInstructions, ByLine, ByLineTitle, Credit, Source, ObjectName,
  DateCreated ("YYYY-MM-DD"), City, State, Country, TransmissionReference,
  Priority (a number), CopyrightNotice, Category, SupplementalCategorys and
  Keywords (arrays of strings).  Each text is read as UTF-8 when its bytes
  are valid UTF-8, otherwise as Windows-1252.
  A file that could not be read gives {"file": PATH, "error": "REASON"}
  instead.  A path that is not valid UTF-8 is written in "file" with U+FFFD
  in place of every invalid byte, and in full as "file_bytes": the path's
  bytes in standard base64 (RFC 4648), so it can be recovered exactly:
    jq -r .file_bytes | base64 -d

  An XMP packet that is not well-formed XML, holds a DOCTYPE or nests
  deeper than 100 elements is not read.  A file of no known format, or one
  without IPTC data, is read without error and has no fields.
  Errors go to standard error as "picmeta: PATH: REASON", and the batch goes
  on.

Sidecars:
  Raw workflows keep captions and keywords beside the image.  An image
  NAME.EXT is read with NAME.EXT.xmp (darktable, digiKam) if there is one,
  else with NAME.xmp (Lightroom, Bridge, Capture One) when the image is a raw
  file or no other image of its folder is named NAME; ".xmp" in any case, a
  regular file only.  A field the sidecar has wins over the image's own; the
  line names it ("sidecar" in JSON, "Sidecar:" in text).  --iim reads no
  sidecar and names none.
  In a folder a sidecar that belongs to an image is not listed on its own;
  any other .xmp file is read as container xmp.

Exit status:
  0  every file was read
  1  some file or folder could not be read, or the output could not be
     written
  2  the command line is wrong
  3  with --check: every file was read, and some file has findings

Examples:
  picmeta photo.jpg
  picmeta --json -r ~/Pictures > library.jsonl
  find /photos -newer last-run -name '*.JPG' | picmeta --json -
)";
  const std::string key = "@CORES@";
  // Replaces the first @CORES@ only. The marker has to stay in the text: without it find gives
  // npos, and replace throws std::out_of_range.
  text.replace(text.find(key), key.size(), std::to_string(cores));
  return text;
}

}  // namespace picmeta::cli
