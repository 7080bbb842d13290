// C++ access to the extractor without a sidecar file: the IPTC bytes of a
// JPEG land in a buffer that the object owns and reuses from call to call,
// so a batch over any number of files allocates once.
#ifndef PIXMARK_PIXMARK_HPP
#define PIXMARK_PIXMARK_HPP

#include <cstddef>
#include <memory>
#include <span>

#include "pixmark/pixmark.h"

namespace pixmark {

class Extractor {
 public:
  explicit Extractor(std::size_t limit = PIXMARK_IPTC_LIMIT)
      : buffer_(new unsigned char[limit > 0 ? limit : 1]), capacity_(limit) {}

  // Reads the JPEG file at `path`; afterwards iptc() holds what was found.
  pixmark_status file(const char *path) {
    os_error_ = 0;
    return finish(pixmark_extract_file(path, buffer_.get(), capacity_, &length_, &os_error_));
  }

  // Reads the file `name` in the folder open as `dirfd` (AT_FDCWD: the
  // current folder); `flags` as for pixmark_extract_at().
  pixmark_status at(int dirfd, const char *name, int flags = PIXMARK_AT_CHECKED) {
    os_error_ = 0;
    return finish(
        pixmark_extract_at(dirfd, name, flags, buffer_.get(), capacity_, &length_, &os_error_));
  }

  // Reads the open file `fd`, which stays the caller's.
  pixmark_status descriptor(int fd) {
    os_error_ = 0;
    return finish(pixmark_extract_fd(fd, buffer_.get(), capacity_, &length_, &os_error_));
  }

  // Reads a JPEG held in memory.
  pixmark_status memory(std::span<const unsigned char> jpeg) {
    os_error_ = 0;
    return finish(
        pixmark_extract_memory(jpeg.data(), jpeg.size(), buffer_.get(), capacity_, &length_));
  }

  // The IPTC bytes of the last call; empty unless it returned PIXMARK_OK.
  std::span<const unsigned char> iptc() const { return {buffer_.get(), length_}; }
  // errno of the system call that failed in the last file(), at() or
  // descriptor() call, or 0.
  int os_error() const { return os_error_; }

 private:
  pixmark_status finish(int32_t status) {
    if (status != PIXMARK_OK) length_ = 0;
    return static_cast<pixmark_status>(status);
  }

  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  int os_error_ = 0;
};

}  // namespace pixmark

#endif  // PIXMARK_PIXMARK_HPP
