// What the C entries share: opening the files they read (only regular
// files, never blocking, checked with fstat() once open), and keeping C++
// exceptions from crossing the C boundary.  Used by the IPTC extraction
// (extract.cpp) and the finding of metadata in any container (find.cpp).
#ifndef PIXMARK_ENTRY_HPP
#define PIXMARK_ENTRY_HPP

#include <cerrno>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pixmark/pixmark.h"

namespace pixmark::detail {

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up: it is no longer closed here.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports close()'s result, as a write must be checked.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

inline std::int32_t fail_with_errno(int *os_error) {
  if (os_error) *os_error = errno;
  return PIXMARK_CANNOT_OPEN;
}

inline std::int32_t refuse(int *os_error, const struct stat &st) {
  if (os_error) *os_error = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
  return PIXMARK_CANNOT_OPEN;
}

// Calls read(fd, size) for the open descriptor `fd`, which must be a
// regular file: anything else (a FIFO, a device, a folder) is refused
// before a byte is read.
template <class Read>
std::int32_t read_descriptor(int fd, int *os_error, Read &&read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with_errno(os_error);
  if (!S_ISREG(st.st_mode)) return refuse(os_error, st);
  return read(fd, static_cast<std::uint64_t>(st.st_size));
}

// Opening never blocks (O_NONBLOCK), so that a FIFO cannot hang the caller,
// and what was opened is checked with fstat() before it is read.
inline constexpr int open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Only a regular file is opened at all: a name of unknown kind is checked
// with stat() first, so that a device behind a link named x.jpg is never
// even opened (opening some devices, such as a watchdog, has effects of its
// own).  A name the caller saw to be a regular file is opened at once but
// without following a link, as anyone who can write to its folder could
// have put a link to a device in its place since.  PIXMARK_OK with the
// descriptor of a regular file in `fd` and its size in `size`, else
// PIXMARK_CANNOT_OPEN with the errno in `*os_error`.
inline std::int32_t open_regular(int dirfd, const char *name, int flags, int *os_error, int &fd,
                                 std::uint64_t &size) {
  fd = -1;
  if (flags & PIXMARK_AT_REGULAR) {
    fd = ::openat(dirfd, name, open_flags | O_NOFOLLOW);
    // ELOOP: a symbolic link now stands there, checked below as any name.
    if (fd < 0 && errno != ELOOP) return fail_with_errno(os_error);
  }
  struct stat st {};
  if (fd < 0) {
    if (::fstatat(dirfd, name, &st, 0) != 0) return fail_with_errno(os_error);
    if (!S_ISREG(st.st_mode)) return refuse(os_error, st);
    fd = ::openat(dirfd, name, open_flags);
    if (fd < 0) return fail_with_errno(os_error);
  }
  // The name may have been replaced since it was listed or checked: the
  // descriptor is checked.
  Descriptor opened(fd);
  if (::fstat(fd, &st) != 0) return fail_with_errno(os_error);
  if (!S_ISREG(st.st_mode)) return refuse(os_error, st);
  size = static_cast<std::uint64_t>(st.st_size);
  opened.release();
  return PIXMARK_OK;
}

// Calls read(fd, size) for the regular file `name` in `dirfd`, opened by
// open_regular().
template <class Read>
std::int32_t read_at(int dirfd, const char *name, int flags, int *os_error, Read &&read) {
  int fd = -1;
  std::uint64_t size = 0;
  const std::int32_t status = open_regular(dirfd, name, flags, os_error, fd, size);
  if (status != PIXMARK_OK) return status;
  const Descriptor opened(fd);
  return read(fd, size);
}

// Runs an entry's work; running out of memory is a status like any other.
template <class F>
std::int32_t guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return PIXMARK_NO_MEMORY;
  }
}

}  // namespace pixmark::detail

#endif
