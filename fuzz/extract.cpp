// The marker walk over a JPEG held in memory, and over the same bytes as a
// file read in blocks: any bytes of any length.
//
// Besides "no crash", it checks what a caller relies on: a known status,
// a length within the buffer, that a smaller buffer receives a prefix of
// the same bytes (so a capacity limit never reorders or changes data), and
// that reading the bytes from a file, in blocks of sizes taken from the
// input and with a size that may be wrong (a file that shrank or grew since
// fstat), gives exactly what the bytes in memory give.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "check.hpp"
#include "collect.hpp"
#include "file_input.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"

namespace {

void check_file(const std::uint8_t *data, std::size_t size, const unsigned char *expected,
                std::size_t expected_length, std::int32_t expected_status, unsigned char *out) {
  static const auto buffer = std::make_unique<unsigned char[]>(pixmark::detail::max_view);
  const int fd = fuzz_input::file_of(data, size, "fuzz-extract");

  const std::uint32_t h = fuzz_input::choices(data, size);
  const pixmark::detail::ReadPlan plan = fuzz_input::plan(h, size);
  // Mostly the true size; sometimes more than there is (the file shrank).
  const std::uint64_t claimed = (h >> 29) == 0 ? size + 1 + (h >> 21) % 1000 : size;
  pixmark::detail::Reader in(fd, claimed, buffer.get(), plan);
  std::size_t length = 0;
  const std::int32_t status = pixmark::detail::collect_iptc(in, out, PIXMARK_IPTC_LIMIT, &length);
  FUZZ_CHECK(status == expected_status);
  FUZZ_CHECK(length == expected_length);
  FUZZ_CHECK(std::memcmp(out, expected, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto full = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  static const auto part = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);

  std::size_t length = 1;
  const std::int32_t status =
      pixmark_extract_memory(data, size, full.get(), PIXMARK_IPTC_LIMIT, &length);
  FUZZ_CHECK(status == PIXMARK_OK || status == PIXMARK_NOT_JPEG || status == PIXMARK_NO_IPTC);
  FUZZ_CHECK(length <= PIXMARK_IPTC_LIMIT);
  FUZZ_CHECK((status == PIXMARK_OK) == (length > 0));
  check_file(data, size, full.get(), length, status, part.get());
  if (status != PIXMARK_OK) return 0;

  // A capacity taken from the input itself, below what was found.
  const std::size_t capacity = 1 + (size > 0 ? data[size - 1] : 0u) % length;
  std::size_t part_length = 0;
  const std::int32_t part_status =
      pixmark_extract_memory(data, size, part.get(), capacity, &part_length);
  FUZZ_CHECK(part_status == PIXMARK_OK);
  FUZZ_CHECK(part_length == std::min(capacity, length));
  FUZZ_CHECK(std::memcmp(part.get(), full.get(), part_length) == 0);
  return 0;
}
