// Byte sources for the marker walk: a JPEG in memory or an open file.
// Both hand out views of at most max_fetch bytes at a given offset, so the
// walk never holds more than one segment and never reads what it skips.
#ifndef PIXMARK_SOURCE_HPP
#define PIXMARK_SOURCE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pixmark::detail {

using bytes = std::span<const unsigned char>;

// Largest view the walk asks for: a segment payload is at most 65533 bytes.
inline constexpr std::size_t max_fetch = 65536;

class Source {
 public:
  virtual ~Source() = default;
  // Total size of the data, known before any byte is read.
  virtual std::uint64_t size() const = 0;
  // Up to `len` (<= max_fetch) bytes at `offset`; fewer at the end of the
  // data, and an empty view with error() set when a read fails.
  virtual bytes fetch(std::uint64_t offset, std::size_t len) = 0;
  // errno of a failed read, 0 if none failed.
  int error() const { return error_; }

 protected:
  int error_ = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(const unsigned char *data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bytes fetch(std::uint64_t offset, std::size_t len) override;

 private:
  const unsigned char *data_;
  std::size_t size_;
};

// Reads with pread() at explicit offsets into one buffer of max_fetch bytes.
class FileSource final : public Source {
 public:
  // `fd` must be an open regular file of `size` bytes; it stays the caller's.
  FileSource(int fd, std::uint64_t size, std::unique_ptr<unsigned char[]> buffer)
      : fd_(fd), size_(size), buffer_(std::move(buffer)) {}
  std::uint64_t size() const override { return size_; }
  bytes fetch(std::uint64_t offset, std::size_t len) override;

 private:
  int fd_;
  std::uint64_t size_;
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace pixmark::detail

#endif
