// The C interface that writers take a file apart with: the marker segments
// of a JPEG, the blocks of a Photoshop resource stream, the offsets of an
// MPF index.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "formats/jpeg.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"
#include "resources.hpp"

using namespace pixmark::detail;

namespace {

// Bytes are widened to 32 bits before the shift, since a top byte of 0x80 or more shifted by 24
// would not fit a signed int. The bytes 00 00 01 02 give 258 big-endian and 0x02010000
// little-endian. The caller must have checked that four bytes are there.
std::uint32_t get32(const unsigned char *p, bool big) {
  return big ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                   p[3]
             : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
                   p[0];
}

std::uint16_t get16(const unsigned char *p, bool big) {
  return static_cast<std::uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

void put32(unsigned char *p, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24, so this mirrors
    // get32().
    const int shift = big ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

}  // namespace

extern "C" {

int32_t pixmark_jpeg_layout(const unsigned char *data, size_t size, pixmark_segment *segments,
                            size_t capacity, size_t *count, uint64_t *scan) {
  // Cleared before the arguments are checked, so that a refused call leaves zeros in whichever
  // outputs were given.
  if (count) *count = 0;
  if (scan) *scan = 0;
  if ((!data && size > 0) || (!segments && capacity > 0) || !count || !scan)
    return PIXMARK_BAD_ARGUMENT;
  if (!jpeg::recognise(bytes(data, size))) return PIXMARK_NOT_JPEG;
  try {
    Reader in(data, size);
    std::vector<jpeg::Segment> found;
    std::uint64_t end = 0;
    const jpeg::WalkEnd how = jpeg::layout(in, found, end);
    if (how == jpeg::WalkEnd::end_of_data) return PIXMARK_TRUNCATED;
    // Too many segments for the caller's array is reported like a malformed file, with nothing
    // copied and the count left at 0.
    if (how != jpeg::WalkEnd::scan || found.size() > capacity) return PIXMARK_BAD_LAYOUT;
    for (std::size_t i = 0; i < found.size(); ++i)
      segments[i] = {found[i].offset, found[i].size, found[i].marker, found[i].kind};
    *count = found.size();
    *scan = end;
    return PIXMARK_OK;
  } catch (const std::bad_alloc &) {
    return PIXMARK_NO_MEMORY;
  }
}

int32_t pixmark_resource_layout(const unsigned char *data, size_t size, pixmark_resource *blocks,
                                size_t capacity, size_t *count, size_t *end) {
  if (count) *count = 0;
  if (end) *end = 0;
  if ((!data && size > 0) || (!blocks && capacity > 0) || !count || !end)
    return PIXMARK_BAD_ARGUMENT;
  try {
    std::vector<pixmark_resource> found;
    // The walk writes straight into the caller's end, so a refusal has to clear it again.
    if (!resource_blocks(bytes(data, size), found, *end) || found.size() > capacity) {
      *end = 0;
      return PIXMARK_BAD_LAYOUT;
    }
    std::copy(found.begin(), found.end(), blocks);
    *count = found.size();
    return PIXMARK_OK;
  } catch (const std::bad_alloc &) {
    return PIXMARK_NO_MEMORY;
  }
}

// Adds delta to the image offsets in an MPF index, in place, and stops after the first MP Entry
// tag.
int32_t pixmark_mpf_shift(unsigned char *payload, size_t size, int64_t delta) {
  if (!payload) return PIXMARK_BAD_ARGUMENT;
  // "MPF\0", then a TIFF header: byte order, 42, the offset of the index IFD.
  if (size < 12 || std::memcmp(payload, "MPF", 4) != 0) return PIXMARK_BAD_LAYOUT;
  unsigned char *tiff = payload + 4;
  // Offsets in the index count from the byte order mark, so they are bounded by n, not size. The
  // 12-byte minimum above covers the header's eight bytes.
  const std::size_t n = size - 4;
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M')
    big = true;
  else if (tiff[0] == 'I' && tiff[1] == 'I')
    big = false;
  else
    return PIXMARK_BAD_LAYOUT;
  const std::uint32_t ifd = get32(tiff + 4, big);
  // Testing ifd > n first keeps the unsigned subtraction from wrapping.
  if (ifd > n || n - ifd < 2) return PIXMARK_BAD_LAYOUT;
  const std::size_t entries = get16(tiff + ifd, big);
  // Dividing the room avoids multiplying an untested count: with n = 50 and ifd = 8, 40 bytes
  // remain, enough for 3 entries.
  if ((n - ifd - 2) / 12 < entries) return PIXMARK_BAD_LAYOUT;
  for (std::size_t e = 0; e < entries; ++e) {
    const unsigned char *entry = tiff + ifd + 2 + 12 * e;
    if (get16(entry, big) != 0xB002) continue;  // MP Entry
    const std::uint32_t bytes_count = get32(entry + 4, big);
    if (bytes_count % 16 != 0) return PIXMARK_BAD_LAYOUT;
    // Sixteen bytes an image: attributes, size, offset, two dependent images.
    std::size_t at = bytes_count <= 4 ? ifd + 2 + 12 * e + 8 : get32(entry + 8, big);
    if (at > n || n - at < bytes_count) return PIXMARK_BAD_LAYOUT;
    // Check every offset first, so that a failure changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < bytes_count / 16; ++i) {
        unsigned char *offset = tiff + at + 16 * i + 8;
        const std::int64_t old = get32(offset, big);
        // A zero offset is left as it is, whatever the delta.
        if (old == 0) continue;
        const std::int64_t moved = old + delta;
        // A result of 0 is refused too, as it would read as an offset to skip: 1000 moved by -1000
        // fails.
        if (moved <= 0 || moved > INT64_C(0xFFFFFFFF)) return PIXMARK_BAD_LAYOUT;
        if (pass == 1) put32(offset, static_cast<std::uint32_t>(moved), big);
      }
    }
    return PIXMARK_OK;
  }
  // An index without an MP Entry tag has nothing to move and counts as success.
  return PIXMARK_OK;
}

}  // extern "C"
