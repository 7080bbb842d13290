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

FileReader::FileReader(Format format) : format_(format), locale_(QLocale::system()) {}

std::string FileReader::extract(const Entry &entry) {
  record_.ClearFields();
  if (entry.path.find('\0', entry.name_at) != std::string::npos)
    return "invalid path: it holds a NUL byte";
  const pixmark_status status = extractor_.at(
      entry.folder ? entry.folder->fd() : AT_FDCWD, entry.path.c_str() + entry.name_at,
      entry.regular ? PIXMARK_AT_REGULAR : PIXMARK_AT_CHECKED);
  switch (status) {
    case PIXMARK_OK: {
      const auto iptc = extractor_.iptc();
      // Only records nested in each other's data get this far; printing a
      // part of them would pass for the file's content.
      if (!Scan(iptc.data(), iptc.size(), record_))
        return "IPTC data too large: its keywords and categories exceed " +
               std::to_string(scan_list_limit >> 20) + " MiB";
      return {};
    }
    case PIXMARK_NOT_JPEG:
    case PIXMARK_NO_IPTC: return {};  // read, and nothing found: what ReadIPTC gives too
    default: break;
  }
  std::string reason = pixmark_strerror(status);
  const int errnum = extractor_.os_error();
  // The extractor refuses what is not a regular file (a FIFO, a device)
  // with ENODEV, so as not to block on it; say what that means here.
  if (status == PIXMARK_CANNOT_OPEN && errnum == ENODEV) return reason + ": not a regular file";
  if (errnum != 0) reason += ": " + system_message(errnum);
  return reason;
}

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
  if (format_ == Format::json) {
    begin_line(path);
    json_.Key("error");
    json_.String(reason.data(), static_cast<rapidjson::SizeType>(reason.size()));
    end_line(result.out);
  }
}

void FileReader::read(const Entry &entry, Result &result) {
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
    record_.ClearFields();
    fail(entry.path, entry.error, result);
    return;
  }
  if (entry.folder_error != 0) {
    record_.ClearFields();
    fail(entry.path, "cannot read folder: " + system_message(entry.folder_error), result);
    return;
  }
  const std::string reason = extract(entry);
  if (!reason.empty()) {
    fail(entry.path, reason, result);
    return;
  }
  if (format_ == Format::json) {
    begin_line(entry.path);
    json_.Key("fields");
    write_fields(record_, json_);
    end_line(result.out);
    return;
  }
  result.out += escape_for_terminal(entry.path);
  result.out += '\n';
  QStringList lines;
  ListFields(record_, lines, locale_);
  for (const QString &line : lines) {
    const QByteArray utf8 = line.toUtf8();
    result.out += escape_for_terminal(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    result.out += '\n';
  }
}

}  // namespace picmeta::cli
