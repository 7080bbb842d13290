#include "reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace pixmark::detail {

std::size_t first_read_after(const Reader &last) {
  const std::size_t usual = ReadPlan{}.first;
  std::uint64_t to = last.read_to();
  if (last.measured() && last.size_ <= max_view) to = std::max(to, last.size_);
  if (to > max_view) return usual;
  return std::max(usual, static_cast<std::size_t>(to));
}

Reader::Reader(const unsigned char *data, std::size_t size)
    : size_(size), data_(data), filled_(size) {}

Reader::Reader(int fd, std::uint64_t size, unsigned char *buffer, ReadPlan plan)
    : fd_(fd), size_(size), buffer_(buffer), data_(buffer), plan_(plan), next_(plan.next) {}

Reader::Reader(const unsigned char *head, std::size_t head_size, std::uint64_t size,
               MoreBytes &more, unsigned char *buffer, ReadPlan plan)
    : more_(&more),
      size_(size),
      size_known_(size != unknown_size),
      buffer_(buffer),
      data_(head),
      filled_(static_cast<std::size_t>(std::min<std::uint64_t>(head_size, size))),
      plan_(plan),
      next_(plan.next),
      reads_(1),
      read_to_(filled_) {}

bool Reader::open_more(std::uint64_t &size) {
  int error = 0;
  fd_ = more_->open(error, size);
  if (fd_ < 0) error_ = error;
  return fd_ >= 0;
}

void Reader::measure() {
  size_known_ = measured_ = true;
  std::uint64_t size = 0;
  if (!open_more(size)) {
    // Nothing more can be read: the data ends with the bytes at hand.
    size_ = filled_;
    return;
  }
  // As for a size given: bytes read ahead past it do not count.
  size_ = size;
  filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(filled_, size_));
  read_to_ = filled_;
}

bytes Reader::view(std::uint64_t offset, std::size_t len) {
  // Within the head, what a known size would give; beyond it, the size.
  if (!size_known_ && !(offset <= filled_ && std::min(len, max_view) <= filled_ - offset))
    measure();
  if (offset >= size_) return {};
  len = static_cast<std::size_t>(std::min<std::uint64_t>({len, max_view, size_ - offset}));
  if (!at_hand(offset, len) && !fill(offset, len)) return {};
  // A read may have found the file shorter than asked for.
  const std::size_t at = static_cast<std::size_t>(offset - base_);
  return {data_ + at, std::min(len, filled_ - at)};
}

bytes Reader::from(std::uint64_t offset) {
  if (!size_known_ && offset >= filled_) measure();
  if (offset >= size_) return {};
  if (!(offset >= base_ && offset - base_ < filled_) && !fill(offset, 1)) return {};
  const std::size_t at = static_cast<std::size_t>(offset - base_);
  return {data_ + at, filled_ - at};
}

bool Reader::fill(std::uint64_t offset, std::size_t len) {
  if (fd_ < 0) {
    // Memory holds everything there is: nothing to read.
    if (!more_) return true;
    if (reads_ >= plan_.max_reads) {
      exhausted_ = true;
      return false;
    }
    // The size given stands: the head was read when it was taken.
    std::uint64_t size = 0;
    if (!open_more(size)) return false;
  }
  if (reads_ >= plan_.max_reads) {
    exhausted_ = true;
    return false;
  }
  std::size_t want = plan_.jump;
  std::size_t keep = 0;
  if (offset >= base_ && offset - base_ <= filled_) {
    // Continues the bytes at hand: keep those from `offset` on and read on
    // after them, so that no byte is read twice.
    keep = filled_ - static_cast<std::size_t>(offset - base_);
    if (keep > 0) std::memmove(buffer_, data_ + (offset - base_), keep);
    want = next_;
    next_ = std::min(plan_.largest, 2 * next_);
  }
  if (reads_ == 0) want = plan_.first;
  want = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::max(want, len), max_view, size_ - offset}));
  base_ = offset;
  filled_ = keep;
  data_ = buffer_;
  while (filled_ < want) {
    ++reads_;
    const ssize_t n =
        ::pread(fd_, buffer_ + filled_, want - filled_, static_cast<off_t>(base_ + filled_));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      // The file ended early: it shrank since its size was taken.  From
      // now on it is as long as what could be read.
      size_ = base_ + filled_;
      break;
    }
    filled_ += static_cast<std::size_t>(n);
  }
  read_to_ = std::max(read_to_, base_ + filled_);
  return true;
}

}  // namespace pixmark::detail
