// C++ access to the extractor without a sidecar file.  pixmark::Extractor:
// the IPTC bytes of a JPEG land in a buffer that the object owns and reuses
// from call to call, so a batch over any number of files allocates once.
// pixmark::Finder: the same for the metadata of any container, through a
// pixmark_found context.
#ifndef PIXMARK_PIXMARK_HPP
#define PIXMARK_PIXMARK_HPP

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string_view>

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

class Finder {
 public:
  using bytes = std::span<const unsigned char>;

  // Looks for `what` (PIXMARK_WANT_IIM, PIXMARK_WANT_XMP, PIXMARK_WANT_EXIF
  // or several).  Throws std::bad_alloc when the context cannot be made.
  explicit Finder(unsigned what = PIXMARK_WANT_IIM | PIXMARK_WANT_XMP)
      : found_(pixmark_found_new()) {
    if (!found_) throw std::bad_alloc();
    pixmark_found_want(found_.get(), what);
  }

  // Reads the file at `path`; afterwards the accessors give what it held.
  pixmark_status file(const char *path) {
    os_error_ = 0;
    return status(pixmark_find_file(found_.get(), path, &os_error_));
  }
  // Reads the file `name` in the folder open as `dirfd` (AT_FDCWD: the
  // current folder); `flags` as for pixmark_extract_at().
  pixmark_status at(int dirfd, const char *name, int flags = PIXMARK_AT_CHECKED) {
    os_error_ = 0;
    return status(pixmark_find_at(found_.get(), dirfd, name, flags, &os_error_));
  }
  // Reads the file `name` in `dirfd` whose first bytes `head` were read
  // ahead, `file_size` its size then or PIXMARK_SIZE_UNKNOWN (see
  // pixmark_find_head()).
  pixmark_status head(bytes head, std::uint64_t file_size, int dirfd, const char *name,
                      int flags = PIXMARK_AT_CHECKED) {
    os_error_ = 0;
    return status(pixmark_find_head(found_.get(), head.data(), head.size(), file_size, dirfd, name,
                                    flags, &os_error_));
  }
  // The size of the next file's first read (pixmark_found_first_read()).
  std::size_t first_read() const { return pixmark_found_first_read(found_.get()); }
  // Reads the open file `fd`, which stays the caller's.
  pixmark_status descriptor(int fd) {
    os_error_ = 0;
    return status(pixmark_find_fd(found_.get(), fd, &os_error_));
  }
  // Reads a file held in memory.
  pixmark_status memory(bytes data) {
    os_error_ = 0;
    return status(pixmark_find_memory(found_.get(), data.data(), data.size()));
  }

  // "jpeg", "tiff", ... or "other".
  std::string_view container() const { return pixmark_found_container(found_.get()); }
  // The bounds of the work that the last read reached (PIXMARK_LIMIT_* bits).
  unsigned limits() const { return pixmark_found_limits(found_.get()); }
  // The IIM at the standard place; empty when there is none.
  bytes iim() const { return part(pixmark_found_iim); }
  // The IIM at other places: count, and each place's location and bytes.
  std::size_t elsewhere_count() const { return pixmark_found_elsewhere_count(found_.get()); }
  std::string_view elsewhere_location(std::size_t i) const {
    const char *location = nullptr;
    pixmark_found_elsewhere(found_.get(), i, &location, nullptr, nullptr);
    return location ? location : "";
  }
  bytes elsewhere(std::size_t i) const {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    pixmark_found_elsewhere(found_.get(), i, nullptr, &data, &size);
    return {data, size};
  }
  // Whether the file has an IIM block, and its bytes.
  bool has_iim_block() const {
    return pixmark_found_iim_block(found_.get(), nullptr, nullptr) != 0;
  }
  bytes iim_block() const { return part(pixmark_found_iim_block); }
  bool has_stored_digest() const {
    return pixmark_found_stored_digest(found_.get(), nullptr, nullptr) != 0;
  }
  bytes stored_digest() const { return part(pixmark_found_stored_digest); }
  bool has_xmp() const { return pixmark_found_xmp(found_.get(), nullptr, nullptr) != 0; }
  bytes xmp() const { return part(pixmark_found_xmp); }
  std::size_t extended_xmp_count() const { return pixmark_found_extended_xmp_count(found_.get()); }
  std::string_view extended_xmp_guid(std::size_t i) const {
    const char *guid = nullptr;
    pixmark_found_extended_xmp(found_.get(), i, &guid, nullptr, nullptr);
    return guid ? guid : "";
  }
  bytes extended_xmp(std::size_t i) const {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    pixmark_found_extended_xmp(found_.get(), i, nullptr, &data, &size);
    return {data, size};
  }
  // With PIXMARK_WANT_EXIF: whether the file's EXIF has the tag `tag` (a
  // PIXMARK_EXIF_* tag), and its value's bytes as stored.
  bool has_exif_tag(unsigned tag) const {
    return pixmark_found_exif_tag(found_.get(), tag, nullptr, nullptr) != 0;
  }
  bytes exif_tag(unsigned tag) const {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    pixmark_found_exif_tag(found_.get(), tag, &data, &size);
    return {data, size};
  }

  // errno of the system call that failed in the last file(), at() or
  // descriptor() call, or 0.
  int os_error() const { return os_error_; }
  const pixmark_found *get() const { return found_.get(); }

 private:
  struct Free {
    void operator()(pixmark_found *f) const { pixmark_found_free(f); }
  };

  static pixmark_status status(int32_t s) { return static_cast<pixmark_status>(s); }
  bytes part(int (*accessor)(const pixmark_found *, const unsigned char **, size_t *)) const {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    accessor(found_.get(), &data, &size);
    return {data, size};
  }

  std::unique_ptr<pixmark_found, Free> found_;
  int os_error_ = 0;
};

}  // namespace pixmark

#endif  // PIXMARK_PIXMARK_HPP
