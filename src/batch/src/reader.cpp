/*
 * Reads one image at a time and appends what was found to a Result as text, JSON, CSV or check
 * findings. read() wraps read_file(), which has read_entry() fill status_ and then either reports
 * through fail() or calls one of the writers, which take their values from reader_. read_one() and
 * read_memory() go the same way to status_ but leave the metadata to the caller. The reader, the
 * status, the JSON buffer and the findings are reused from call to call, so an object serves one
 * thread, and a returned status holds only until the next read.
 */
#include "picmeta/batch/reader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <system_error>
#include <utility>

#include "picmeta/batch/csv.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/text.hpp"

namespace picmeta::batch {
namespace {

std::string system_message(int errnum) { return std::generic_category().message(errnum); }

// A value as the text output shows it: as characters (UTF-8, else
// Windows-1252), escaped for a terminal.  Valid UTF-8, as every XMP text
// is, is not copied first: a text of megabytes is held once less.
std::string shown(std::string_view bytes) {
  // The converted string is a temporary that lives until the end of this full expression, so the
  // view on it is good while escape_for_terminal runs. Keeping that view in a variable first would
  // leave it dangling.
  return escape_for_terminal(is_utf8(bytes) ? bytes : std::string_view(to_utf8(bytes)));
}

// These two overloads let the list() template walk either record type with the same code.
const TStringList &entries_of(const TPicMetaData &r, Field f) { return *r.list(f); }
const std::vector<std::string_view> &entries_of(const FieldViews &r, Field f) {
  return r.entries(f);
}

// The table entry of a structure's field (or, in an image region, of a
// property of the standard) with `id`.
const iptc::Property *field_of(const iptc::Property &p, std::string_view id) {
  // A structure's own fields are its slice of structure_fields: with first 10 and count 3, entries
  // 10, 11 and 12. They are searched before the top-level properties, so a structure's own field
  // wins where both tables have the id.
  if (p.structure >= 0) {
    const iptc::Structure &s = iptc::structures[static_cast<std::size_t>(p.structure)];
    for (std::size_t i = 0; i < s.count; ++i)
      if (iptc::structure_fields[s.first + i].id == id) return &iptc::structure_fields[s.first + i];
  }
  for (const iptc::Property &top : iptc::properties)
    if (top.id == id) return &top;
  // An id that neither table has gives null, and the callers then leave the field out.
  return nullptr;
}

// A value of the standard as text lines: `label: value`; a structure's
// fields indented under it; a list's items each after "- "; each language
// of a text tagged "[lang]" (only `lang`'s where it has it).
void list_iptc(const iptc::Property &p, std::string_view label, const IptcValue &v,
               const std::string &indent, const std::string &lang, std::string &out) {
  // Writes no newline or space after the colon, since a scalar goes on along the line while a list
  // or structure breaks it.
  const auto head = [&] {
    out += indent;
    out += label;
    out += ':';
  };
  switch (v.kind()) {
    case IptcKind::text:
      head();
      out += ' ';
      out += escape_for_terminal(v.text());
      out += '\n';
      return;
    case IptcKind::number: {
      head();
      out += ' ';
      char digits[32];
      // to_chars writes no terminating NUL, so the end it returns bounds the append. 32 characters
      // are enough: a 64-bit integer takes at most 20, the shortest form of a double at most 24.
      const auto end = v.is_integer()
                           ? std::to_chars(digits, digits + sizeof digits, v.integer()).ptr
                           : std::to_chars(digits, digits + sizeof digits, v.number()).ptr;
      out.append(digits, end);
      out += '\n';
      return;
    }
    case IptcKind::languages: {
      // A wanted language that this text lacks does not hide the text: all its languages are then
      // listed.
      const bool only = !lang.empty() && v.has(lang);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (only && it.key() != lang) continue;
        head();
        out += " [";
        out += escape_for_terminal(it.key());
        out += "] ";
        out += escape_for_terminal(it.value().text());
        out += '\n';
      }
      return;
    }
    case IptcKind::list:
      head();
      out += '\n';
      for (const IptcValue item : v) {
        if (item.kind() == IptcKind::structure) {
          // The first field on the item's line, the rest under it.
          const std::size_t at = out.size();
          // The fields are written four spaces deeper than the list's own label, the same column
          // at which a plain item's value starts after its "  - ".
          for (auto it = item.begin(); it != item.end(); ++it) {
            const iptc::Property *f = field_of(p, it.key());
            if (!f) continue;
            list_iptc(*f, f->sortorder.starts_with("tlp") ? f->label : f->name, it.value(),
                      indent + "    ", lang, out);
          }
          // Turns the last two of the four added spaces into the item's dash. With an indent of 2,
          // the first line starts with 6 spaces; offset 2 + 2 = 4 is overwritten, which gives 4
          // spaces, "- " and the label. The size test matters: if no field was written, the offset
          // would lie past the end and replace would throw.
          if (out.size() > at) out.replace(at + indent.size() + 2, 2, "- ");
        } else if (item.kind() == IptcKind::number || item.kind() == IptcKind::text) {
          out += indent;
          out += "  - ";
          if (item.kind() == IptcKind::text) {
            out += escape_for_terminal(item.text());
          } else {
            char digits[32];
            const auto end = item.is_integer()
                                 ? std::to_chars(digits, digits + sizeof digits, item.integer()).ptr
                                 : std::to_chars(digits, digits + sizeof digits, item.number()).ptr;
            out.append(digits, end);
          }
          out += '\n';
        }
      }
      return;
    case IptcKind::structure:
      head();
      out += '\n';
      for (auto it = v.begin(); it != v.end(); ++it) {
        const iptc::Property *f = field_of(p, it.key());
        if (!f) continue;
        list_iptc(*f, f->sortorder.starts_with("tlp") ? f->label : f->name, it.value(),
                  indent + "  ", lang, out);
      }
      return;
  }
}

}  // namespace

// The mode comes from the parameter, not from printing_, so the initialisation does not depend on
// the order in which the members are declared.
FileReader::FileReader(Printing printing) : printing_(printing), reader_(printing.mode) {
  reader_.set_checks(printing_.check);
}

// Touches only the failure and the message; the other parts of status_.error stay, which is why
// read_entry can store os_error before it calls this.
void FileReader::set_failure(ReadStatus::Failure failure, std::string message) {
  status_.failure = failure;
  status_.error.message = std::move(message);
}

// Leaves the outcome in status_ and returns nothing. What the listing already found wrong is
// reported before the file is touched: first the entry's own error, then a folder that could not
// be read.
void FileReader::read_entry(const Entry &entry) {
  status_.failure = ReadStatus::Failure::none;
  status_.error = {};
  if (!entry.error.empty()) return set_failure(ReadStatus::Failure::invalid, entry.error);
  if (entry.folder_error != 0) {
    status_.error.os_error = entry.folder_error;
    return set_failure(ReadStatus::Failure::extractor,
                       "cannot read folder: " + system_message(entry.folder_error));
  }
  // The name is handed on as a C string, which ends at the first NUL: "a.jpg" followed by a NUL
  // and "x" would open "a.jpg", a different file. The search starts at name_at because only the
  // part from there is passed.
  if (entry.path.find('\0', entry.name_at) != std::string::npos)
    return set_failure(ReadStatus::Failure::invalid, "invalid path: it holds a NUL byte");
  const int dirfd = entry.folder ? entry.folder->fd() : AT_FDCWD;
  const char *name = entry.path.c_str() + entry.name_at;
  // The IIM alone takes nothing from an XMP sidecar, so it does not read
  // one, nor name it.
  const char *sidecar =
      entry.sidecar.empty() || printing_.mode == Mode::iim ? nullptr : entry.sidecar.c_str();
  // Bytes read ahead are handed over with the file size, which is PIXMARK_SIZE_UNKNOWN when the
  // read filled the whole buffer. The entry owns the bytes, so it must keep its head until the
  // read and the writing are done; the pool resets it only after read() has returned.
  if (entry.head)
    take(reader_.read_head(dirfd, name, entry.regular, {entry.head->data.get(), entry.head->size},
                           entry.head->file_size, sidecar));
  else
    take(reader_.read_at(dirfd, name, entry.regular, sidecar));
}

// The order of the tests matters. PIXMARK_OK is looked at only once there is known to be an error,
// and there it stands for too_large; tested first, it would match successful reads too.
void FileReader::take(ReadError error) {
  status_.error = std::move(error);
  if (!status_.error)
    status_.failure = ReadStatus::Failure::none;
  else if (status_.error.status == PIXMARK_NO_MEMORY)
    status_.failure = ReadStatus::Failure::no_memory;
  else if (status_.error.status == PIXMARK_OK)
    status_.failure = ReadStatus::Failure::too_large;
  else
    status_.failure = ReadStatus::Failure::extractor;
}

// Replaces the contents of json_line, where read() appends to its result. json_line may be null,
// and then only the status is produced.
const ReadStatus &FileReader::read_one(const Entry &entry, std::string *json_line) {
  if (json_line) json_line->clear();
  reader_.set_views(false);  // the caller takes metadata()
  try {
    read_entry(entry);
    if (json_line) {
      if (status_.failure == ReadStatus::Failure::none)
        write_json(entry, *json_line);
      else
        write_error(entry.path, status_.error.message, *json_line);
    }
  } catch (const std::bad_alloc &) {
    // As read() reports it; the short message needs no allocation.
    status_.failure = ReadStatus::Failure::no_memory;
    status_.error = {PIXMARK_NO_MEMORY, 0, "out of memory"};
    if (json_line) {
      // Drops anything already appended for this file, so that the error line stands alone.
      json_line->clear();
      try {
        write_error(entry.path, status_.error.message, *json_line);
      } catch (const std::bad_alloc &) {
        json_line->clear();  // not even the message fits; the status says it
      }
    }
  }
  return status_;
}

// Has no entry, so there is no folder, name or sidecar to check; take() sets both the failure and
// the error, and so does the handler.
const ReadStatus &FileReader::read_memory(std::span<const unsigned char> image) {
  reader_.set_views(false);
  try {
    take(reader_.read_memory(image));
  } catch (const std::bad_alloc &) {
    status_.failure = ReadStatus::Failure::no_memory;
    status_.error = {PIXMARK_NO_MEMORY, 0, "out of memory"};
  }
  return status_;
}

// Opens an object that the caller must close with end_line(). Clearing the buffer and resetting
// the writer first also discards a line that an exception left half built.
void FileReader::begin_line(const std::string &path) {
  json_buffer_.Clear();
  json_.Reset(json_buffer_);
  json_.StartObject();
  write_path(path, json_);
}

// What could not be read, as the line's "warnings" (none when empty).
void FileReader::put_warnings() {
  if (reader_.warnings().empty()) return;
  json_.Key("warnings");
  json_.StartArray();
  for (const std::string &w : reader_.warnings())
    json_.String(w.data(), static_cast<rapidjson::SizeType>(w.size()));
  json_.EndArray();
}

// The output gets the line only here, when it is complete, so an exception while the JSON is being
// built leaves no partial line in `out`.
void FileReader::end_line(std::string &out) {
  json_.EndObject();
  out.append(json_buffer_.GetString(), json_buffer_.GetSize());
  out += '\n';
}

void FileReader::write_error(const std::string &path, const std::string &reason, std::string &out) {
  begin_line(path);
  json_.Key("error");
  json_.String(reason.data(), static_cast<rapidjson::SizeType>(reason.size()));
  end_line(out);
}

// The flag is set before anything that allocates. In JSON and CSV the failure also gets a record
// in the output, so the file does not vanish from it; in text it is told in err alone.
void FileReader::fail(const std::string &path, const std::string &reason, Result &result) {
  result.failed = true;
  result.err += "picmeta: " + escape_for_terminal(path) + ": " + reason + "\n";
  if (printing_.format == Format::json) write_error(path, reason, result.out);
  if (printing_.format == Format::csv) encode_csv_error(path, reason, result.out);
}

void FileReader::read(const Entry &entry, Result &result) {
  // The text writers append piece by piece, so the sizes at entry are what allows a half-written
  // file to be cut off. This also covers fail() itself running out of memory midway: its partial
  // message is removed before it is tried again.
  const std::size_t out_size = result.out.size(), err_size = result.err.size();
  try {
    read_file(entry, result);
  } catch (const std::bad_alloc &) {
    // Whatever this file had put out so far goes; its memory is given back.
    result.out.resize(out_size);
    result.err.resize(err_size);
    try {
      fail(entry.path, "out of memory", result);
    } catch (const std::bad_alloc &) {
      result.failed = true;  // not even the message fits; the status still says it
    }
  }
}

void FileReader::read_file(const Entry &entry, Result &result) {
  // Set for each file, because read_one() and read_memory() switch the views off on the same
  // reader.
  reader_.set_views(views_);
  read_entry(entry);
  if (status_.failure != ReadStatus::Failure::none) {
    fail(entry.path, status_.error.message, result);
    return;
  }
  // When there are views, the fields are taken from them, otherwise from fields(); the writers
  // make the same choice.
  const FieldViews *views = reader_.views();
  // Fields found only elsewhere in the file count as well, not just those of the main record.
  result.has_fields =
      (views ? views->HasFields() : reader_.fields().HasFields()) || reader_.elsewhere_count() > 0;
  // Asked before the format, since write_check() picks its own JSON or text form.
  if (printing_.check) {
    result.findings = write_check(entry, result.out);
  } else if (printing_.format == Format::csv) {
    encode_csv_row(entry.path, reader_.iptc(), result.out);
  } else if (printing_.format == Format::json) {
    write_json(entry, result.out);
  } else {
    write_text(entry, result.out);
    // What could not be read is said beside the listing (the JSON line
    // has it as "warnings"); the exit status stays that of a read.
    for (const std::string &w : reader_.warnings())
      result.err += "picmeta: " + escape_for_terminal(entry.path) + ": warning: " + w + "\n";
  }
}

// The keys come out in the order of these calls. Apart from the container and the fields, each
// appears only when it has something to say or, for the sources, in merged mode.
void FileReader::write_json(const Entry &entry, std::string &out) {
  begin_line(entry.path);
  json_.Key("container");
  const std::string_view container = reader_.container();
  json_.String(container.data(), static_cast<rapidjson::SizeType>(container.size()));
  if (reader_.sidecar_used()) {
    // Written as the image's path is (bytes that are not UTF-8 replaced).
    const std::string sidecar = entry.sidecar_path();
    json_.Key("sidecar");
    json_.StringValue(is_utf8(sidecar) ? sidecar : lossy_utf8(sidecar));
  }
  const FieldViews *views = reader_.views();
  json_.Key("fields");
  if (views)
    json_.Fields(*views);
  else
    json_.Fields(reader_.fields());
  if (reader_.elsewhere_count() > 0) {
    json_.Key("fields_elsewhere");
    json_.StartObject();
    for (std::size_t i = 0; i < reader_.elsewhere_count(); ++i) {
      const std::string_view location = reader_.elsewhere_location(i);
      json_.Key(location.data(), static_cast<rapidjson::SizeType>(location.size()));
      if (views)
        json_.Fields(reader_.elsewhere_views(i));
      else
        json_.Fields(reader_.elsewhere_fields(i));
    }
    json_.EndObject();
  }
  if (printing_.mode == Mode::merged) {
    const Sources &sources = reader_.sources();
    json_.Key("sources");
    json_.StartObject();
    json_.Key("iim");
    json_.Bool(sources.iim);
    json_.Key("xmp");
    json_.Bool(sources.xmp);
    json_.Key("digest");
    json_.String(digest_name(sources.digest));
    // Only where a sidecar gave fields, so the line of a file without one
    // is as it always was.
    if (reader_.sidecar_used()) {
      json_.Key("sidecar");
      json_.Bool(true);
    }
    json_.EndObject();
  }
  // The whole standard, when it holds a property.
  if (const IptcValues &iptc = reader_.iptc(); !iptc.empty()) {
    json_.Key("iptc");
    json_.Iptc(iptc);
  }
  put_warnings();
  // Only a crafted file reaches a bound of the work for one file.
  if (reader_.limits() != 0) {
    json_.Key("limits");
    json_.StartArray();
    for (const Limit limit : all_limits)
      if (reader_.reached(limit)) json_.String(limit_name(limit));
    json_.EndArray();
  }
  end_line(out);
}

template <class Record>
void FileReader::list(const Record &record, const char *indent, std::string &out) {
  // Remembered so that the end of the function can tell whether any field gave a line, without a
  // flag in every case.
  const std::size_t before = out.size();
  const auto line = [&](std::string_view title, std::string_view value) {
    out += indent;
    out += title;
    out += ": ";
    out += value;
    out += '\n';
  };
  for (const FieldInfo &f : field_table) {
    switch (f.kind) {
      case FieldKind::text:
        if (const std::string_view text = record.text(f.field); !text.empty())
          line(f.title, shown(text));
        break;
      case FieldKind::date:
        if (record.DateCreated() > 0) {
          // A positive date may still give an empty string, and then no line is written.
          if (const std::string date = iso_date(record.DateCreated()); !date.empty())
            line(f.title, date);
        }
        break;
      case FieldKind::number:
        if (record.Priority() > 0) line(f.title, std::to_string(record.Priority()));
        break;
      case FieldKind::list:
        if (const auto &list = entries_of(record, f.field); list.begin() != list.end()) {
          out += indent;
          out += f.title;
          out += ":\n";
          for (const auto &entry : list) {
            out += indent;
            out += "  ";
            out += shown(entry);
            out += '\n';
          }
        }
        break;
    }
  }
  if (out.size() == before) {
    out += indent;
    out += "no IPTC information found in this file\n";
  }
}

void FileReader::write_text(const Entry &entry, std::string &out) {
  out += "======== ";
  out += escape_for_terminal(entry.path);
  out += '\n';
  if (reader_.sidecar_used()) {
    out += "Sidecar: ";
    out += escape_for_terminal(entry.sidecar_path());
    out += '\n';
  }
  const FieldViews *views = reader_.views();
  // "No IPTC information found" would deny the fields found elsewhere, or
  // the properties of the standard that the nineteen fields do not hold.
  const bool nothing_else = reader_.elsewhere_count() == 0 && reader_.iptc().empty();
  // list() prints the "no IPTC information" line when it finds nothing, so it must be skipped for
  // an empty record with something to show below. With no fields but one record elsewhere,
  // nothing_else is false and only the "IIM in" part is printed.
  if (views ? views->HasFields() || nothing_else : reader_.fields().HasFields() || nothing_else) {
    if (views)
      list(*views, "", out);
    else
      list(reader_.fields(), "", out);
  }
  for (std::size_t i = 0; i < reader_.elsewhere_count(); ++i) {
    out += "IIM in ";
    out += reader_.elsewhere_location(i);
    out += ":\n";
    if (views)
      list(reader_.elsewhere_views(i), "  ", out);
    else
      list(reader_.elsewhere_fields(i), "  ", out);
  }
  // The whole standard, under its labels.
  const IptcValues &iptc = reader_.iptc();
  if (!iptc.empty()) {
    out += "IPTC Photo Metadata:\n";
    const std::string indent = "  ";
    // The order is that of the values, not of the table; a key that the table does not have prints
    // nothing.
    for (auto it = iptc.begin(); it != iptc.end(); ++it)
      for (const iptc::Property &p : iptc::properties)
        if (p.id == it.key()) list_iptc(p, p.label, it.value(), indent, printing_.lang, out);
  }
}

// Returns whether there were findings, which read_file() stores in the result. findings_ is a
// member kept between files, so it is emptied first.
bool FileReader::write_check(const Entry &entry, std::string &out) {
  findings_.clear();
  check_reading(reader_, findings_);
  if (printing_.format == Format::json) {
    begin_line(entry.path);
    json_.Key("container");
    const std::string_view container = reader_.container();
    json_.String(container.data(), static_cast<rapidjson::SizeType>(container.size()));
    json_.Key("findings");
    json_.StartArray();
    for (const CheckFinding &f : findings_) {
      json_.StartObject();
      json_.Key("kind");
      json_.String(check_kind_name(f.kind));
      if (!f.property.empty()) {
        json_.Key("property");
        json_.StringValue(f.property);
      }
      json_.Key("message");
      json_.StringValue(f.message);
      if (!f.values.empty()) {
        json_.Key("values");
        json_.StartObject();
        for (const auto &[source, value] : f.values) {
          json_.Key(source.data(), static_cast<rapidjson::SizeType>(source.size()));
          // JSON text has to be valid Unicode, while a value may hold whatever bytes its source
          // had; the bytes that are not UTF-8 are replaced.
          json_.StringValue(is_utf8(value) ? value : lossy_utf8(value));
        }
        json_.EndObject();
      }
      json_.EndObject();
    }
    json_.EndArray();
    put_warnings();
    end_line(out);
    return !findings_.empty();
  }
  out += escape_for_terminal(entry.path);
  if (findings_.empty()) {
    out += ": clean\n";
    return false;
  }
  // The count follows the path on one line, such as "a.jpg: 2 findings", with each finding
  // indented by two spaces and its values by four.
  out += ": ";
  out += std::to_string(findings_.size());
  out += findings_.size() == 1 ? " finding\n" : " findings\n";
  for (const CheckFinding &f : findings_) {
    out += "  ";
    out += check_kind_name(f.kind);
    if (!f.property.empty()) {
      out += ' ';
      out += escape_for_terminal(f.property);
    }
    out += ": ";
    out += escape_for_terminal(f.message);
    out += '\n';
    for (const auto &[source, value] : f.values) {
      out += "    ";
      out += source;
      out += ": ";
      out += escape_for_terminal(value);
      out += '\n';
    }
  }
  return true;
}

}  // namespace picmeta::batch
