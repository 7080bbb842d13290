// Any input that the writer is given, with an edit chosen by its last
// byte: either the file reads back as the edit, in the same container (a
// JPEG with its bytes from the start of scan unchanged), or the write is refused and the file is
// byte for byte as it was; never a crash, never a file left beside it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/text.hpp"
#include "picmeta/writer.hpp"
#include "pixmark/pixmark.h"

namespace {

// The folder the file is written in, removed with it when the run ends.
std::string folder() {
  static std::string made = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  made += "/picmeta-fuzz-write-XXXXXX";
  if (!::mkdtemp(made.data())) std::abort();
  std::atexit([] {
    ::unlink((made + "/photo.jpg").c_str());
    ::rmdir(made.c_str());
  });
  return made;
}

std::vector<unsigned char> read_all(const std::string &path) {
  std::vector<unsigned char> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  unsigned char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.insert(out.end(), buffer, buffer + n);
  ::close(fd);
  return out;
}

void put(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
}

std::size_t entries(const std::string &dir) {
  std::size_t n = 0;
  DIR *d = ::opendir(dir.c_str());
  FUZZ_CHECK(d);
  while (const dirent *e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  ::closedir(d);
  return n;
}

std::uint64_t scan_of(const std::vector<unsigned char> &file) {
  static std::vector<pixmark_segment> segments(65536);
  std::size_t count = 0;
  std::uint64_t scan = 0;
  FUZZ_CHECK(pixmark_jpeg_layout(file.data(), file.size(), segments.data(), segments.size(), &count,
                                 &scan) == PIXMARK_OK);
  return scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string dir = folder();
  static const std::string path = dir + "/photo.jpg";
  static picmeta::MetadataWriter writer;
  static picmeta::MetadataReader reader;
  if (size == 0) return 0;
  // The last byte chooses, so that a JPEG's header stays as it is.
  const std::uint8_t choice = data[size - 1];
  --size;

  picmeta::Edit edit;
  picmeta::TPicMetaData expected;
  if (choice & 1) edit.set_text(picmeta::Field::Caption, std::string(choice & 2 ? 3000 : 20, 'c'));
  if (choice & 4) edit.add(picmeta::Field::Keywords, "fuzz");
  if (choice & 8) edit.remove(picmeta::Field::City);
  if (choice & 16) edit.set_priority(choice >> 5);
  if (choice & 32) edit.set_text(picmeta::Field::Headline, "\xC3\xA9t\xC3\xA9 & <x>");
  // The standard's properties by path: languages, a structure appended to
  // a list, a list with IIM datasets of its own, a date with its zone; an
  // item that may not be there (refused, then the file stays as it was).
  const bool standard = choice & 64;
  if (standard) {
    edit.set_iptc("altTextAccessibility", "A lake");
    edit.set_iptc("altTextAccessibility[de]", "Ein See");
    edit.set_iptc("locationsShown[+].city", "Paris");
    edit.set_iptc("creatorNames", "Ana");
    edit.add_iptc("creatorNames", "Bob");
    edit.set_iptc("dateCreated", "2024-05-01T09:30:00+01:00");
    edit.remove_iptc("digitalSourceType");
    if (choice & 128) edit.remove_iptc("personsShown[1]");
  }
  if (edit.empty()) edit.set_text(picmeta::Field::ObjectName, "name");

  put(path, data, size);
  const std::vector<unsigned char> before(data, data + size);
  const picmeta::WriteError error = writer.write(path, edit);
  const std::vector<unsigned char> after = read_all(path);
  FUZZ_CHECK(entries(dir) == 1);
  if (error || !writer.changed()) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  // Read back as the edit: the reading before, changed by it.
  FUZZ_CHECK(!reader.read_memory(before));
  expected.Assign(reader.fields());
  FUZZ_CHECK(!reader.read_memory(after));
  edit.apply(expected);
  if (standard) {
    const picmeta::IptcValues &iptc = reader.iptc();
    FUZZ_CHECK(iptc.has("altTextAccessibility") &&
               iptc.get("altTextAccessibility").language("de") == "Ein See");
    FUZZ_CHECK(iptc.has("locationsShown"));
    const picmeta::IptcValue shown = iptc.get("locationsShown");
    FUZZ_CHECK(shown.item(shown.size() - 1).get("city").text() == "Paris");
    FUZZ_CHECK(iptc.has("dateCreated") &&
               iptc.get("dateCreated").text() == "2024-05-01T09:30:00+01:00");
    FUZZ_CHECK(!iptc.has("digitalSourceType"));
  }
  const picmeta::TPicMetaData &got = reader.fields();
  for (const picmeta::FieldInfo &f : picmeta::field_table) {
    if (!edit.touches(f.field)) continue;
    if (f.kind == picmeta::FieldKind::text)
      FUZZ_CHECK(picmeta::to_utf8(got.text(f.field)) == picmeta::to_utf8(expected.text(f.field)));
    else if (f.kind == picmeta::FieldKind::number)
      FUZZ_CHECK(got.Priority() == expected.Priority());
  }
  // The same container; a JPEG's image data byte for byte (the other
  // containers' kept parts are checked by the writer itself, piece by
  // piece, before it replaces the file).
  const std::string container(reader.container());
  FUZZ_CHECK(!reader.read_memory(before));
  FUZZ_CHECK(reader.container() == container);
  if (container != "jpeg") return 0;
  const std::uint64_t old_scan = scan_of(before), new_scan = scan_of(after);
  FUZZ_CHECK(after.size() - new_scan == before.size() - old_scan);
  FUZZ_CHECK(std::equal(before.begin() + static_cast<std::ptrdiff_t>(old_scan), before.end(),
                        after.begin() + static_cast<std::ptrdiff_t>(new_scan)));
  return 0;
}
