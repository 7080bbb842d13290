// The marker walk over a JPEG held in memory: any bytes of any length.
//
// Besides "no crash", it checks what a caller relies on: a known status,
// a length within the buffer, and that a smaller buffer receives a prefix
// of the same bytes (so a capacity limit never reorders or changes data).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "check.hpp"
#include "pixmark/pixmark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto full = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  static const auto part = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);

  std::size_t length = 1;
  const std::int32_t status =
      pixmark_extract_memory(data, size, full.get(), PIXMARK_IPTC_LIMIT, &length);
  FUZZ_CHECK(status == PIXMARK_OK || status == PIXMARK_NOT_JPEG || status == PIXMARK_NO_IPTC);
  FUZZ_CHECK(length <= PIXMARK_IPTC_LIMIT);
  FUZZ_CHECK((status == PIXMARK_OK) == (length > 0));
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
