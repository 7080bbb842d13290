// Bounded decompression of what some containers store compressed: zlib
// streams (PNG zTXt and compressed iTXt chunks) and Brotli streams (JPEG XL
// "brob" boxes).  The input is read from the file in blocks; the output
// stops at a limit, so a stream that would inflate to gigabytes costs no
// more than the limit.
#ifndef PIXMARK_INFLATE_HPP
#define PIXMARK_INFLATE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail {

class Inflater {
 public:
  using Result = InflateResult;

  Inflater();
  ~Inflater();
  Inflater(const Inflater &) = delete;
  Inflater &operator=(const Inflater &) = delete;

  // Inflates the zlib stream in the `size` bytes at `pos` of `in` into
  // `out` (replacing what it held).  `failed` when the stream is broken or
  // ends before its end, `too_large` when it holds more than `limit` bytes.
  Result zlib(Reader &in, std::uint64_t pos, std::uint64_t size, std::vector<unsigned char> &out,
              std::size_t limit);
  // The same for a Brotli stream.
  Result brotli(Reader &in, std::uint64_t pos, std::uint64_t size, std::vector<unsigned char> &out,
                std::size_t limit);
  // The bytes that the last stream inflated to, whatever its result (at
  // most limit + 1): what it cost.
  std::size_t produced() const { return produced_; }

 private:
  struct Zlib;
  struct Whole;
  bool zlib_whole(bytes in, std::vector<unsigned char> &out, std::size_t limit, Result &result);

  std::unique_ptr<Zlib> zlib_;  // made at the first use, then reset for each stream
  std::unique_ptr<Whole> whole_;
  std::size_t produced_ = 0;
};

}  // namespace pixmark::detail

#endif
