/*
 * Answers reads by offset with views, either straight into the caller's memory or into one buffer
 * that the next file fetch overwrites.
 */
#include "source.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace pixmark::detail {

bytes MemorySource::fetch(std::uint64_t offset, std::size_t len) {
  if (offset >= size_) return {};
  return {data_ + offset, std::min<std::uint64_t>(len, size_ - offset)};
}

bytes FileSource::fetch(std::uint64_t offset, std::size_t len) {
  // Keeps size_ - offset below from wrapping.
  if (offset >= size_) return {};
  len = std::min<std::uint64_t>({len, max_fetch, size_ - offset});
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, buffer_.get() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes from earlier rounds are dropped, so a failed read never looks like a short one.
      error_ = errno;
      return {};
    }
    if (n == 0) break;  // the file shrank since it was opened
    got += static_cast<std::size_t>(n);
  }
  return {buffer_.get(), got};
}

}  // namespace pixmark::detail
