// Finding the metadata of an image: recognises the container by its first
// bytes and hands the reader to that format's code.
#ifndef PIXMARK_COLLECT_HPP
#define PIXMARK_COLLECT_HPP

#include <cstddef>
#include <cstdint>

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail {

// Stores the IPTC bytes of the image read by `in` in `out` (at most
// `capacity`) and sets `*length`.  Returns a pixmark_status.
std::int32_t collect_iptc(Reader &in, unsigned char *out, std::size_t capacity,
                          std::size_t *length);

// Finds everything `found` asks for (IIM, XMP or both) in the image read by
// `in`, of any container that recognise() knows.  Returns PIXMARK_OK when the
// file could be read, whatever it held, PIXMARK_READ_FAILED when a read
// failed (and then nothing is handed out).
std::int32_t find_all(Reader &in, Found &found);

}  // namespace pixmark::detail

#endif
