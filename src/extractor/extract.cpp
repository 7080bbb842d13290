// The C interface of the IPTC extraction from JPEG files: argument checks,
// opening the JPEG, the sidecar file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect.hpp"
#include "entry.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"

namespace {

using namespace pixmark::detail;

constexpr std::array<const char *, PIXMARK_NUM_STATUS> messages = {
    "success",
    "bad argument",
    "cannot open file",
    "cannot read file",
    "not a JPEG file",
    "no IPTC data in file",
    "sidecar file already exists",
    "cannot write sidecar file",
    "out of memory",
    "data ends early",
    "structure cannot be rewritten",
    "container is not rewritten",
};
// One message per status code, so the table cannot drift from the enum.
static_assert(std::ranges::none_of(messages, [](const char *m) { return m == nullptr; }));

std::unique_ptr<unsigned char[]> allocate(std::size_t size) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]);
}

// The buffer that files are read into, one per thread, made at its first
// use and kept until the thread ends: a batch reads any number of files
// without allocating per file.
unsigned char *read_buffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) buffer = allocate(max_view);
  return buffer.get();
}

// Reads the open regular file `fd` of `size` bytes.
std::int32_t extract_file(int fd, std::uint64_t size, unsigned char *out, std::size_t capacity,
                          std::size_t *length, int *os_error) {
  unsigned char *buffer = read_buffer();
  if (!buffer) return PIXMARK_NO_MEMORY;
  Reader in(fd, size, buffer);
  const std::int32_t status = collect_iptc(in, out, capacity, length);
  if (status == PIXMARK_READ_FAILED && os_error) *os_error = in.error();
  return status;
}

std::int32_t extract_descriptor(int fd, unsigned char *out, std::size_t capacity,
                                std::size_t *length, int *os_error) {
  return read_descriptor(fd, os_error, [&](int file, std::uint64_t size) {
    return extract_file(file, size, out, capacity, length, os_error);
  });
}

std::int32_t extract_at(int dirfd, const char *name, int flags, unsigned char *out,
                        std::size_t capacity, std::size_t *length, int *os_error) {
  return read_at(dirfd, name, flags, os_error, [&](int file, std::uint64_t size) {
    return extract_file(file, size, out, capacity, length, os_error);
  });
}

bool write_all(int fd, const unsigned char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the sidecar file exclusively: whatever exists at its name, a
// user's own file or a symbolic link, is never followed, read or replaced.
// `*os_error` receives the errno of the call that failed.
std::int32_t write_sidecar(const std::string &name, const unsigned char *data, std::size_t size,
                           int *os_error) {
  Descriptor fd(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    *os_error = errno;
    return errno == EEXIST ? PIXMARK_SIDECAR_EXISTS : PIXMARK_WRITE_FAILED;
  }
  if (!write_all(fd.get(), data, size) || fd.close() != 0) {
    *os_error = errno;
    // This call created the file, so removing the partial one loses nothing.
    ::unlink(name.c_str());
    return PIXMARK_WRITE_FAILED;
  }
  return PIXMARK_OK;
}

std::string sidecar_name(const char *name) {
  std::string out(pixmark_sidecar_name(name, nullptr, 0), '\0');
  pixmark_sidecar_name(name, out.data(), out.size() + 1);
  return out;
}

}  // namespace

extern "C" {

const char *pixmark_strerror(int32_t status) {
  if (status < 0 || status >= PIXMARK_NUM_STATUS) return "unknown status";
  return messages[static_cast<std::size_t>(status)];
}

// The image's folder, then its file name up to the name's first '.', then
// ".tag": the sidecar sits beside the image.  A '.' in a folder name does
// not count (photos.2000/pic.jpg gives photos.2000/pic.tag); a file name
// without '.' has no characters before one, which gives the folder's ".tag".
size_t pixmark_sidecar_name(const char *name, char *out, size_t capacity) {
  static constexpr char suffix[] = ".tag";
  const char *slash = name ? std::strrchr(name, '/') : nullptr;
  const char *file = slash ? slash + 1 : name;
  const char *dot = file ? std::strchr(file, '.') : nullptr;
  const std::size_t stem = dot    ? static_cast<std::size_t>(dot - name)
                           : file ? static_cast<std::size_t>(file - name)
                                  : 0;
  const std::size_t length = stem + sizeof suffix - 1;
  if (out && capacity > 0) {
    const std::size_t n = std::min(length, capacity - 1);
    if (stem > 0) std::memcpy(out, name, std::min(stem, n));
    if (n > stem) std::memcpy(out + stem, suffix, n - stem);
    out[n] = '\0';
  }
  return length;
}

int32_t pixmark_extract_file(const char *path, unsigned char *out, size_t capacity, size_t *length,
                             int *os_error) {
  return pixmark_extract_at(AT_FDCWD, path, PIXMARK_AT_CHECKED, out, capacity, length, os_error);
}

int32_t pixmark_extract_at(int dirfd, const char *name, int flags, unsigned char *out,
                           size_t capacity, size_t *length, int *os_error) {
  if (os_error) *os_error = 0;
  if (!name || !length || (!out && capacity > 0) || (flags & ~PIXMARK_AT_REGULAR) != 0)
    return PIXMARK_BAD_ARGUMENT;
  *length = 0;
  return guarded([&] { return extract_at(dirfd, name, flags, out, capacity, length, os_error); });
}

int32_t pixmark_extract_fd(int fd, unsigned char *out, size_t capacity, size_t *length,
                           int *os_error) {
  if (os_error) *os_error = 0;
  if (!length || (!out && capacity > 0)) return PIXMARK_BAD_ARGUMENT;
  *length = 0;
  return guarded([&] { return extract_descriptor(fd, out, capacity, length, os_error); });
}

int32_t pixmark_extract_memory(const unsigned char *jpeg, size_t size, unsigned char *out,
                               size_t capacity, size_t *length) {
  if ((!jpeg && size > 0) || !length || (!out && capacity > 0)) return PIXMARK_BAD_ARGUMENT;
  *length = 0;
  return guarded([&] {
    Reader in(jpeg, size);
    return collect_iptc(in, out, capacity, length);
  });
}

int32_t pixmark_extract_sidecar(const char *name, int *os_error) {
  int ignored = 0;
  if (!os_error) os_error = &ignored;
  *os_error = 0;
  if (!name) return PIXMARK_BAD_ARGUMENT;
  return guarded([&] {
    auto iptc = allocate(PIXMARK_IPTC_LIMIT);
    if (!iptc) return static_cast<std::int32_t>(PIXMARK_NO_MEMORY);
    std::size_t length = 0;
    const std::int32_t status = extract_at(AT_FDCWD, name, PIXMARK_AT_CHECKED, iptc.get(),
                                           PIXMARK_IPTC_LIMIT, &length, os_error);
    if (status != PIXMARK_OK) return status;
    return write_sidecar(sidecar_name(name), iptc.get(), length, os_error);
  });
}

int32_t extractmarks(const char *name, int32_t size) {
  if (!name || size <= 0 ||
      ::strnlen(name, static_cast<std::size_t>(size)) + 1 != static_cast<std::size_t>(size))
    return PIXMARK_BAD_ARGUMENT;
  return pixmark_extract_sidecar(name, nullptr);
}

}  // extern "C"
