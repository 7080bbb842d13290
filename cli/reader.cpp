/*
 * Reads one entry after another and appends its fields, or the reason why it has none, to a Result
 * as text or JSON Lines. read() guards read_file(), which lets find() fill the records and then
 * hands them to write_json() or write_text(). The records, the list of places and the JSON buffer
 * are members reused from file to file, so a reader handles one entry at a time and find() must
 * clear what the last one left.
 */
#include "reader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <QStringList>

#include "picmeta/listing.hpp"
#include "picmeta/text.hpp"

namespace picmeta::cli {
namespace {

std::string system_message(int errnum) { return std::generic_category().message(errnum); }

}  // namespace

FileReader::FileReader(Printing printing)
    : printing_(printing), locale_(QLocale::system()), finder_(PIXMARK_WANT_IIM) {}

// Grows the pool up to index i and never shrinks it, so later files reuse the records. A record
// may still hold the fields of an earlier file; the caller clears it.
TPicMetaData &FileReader::elsewhere_record(std::size_t i) {
  while (elsewhere_records_.size() <= i)
    elsewhere_records_.push_back(std::make_unique<TPicMetaData>());
  return *elsewhere_records_[i];
}

// Returns an empty string on success, otherwise the reason in words.
std::string FileReader::find(const Entry &entry) {
  record_.ClearFields();
  elsewhere_.clear();
  // c_str() would end at the NUL, and a file with the shorter name would be opened in its place.
  if (entry.path.find('\0', entry.name_at) != std::string::npos)
    return "invalid path: it holds a NUL byte";
  // The name from name_at on is looked up relative to the open folder, or to the working directory
  // when the entry has none.
  const pixmark_status status =
      finder_.at(entry.folder ? entry.folder->fd() : AT_FDCWD, entry.path.c_str() + entry.name_at,
                 entry.regular ? PIXMARK_AT_REGULAR : PIXMARK_AT_CHECKED);
  if (status == PIXMARK_OK) {
    // Only records nested in each other's data get this far; printing a
    // part of them would pass for the file's content.
    const std::string too_large = "IPTC data too large: its keywords and categories exceed " +
                                  std::to_string(scan_list_limit >> 20) + " MiB";
    const auto iim = finder_.iim();
    if (!Scan(iim.data(), iim.size(), record_)) return too_large;
    for (std::size_t i = 0; i < finder_.elsewhere_count(); ++i) {
      // The slot is chosen by the places kept so far, not by i, so that elsewhere_[k] always names
      // the place of record k. If the second of three places is empty, its record 1 is cleared and
      // filled again by the third.
      TPicMetaData &record = elsewhere_record(elsewhere_.size());
      record.ClearFields();
      const auto bytes = finder_.elsewhere(i);
      if (!Scan(bytes.data(), bytes.size(), record)) return too_large;
      // A place whose bytes hold none of the fields is not shown.
      if (has_fields(record)) elsewhere_.push_back(finder_.elsewhere_location(i));
    }
    return {};
  }
  std::string reason = pixmark_strerror(status);
  const int errnum = finder_.os_error();
  // The extractor refuses what is not a regular file (a FIFO, a device)
  // with ENODEV, so as not to block on it; say what that means here.
  if (status == PIXMARK_CANNOT_OPEN && errnum == ENODEV) return reason + ": not a regular file";
  // os_error() may be 0 when no system call failed; the library's own words then stand alone.
  if (errnum != 0) reason += ": " + system_message(errnum);
  return reason;
}

// Opens an object that end_line() must close. The writer is reset because it takes one root value
// per document.
void FileReader::begin_line(const std::string &path) {
  json_buffer_.Clear();
  json_.Reset(json_buffer_);
  json_.StartObject();
  write_path(path, json_);
}

void FileReader::end_line(std::string &out) {
  json_.EndObject();
  out.append(json_buffer_.GetString(), json_buffer_.GetSize());
  out += '\n';
}

void FileReader::fail(const std::string &path, const std::string &reason, Result &result) {
  result.failed = true;
  result.err += "picmeta: " + escape_for_terminal(path) + ": " + reason + "\n";
  // In JSON a failed file gets a line on standard output too, so that each entry has its object
  // there.
  if (printing_.format == Format::json) {
    begin_line(path);
    json_.Key("error");
    json_.String(reason.data(), static_cast<rapidjson::SizeType>(reason.size()));
    end_line(result.out);
  }
}

void FileReader::read(const Entry &entry, Result &result) {
  // result may already hold the output of earlier entries, so the sizes mark where this one begins
  // and only its part is cut off.
  const std::size_t out_size = result.out.size(), err_size = result.err.size();
  try {
    read_file(entry, result);
  } catch (const std::bad_alloc &) {
    // Whatever this file had put out so far goes; its memory is given back.
    result.out.resize(out_size);
    result.err.resize(err_size);
    record_.ClearFields();
    try {
      fail(entry.path, "out of memory", result);
    } catch (const std::bad_alloc &) {
      result.failed = true;  // not even the message fits; the status still says it
    }
  }
}

void FileReader::read_file(const Entry &entry, Result &result) {
  if (!entry.error.empty()) {
    // find(), which would clear the previous file's fields, is not reached on this path or the
    // next.
    record_.ClearFields();
    fail(entry.path, entry.error, result);
    return;
  }
  if (entry.folder_error != 0) {
    record_.ClearFields();
    fail(entry.path, "cannot read folder: " + system_message(entry.folder_error), result);
    return;
  }
  const std::string reason = find(entry);
  if (!reason.empty()) {
    fail(entry.path, reason, result);
    return;
  }
  if (printing_.format == Format::json)
    write_json(entry, result.out);
  else
    write_text(entry, result.out);
}

void FileReader::write_json(const Entry &entry, std::string &out) {
  begin_line(entry.path);
  json_.Key("container");
  json_.String(finder_.container().data(),
               static_cast<rapidjson::SizeType>(finder_.container().size()));
  json_.Key("fields");
  write_fields(record_, json_);
  if (!elsewhere_.empty()) {
    json_.Key("fields_elsewhere");
    json_.StartObject();
    // Counts elsewhere_, not the pool of records, which can be longer after an earlier file with
    // more places.
    for (std::size_t i = 0; i < elsewhere_.size(); ++i) {
      json_.Key(elsewhere_[i].data(), static_cast<rapidjson::SizeType>(elsewhere_[i].size()));
      write_fields(*elsewhere_records_[i], json_);
    }
    json_.EndObject();
  }
  end_line(out);
}

void FileReader::list(const TPicMetaData &record, const char *indent, std::string &out) {
  QStringList lines;
  ListFields(record, lines, locale_);
  for (const QString &line : lines) {
    const QByteArray utf8 = line.toUtf8();
    // An empty line gets no indent and so no trailing blanks. Each line is escaped by itself, so
    // the line break added after it stays a real one.
    if (!utf8.isEmpty()) out += indent;
    out += escape_for_terminal(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    out += '\n';
  }
}

void FileReader::write_text(const Entry &entry, std::string &out) {
  out += escape_for_terminal(entry.path);
  out += '\n';
  // "No IPTC information found" would deny the fields found elsewhere.
  if (has_fields(record_) || elsewhere_.empty()) list(record_, "", out);
  for (std::size_t i = 0; i < elsewhere_.size(); ++i) {
    out += "IIM in ";
    out += elsewhere_[i];
    out += ":\n";
    list(*elsewhere_records_[i], "  ", out);
  }
}

}  // namespace picmeta::cli
