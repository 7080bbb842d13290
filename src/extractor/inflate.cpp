#include "inflate.hpp"

#include <brotli/decode.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace pixmark::detail {
namespace {

// Output is made room for in steps, so that a small stream never costs the
// whole limit: the first a few times the compressed size (text rarely
// inflates more), then doubling, each step at most this size.  Room is
// zero-filled by the vector, so a step much larger than the output would
// cost more than the inflating.
constexpr std::size_t out_step = std::size_t{64} << 10;
constexpr std::size_t first_step_least = std::size_t{4} << 10;

// Grows `out` past `used` bytes, never past limit + 1 bytes (one more than
// allowed, so that a stream longer than the limit shows as such).
void make_room(std::vector<unsigned char> &out, std::size_t used, std::size_t limit,
               std::uint64_t in_size) {
  const std::size_t step = used == 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                           in_size * 4, first_step_least, out_step))
                                     : std::min(used, out_step);
  out.resize(std::min(limit + 1, used + step));
}

// What Brotli may allocate for one stream: its ring buffer (up to 16 MiB
// for the largest window a standard stream may ask for) and tables.
constexpr std::size_t brotli_memory = std::size_t{20} << 20;

struct BrotliBudget {
  std::size_t used = 0;
};

void *brotli_alloc(void *opaque, std::size_t size) {
  auto *budget = static_cast<BrotliBudget *>(opaque);
  if (size > brotli_memory - budget->used) return nullptr;
  // The size is kept in front of the block, for the free function.
  auto *p = static_cast<std::size_t *>(std::malloc(size + sizeof(std::max_align_t)));
  if (!p) return nullptr;
  *p = size;
  budget->used += size;
  return reinterpret_cast<unsigned char *>(p) + sizeof(std::max_align_t);
}

void brotli_free(void *opaque, void *address) {
  if (!address) return;
  auto *p = reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(address) -
                                            sizeof(std::max_align_t));
  static_cast<BrotliBudget *>(opaque)->used -= *p;
  std::free(p);
}

}  // namespace

struct Inflater::Zlib {
  Zlib() {
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  }
  ~Zlib() { inflateEnd(&stream); }
  z_stream stream{};
};

struct Inflater::Whole {
  Whole() : decompressor(libdeflate_alloc_decompressor()) {
    if (!decompressor) throw std::bad_alloc();
  }
  ~Whole() { libdeflate_free_decompressor(decompressor); }
  libdeflate_decompressor *decompressor;
  // Output room (at most one step), not zero-filled: only what was
  // inflated is copied out.
  std::unique_ptr<unsigned char[]> room;
  std::size_t room_size = 0;
};

Inflater::Inflater() = default;
Inflater::~Inflater() = default;

// A stream held whole in memory that inflates to at most the first step
// of output room (nearly every text chunk's), in one call of libdeflate: a
// third fewer instructions than zlib on such short streams, and no room
// zero-filled.  False for any other stream, which zlib then inflates as
// before, so that its result and the bytes it produced (which the budget
// counts) stay what zlib makes of it; what libdeflate did for such a
// stream is at most one step of output.
bool Inflater::zlib_whole(bytes in, std::vector<unsigned char> &out, std::size_t limit,
                          Result &result) {
  if (!whole_) whole_ = std::make_unique<Whole>();
  Whole &w = *whole_;
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(
      limit, std::clamp<std::uint64_t>(std::uint64_t{in.size()} * 4, first_step_least, out_step)));
  if (w.room_size < room) {
    w.room.reset(new unsigned char[room]);
    w.room_size = room;
  }
  std::size_t in_used = 0, got = 0;
  if (libdeflate_zlib_decompress_ex(w.decompressor, in.data(), in.size(), w.room.get(), room,
                                    &in_used, &got) != LIBDEFLATE_SUCCESS)
    return false;
  produced_ = got;
  out.assign(w.room.get(), w.room.get() + got);
  result = Result::ok;
  return true;
}

Inflater::Result Inflater::zlib(Reader &in, std::uint64_t pos, std::uint64_t size,
                                std::vector<unsigned char> &out, std::size_t limit) {
  produced_ = 0;
  if (size <= max_view) {
    const bytes whole = in.view(pos, static_cast<std::size_t>(size));
    Result result;
    if (whole.size() == size && zlib_whole(whole, out, limit, result)) return result;
  }
  if (!zlib_) {
    zlib_ = std::make_unique<Zlib>();
  } else if (inflateReset(&zlib_->stream) != Z_OK) {
    return Result::failed;
  }
  z_stream &z = zlib_->stream;
  std::size_t used = 0;
  std::uint64_t left = size;
  Result result = Result::failed;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0) {
      if (left == 0) break;  // the stream ends before its end
      const bytes b =
          in.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(left, max_view)));
      if (b.empty()) break;
      // zlib does not write through next_in.
      z.next_in = const_cast<unsigned char *>(b.data());
      z.avail_in = static_cast<uInt>(b.size());
      pos += b.size();
      left -= b.size();
    }
    if (used == out.size() || out.empty()) {
      if (used > limit) break;
      make_room(out, used, limit, size);
    }
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    // Once all of the stream is given, Z_FINISH lets zlib skip keeping a
    // window of what it wrote when the stream ends in this call (most
    // streams here end in their first); it goes on as with Z_NO_FLUSH if
    // not.
    rc = inflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible now: more input or room comes
    if (rc == Z_STREAM_END) result = Result::ok;
  }
  if (used > limit) result = Result::too_large;
  produced_ = used;
  z.next_in = nullptr;
  z.avail_in = 0;
  out.resize(result == Result::ok ? used : 0);
  return result;
}

Inflater::Result Inflater::brotli(Reader &in, std::uint64_t pos, std::uint64_t size,
                                  std::vector<unsigned char> &out, std::size_t limit) {
  produced_ = 0;
  BrotliBudget budget;
  BrotliDecoderState *state = BrotliDecoderCreateInstance(brotli_alloc, brotli_free, &budget);
  if (!state) throw std::bad_alloc();
  std::size_t used = 0;
  std::uint64_t left = size;
  const unsigned char *next_in = nullptr;
  std::size_t avail_in = 0;
  Result result = Result::failed;
  for (;;) {
    if (used == out.size() || out.empty()) {
      if (used > limit) {
        result = Result::too_large;
        break;
      }
      make_room(out, used, limit, size);
    }
    unsigned char *next_out = out.data() + used;
    std::size_t avail_out = out.size() - used;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = out.size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      result = used > limit ? Result::too_large : Result::ok;
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (left == 0) break;
      const bytes b =
          in.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(left, max_view)));
      if (b.empty()) break;
      next_in = b.data();
      avail_in = b.size();
      pos += b.size();
      left -= b.size();
    }
  }
  BrotliDecoderDestroyInstance(state);
  produced_ = used;
  out.resize(result == Result::ok ? used : 0);
  return result;
}

}  // namespace pixmark::detail
