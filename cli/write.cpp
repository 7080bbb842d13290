/*
 * Carries out the tool's edits, which reach it as options, as JSON lines or as CSV rows. Each
 * source is turned into an Edit, and Writer applies that to one path at a time and reports the
 * outcome. With options, one Edit is built up front and used for every path; a JSON line or CSV
 * row gets an Edit of its own. A line or row that cannot be used is reported and the run goes on,
 * while a mistake in the options ends it before a file is touched.
 */
#include "write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "csv_apply.hpp"
#include "field_names.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/text.hpp"
#include "picmeta/writer.hpp"
#include "terminal.hpp"

namespace picmeta::cli {
namespace {

// The members of a reading's JSON line (--json).
constexpr std::string_view reading_members[] = {
    "file",    "file_bytes", "error",    "container", "sidecar", "fields", "fields_elsewhere",
    "sources", "iptc",       "warnings", "limits"};

// Matches the exact id and returns a pointer into the property table, or null when the id is not
// in it. Callers use null both as "not a list" and as "unknown name".
const iptc::Property *iptc_property(std::string_view id) {
  for (const iptc::Property &p : iptc::properties)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace
}  // namespace picmeta::cli

namespace picmeta::cli {
namespace {

using batch::Entry;
using batch::PathSource;

// The edit of --set, --add and --remove: the first --set of a list
// replaces it, each further one adds an entry; an empty value removes.
Edit edit_of(const std::vector<Change> &changes) {
  Edit edit;
  // One flag per field, and below it the names of IPTC lists, remember what an earlier --set has
  // begun. Both live for this call only, so the order of the changes decides the result.
  std::vector<bool> list_set(field_count);
  std::vector<std::string> iptc_lists_set;
  for (const Change &c : changes) {
    if (c.iptc) {
      switch (c.kind) {
        case Change::Kind::set: {
          // As for the fields: the first --set of a whole list replaces it,
          // each further one adds an item.
          const bool whole = c.field.find_first_of(".[") == std::string::npos;
          // Only a name without "." or "[" can be found here, because a path into a structure or
          // to one item never enters the list. For a multi property, --set with a and then b
          // becomes set_iptc(a) and add_iptc(b).
          if (whole && std::ranges::find(iptc_lists_set, c.field) != iptc_lists_set.end()) {
            edit.add_iptc(c.field, c.value);
          } else {
            edit.set_iptc(c.field, c.value);
            // A property that holds a single value is not remembered, so a second --set of it goes
            // through set_iptc() again instead of adding.
            const auto *p = iptc_property(c.field);
            if (whole && p && p->occurrence == iptc::Occurrence::multi)
              iptc_lists_set.push_back(c.field);
          }
          break;
        }
        case Change::Kind::add: edit.add_iptc(c.field, c.value); break;
        case Change::Kind::remove: edit.remove_iptc(c.field); break;
      }
      continue;
    }
    // The name must be one that field_by_name() knows, as the result is dereferenced without a
    // test.
    const Field f = *field_by_name(c.field);
    const bool list = field_info(f).kind == FieldKind::list;
    switch (c.kind) {
      case Change::Kind::set:
        // Two --set of one list field, a and then b, become set(a) and add(b). An empty value goes
        // to set() even on a list already begun; the flag stays true, so a further --set after it
        // adds.
        if (list && list_set[static_cast<std::size_t>(f)] && !c.value.empty()) {
          edit.add(f, c.value);
        } else {
          edit.set(f, c.value);
          list_set[static_cast<std::size_t>(f)] = true;
        }
        break;
      case Change::Kind::add: edit.add(f, c.value); break;
      case Change::Kind::remove:
        // With a value only that entry of the field is removed, without one the whole field.
        if (c.has_value)
          edit.remove_entry(f, c.value);
        else
          edit.remove(f);
        break;
    }
  }
  return edit;
}

// The writer's refusal of a file with several hard links names the option
// that writes it all the same.
std::string with_option_named(std::string message) {
  // The refusal is recognised by its wording alone. If the writer's message changes, this text
  // must change with it, or the message is passed on without the option's name.
  if (message.find("hard links: replacing it would part them") == std::string::npos) return message;
  const std::string_view said = " (in-place writing keeps them)";
  // The writer's own remark on in-place writing is cut off first, so the message does not say the
  // same thing twice.
  if (message.ends_with(said)) message.resize(message.size() - said.size());
  return message + " (--in-place writes into it and keeps them)";
}

class Writer {
 public:
  explicit Writer(const Options &options) : options_(options) {
    write_options_.in_place = options.in_place;
    write_options_.keep_time = options.keep_time;
    write_options_.dry_run = options.dry_run;
  }

  void write(const std::string &path, const Edit &edit) {
    // The notes, changed(), to_sidecar() and changes() asked for below belong to this call, so
    // they are read before the next file is written.
    const WriteError e = writer_.write(path, edit, write_options_);
    // What an interrupted earlier run left, finished (or kept) first.
    for (const std::string &note : writer_.notes()) out_.write(escape_for_terminal(note) + "\n");
    const std::string shown = escape_for_terminal(path);
    if (e) return fail(shown, with_option_named(e.message));
    std::string line = shown + ": ";
    // Asked before the dry run, so a file that needs no change reads "unchanged" in both modes.
    if (!writer_.changed())
      line += "unchanged";
    else if (options_.dry_run)
      line += writer_.to_sidecar()
                  ? "would write the sidecar " + escape_for_terminal(writer_.written_path())
                  : "would be written";
    else
      line += writer_.to_sidecar()
                  ? "written to the sidecar " + escape_for_terminal(writer_.written_path())
                  : "written";
    out_.write(line + "\n");
    if (options_.dry_run && writer_.changed())
      for (const std::string &change : writer_.changes())
        out_.write("  " + escape_for_terminal(change) + "\n");
    // One line per file as it is done, for a user watching a long batch.
    out_.flush();
  }

  void fail(const std::string &shown, const std::string &message) {
    // Lines still in the buffer go out before the error, so that the two streams keep their order
    // when they share a terminal.
    out_.flush();
    write_all(STDERR_FILENO, "picmeta: " + shown + ": " + message + "\n");
    // Never reset: one failure marks the whole run, however many files succeed after it.
    failed_ = true;
  }

  void finish() { out_.flush(); }
  bool failed() const { return failed_; }

 private:
  // Held by reference, so the options must outlive the writer.
  const Options &options_;
  WriteOptions write_options_;
  MetadataWriter writer_;
  Output out_{STDOUT_FILENO};
  bool failed_ = false;
};

// One --apply line to an edit: the fields given replace the file's, null
// removes.  Throws std::invalid_argument for a line that cannot be used.
std::string apply_line(const std::string &line, Edit &edit) {
  rapidjson::Document doc;
  doc.Parse(line.data(), line.size());
  if (doc.HasParseError())
    throw std::invalid_argument(std::string("not JSON: ") +
                                rapidjson::GetParseError_En(doc.GetParseError()));
  // The order of the tests matters: rapidjson's operator[] needs the member to exist, and
  // GetString() needs it to be a string.
  if (!doc.IsObject() || !doc.HasMember("file") || !doc["file"].IsString())
    throw std::invalid_argument("a line needs \"file\": PATH");
  const std::string file(doc["file"].GetString(), doc["file"].GetStringLength());
  // A line is a reading's JSON line (what --json writes), edited: its
  // "fields" and "iptc" are applied, what else a reading writes is passed
  // over; any other member is a mistake and refused.
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (std::ranges::find(reading_members, key) == std::end(reading_members))
      throw std::invalid_argument("unknown member '" + std::string(key) +
                                  "' (a line holds \"file\", and \"fields\" or \"iptc\")");
  }
  if (doc.HasMember("iptc")) {
    const auto &iptc = doc["iptc"];
    if (!iptc.IsObject()) throw std::invalid_argument("\"iptc\" must be an object");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    // apply_iptc() takes JSON text, so the parsed object is written out again as a document of its
    // own.
    iptc.Accept(w);
    // An id that is not the standard's: the one it most likely misspells.
    for (auto it = iptc.MemberBegin(); it != iptc.MemberEnd(); ++it) {
      const std::string_view key(it->name.GetString(), it->name.GetStringLength());
      // Every id is checked before apply_iptc() runs, so a misspelt one stops the line with a
      // suggestion where there is one.
      if (iptc_property(key)) continue;
      const std::string_view id = property_by_name(key);
      throw std::invalid_argument("iptc: unknown property '" + std::string(key) + "'" +
                                  (id.empty() ? std::string(" (the ids as --json writes them)")
                                              : " (did you mean '" + std::string(id) + "'?)"));
    }
    edit.apply_iptc(std::string_view(text.GetString(), text.GetSize()));
  }
  // A line with only "file" is accepted too; its path then goes to the writer with no field
  // changes.
  if (!doc.HasMember("fields")) return file;
  const auto &fields = doc["fields"];
  if (!fields.IsObject()) throw std::invalid_argument("\"fields\" must be an object");
  for (auto it = fields.MemberBegin(); it != fields.MemberEnd(); ++it) {
    const std::string name(it->name.GetString(), it->name.GetStringLength());
    const auto field = field_by_name(name);
    if (!field) {
      const std::string like = field_name_like(name);
      throw std::invalid_argument("unknown field '" + name + "'" +
                                  (like.empty() ? "" : " (did you mean '" + like + "'?)"));
    }
    const auto &v = it->value;
    // The kind of JSON value picks the edit. A string is taken for any field, a list field
    // included; a number only for Priority and only as an integer, so 5 passes while 5.0 is
    // refused; an array only for a list field.
    if (v.IsNull()) {
      edit.remove(*field);
    } else if (v.IsString()) {
      edit.set(*field, std::string_view(v.GetString(), v.GetStringLength()));
    } else if (v.IsInt() && *field == Field::Priority) {
      edit.set_priority(v.GetInt());
    } else if (v.IsArray() && field_info(*field).kind == FieldKind::list) {
      std::vector<std::string> entries;
      for (const auto &e : v.GetArray()) {
        // One entry that is not a string refuses the whole line: the exception leaves before
        // run_apply() reaches the writer, so the changes gathered so far are dropped with the
        // Edit.
        if (!e.IsString()) throw std::invalid_argument(name + ": a list of strings");
        entries.emplace_back(e.GetString(), e.GetStringLength());
      }
      edit.set_list(*field, std::move(entries));
    } else {
      throw std::invalid_argument(name + ": not a value this field takes");
    }
  }
  return file;
}

int run_apply(const Options &options, bool input_open, Writer &writer) {
  int fd = STDIN_FILENO;
  if (options.apply != "-") {
    fd = ::open(options.apply.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "picmeta: %s: %s\n", escape_for_terminal(options.apply).c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else if (!input_open) {
    std::fprintf(stderr, "picmeta: -: standard input is closed\n");
    return 1;
  }
  // Holds the text read but not yet ended by a newline. If a block ends in the middle of a line,
  // its first part waits here for the next read.
  std::string pending;
  char buffer[65536];
  std::size_t number = 0;
  const auto one = [&](const std::string &line) {
    // Counted before blank lines are skipped, so the number in a message is the line's place in
    // the input.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Edit edit;
    edit.sync(options.sync);
    // Covers one line only: after a line that cannot be used, the next is read as usual.
    try {
      const std::string file = apply_line(line, edit);
      writer.write(file, edit);
    } catch (const std::invalid_argument &e) {
      writer.fail(escape_for_terminal(options.apply) + ":" + std::to_string(number), e.what());
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has taken nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writer.fail(escape_for_terminal(options.apply), std::strerror(errno));
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      one(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // The last line need not end in a newline.
  if (!pending.empty()) one(pending);
  // Standard input was not opened here, so it is left open.
  if (fd != STDIN_FILENO) ::close(fd);
  return 0;
}

}  // namespace

int run_write(const Options &options, bool input_open) {
  if (options.format == Format::csv) {
    // Each row of a CSV: its edit in the reading's "iptc" form, written as
    // an --apply line's "iptc" is.
    Writer writer(options);
    return run_csv_apply(options, input_open,
                         [&writer, &options](const std::string &path, const std::string &iptc) {
                           Edit edit;
                           edit.sync(options.sync);
                           // A row whose values are refused fails under its path, and the file is
                           // not written.
                           try {
                             edit.apply_iptc(iptc);
                           } catch (const std::invalid_argument &e) {
                             writer.fail(escape_for_terminal(path), e.what());
                             return false;
                           }
                           const bool failed_before = writer.failed();
                           writer.write(path, edit);
                           return failed_before || !writer.failed();
                         });
  }
  Writer writer(options);
  if (!options.apply.empty()) {
    run_apply(options, input_open, writer);
  } else {
    Edit edit;
    // Built once, before any path is looked at, so a bad value among the options gives status 2
    // with no file changed.
    try {
      edit = edit_of(options.changes);
      edit.sync(options.sync);
    } catch (const std::invalid_argument &e) {
      std::fprintf(stderr, "picmeta: %s\nTry 'picmeta --help' for more information.\n", e.what());
      return 2;
    }
    // With standard input closed, -1 is passed in its place, because descriptor 0 may by then
    // belong to some other file.
    PathSource source(options.paths, options.recursive, options.separator,
                      input_open ? STDIN_FILENO : -1);
    for (Entry entry; source.next(entry);) {
      // An entry can carry a failure as a message or as an errno value; either one is reported
      // under its path, and the next entry follows.
      if (!entry.error.empty()) {
        writer.fail(escape_for_terminal(entry.path), entry.error);
      } else if (entry.folder_error != 0) {
        writer.fail(escape_for_terminal(entry.path), std::strerror(entry.folder_error));
      } else {
        writer.write(entry.path, edit);
      }
    }
  }
  writer.finish();
  return writer.failed() ? 1 : 0;
}

}  // namespace picmeta::cli
