// A fuzz input as a file read in blocks: the bytes written into one memfd
// kept for the run, and block sizes for the reads taken from the input's
// last bytes, so that every walker meets boundaries everywhere.
#ifndef PICMETA_FUZZ_FILE_INPUT_HPP
#define PICMETA_FUZZ_FILE_INPUT_HPP

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "reader.hpp"

namespace fuzz_input {

// A size from `least` to the reader's largest view, as likely to be small
// as large.
inline std::size_t block_size(std::uint32_t bits, std::size_t least) {
  const unsigned shift = bits % 17;
  const std::size_t size = (std::size_t{1} << shift) + (bits >> 5) % (std::size_t{1} << shift);
  return std::clamp<std::size_t>(size, least, pixmark::detail::max_view);
}

// A hash of the input's last 16 bytes: the choices of one input.
inline std::uint32_t choices(const std::uint8_t *data, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i)
    h = (h ^ data[size - 1 - i]) * 16777619u;
  return h;
}

// Read plans of first, continuing and skipping reads that grow or keep one
// size.  Inputs are read in at most a few hundred blocks, so that fuzzing
// stays fast.
inline pixmark::detail::ReadPlan plan(std::uint32_t h, std::size_t size) {
  const std::size_t least = 1 + size / 256;
  const std::size_t next = block_size(h >> 7, least);
  return {block_size(h, least), next, block_size(h >> 14, least),
          (h & 0x10000000u) ? next : pixmark::detail::max_view};
}

// The descriptor of a memfd that holds exactly `data`; the same one for the
// whole run.
inline int file_of(const std::uint8_t *data, std::size_t size, const char *name) {
  static const int fd = ::memfd_create(name, MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  return fd;
}

}  // namespace fuzz_input

#endif
