// Finding the IPTC bytes of an image: recognises the container by its first
// bytes and hands the reader to that format's code.
#ifndef PIXMARK_COLLECT_HPP
#define PIXMARK_COLLECT_HPP

#include <cstddef>
#include <cstdint>

#include "reader.hpp"

namespace pixmark::detail {

// Stores the IPTC bytes of the image read by `in` in `out` (at most
// `capacity`) and sets `*length`.  Returns a pixmark_status.
std::int32_t collect_iptc(Reader &in, unsigned char *out, std::size_t capacity,
                          std::size_t *length);

}  // namespace pixmark::detail

#endif
