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
  if (offset >= size_) return {};
  len = std::min<std::uint64_t>({len, max_fetch, size_ - offset});
  if (offset >= held_offset_ && offset - held_offset_ <= held_ &&
      len <= held_ - (offset - held_offset_))
    return {buffer_.get() + (offset - held_offset_), len};
  const std::size_t want = std::min<std::uint64_t>(std::max(len, read_ahead), size_ - offset);
  held_offset_ = offset;
  held_ = 0;
  while (held_ < want) {
    ssize_t n = ::pread(fd_, buffer_.get() + held_, want - held_, static_cast<off_t>(offset + held_));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the bytes asked for must be readable: a bad block further on
      // that the read-ahead ran into is no error of this fetch.
      if (held_ >= len) break;
      error_ = errno;
      held_ = 0;
      return {};
    }
    if (n == 0) break;  // the file shrank since it was opened
    held_ += static_cast<std::size_t>(n);
  }
  return {buffer_.get(), std::min(len, held_)};
}

}  // namespace pixmark::detail
