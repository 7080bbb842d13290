// The planner of PNG files.
//
// A PNG is its signature and a run of chunks (length, type, data, CRC) to
// IEND; no chunk gives the place of another, so chunks may be added,
// dropped and resized freely.  The XMP goes into the first
// "XML:com.adobe.xmp" chunk when that lies before the image data (else into
// a new one right after IHDR), as an uncompressed iTXt chunk; further XMP
// chunks and ImageMagick's "Raw profile type xmp" chunks go, since the new
// packet takes their place.  Where the IIM is written, the first
// "Raw profile type iptc" chunk that the reader takes gets it in the form
// and chunk type it had (raw IIM, or Photoshop resources), later ones go,
// and every "Raw profile type 8bim" chunk gets the new IIM and digest in
// its resources.  Every other chunk, and whatever follows IEND, is copied
// as it is.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "formats/formats.hpp"
#include "found.hpp"
#include "inflate.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::png {
namespace {

constexpr std::uint64_t signature_size = 8;
// Chunks of metadata (text chunks of the keywords below) held while the
// file is walked; a file with more is refused.
constexpr std::size_t max_metadata_chunks = 4096;
// Chunks walked in all: a PNG of 4 GB in chunks of 8 KiB has half a million.
constexpr std::uint64_t max_chunks = std::uint64_t{1} << 22;
constexpr std::string_view xmp_keyword = "XML:com.adobe.xmp";

enum class Kind { xmp, raw_xmp, iptc, resources };

struct Chunk {
  std::uint64_t pos;     // of its length field
  std::uint64_t length;  // of its data
  std::uint32_t type;
  Kind kind;
  // Whether the reader's walk reaches it (it stops so far behind the first
  // IDAT, and after so many chunks).
  bool seen;
  bool before_idat;
  std::uint64_t data() const { return pos + 8; }
  std::uint64_t end() const { return pos + 12 + length; }
};

void put32(std::string &out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A whole chunk: length, type, data, CRC of type and data.
std::string make_chunk(std::uint32_t type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 12);
  put32(out, data.size());
  put32(out, type);
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef *>(out.data() + 4), 4);
  // zlib takes lengths as uInt: in steps.
  for (std::size_t at = 0; at < data.size(); at += 1u << 30) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data() + at), static_cast<uInt>(n));
  }
  put32(out, crc);
  return out;
}

// The raw-profile text of `data`, as ImageMagick and ExifTool write it:
// "\n" name "\n", the length right-aligned in 8 columns, "\n", then lines
// of 72 hex digits.
std::string raw_profile(std::string_view name, std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\n";
  out += name;
  out += '\n';
  std::string length = std::to_string(data.size());
  if (length.size() < 8) out.append(8 - length.size(), ' ');
  out += length;
  out += '\n';
  out.reserve(out.size() + data.size() * 2 + data.size() / 36 + 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
    if (i % 36 == 35 || i + 1 == data.size()) out += '\n';
  }
  return out;
}

// A compressor kept per thread: libdeflate's needs no per-call set-up of a
// window and hash tables, which costs zlib more than compressing a text
// chunk's few KB.  Level 1: a raw profile is hex digits, which deeper
// searches for matches do not shrink (on the bench's profile level 6 took
// half as long again and came out no smaller).
struct FreeCompressor {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

std::string deflate_text(std::string_view text) {
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(1));
  if (!compressor) throw Refusal{"its text could not be compressed"};
  std::string out(libdeflate_zlib_compress_bound(compressor.get(), text.size()), '\0');
  const std::size_t size =
      libdeflate_zlib_compress(compressor.get(), text.data(), text.size(), out.data(), out.size());
  if (size == 0) throw Refusal{"its text could not be compressed"};
  out.resize(size);
  return out;
}

// The inflater kept per thread, as the reader keeps its own.
Inflater &thread_inflater() {
  thread_local Inflater inflater;
  return inflater;
}

class Planner {
 public:
  Planner(Reader &in, const Parts &parts, Plan &out) : in_(in), parts_(parts), out_(out) {}
  void run();

 private:
  // What a text chunk's text is, once taken out of the chunk.
  enum class Got { ok, unreadable, too_large };
  struct Text {
    Got got = Got::unreadable;
    std::uint64_t start = 0;  // where the text (or its compressed stream) starts
    bool compressed = false;
    std::string bytes;  // the text, inflated
  };

  void walk();
  // The kind of the text chunk whose data is at `data`, by its keyword;
  // false for text of no interest.
  bool kind_of(std::uint64_t data, std::uint64_t length, Kind &kind);
  void check_crc(const Chunk &c);
  // The text of a text chunk, as the reader takes it, at most `limit`
  // bytes; with `keep` false an uncompressed text is only measured.
  Text text_of(const Chunk &c, std::size_t limit, bool keep = true);
  // The new chunk in place of the IIM chunk `c` with text `t`.
  std::string new_iim_chunk(const Chunk &c, const Text &t, std::string_view profile,
                            std::string_view name);
  std::string new_xmp_chunk() const;

  Reader &in_;
  const Parts &parts_;
  Plan &out_;
  std::vector<Chunk> chunks_;  // of metadata, in file order
  std::uint64_t ihdr_end_ = 0;
  bool idat_ = false;
  Inflater &inflater_ = thread_inflater();
  std::uint64_t inflated_ = 0;
  unsigned streams_ = 0;
};

bool Planner::kind_of(std::uint64_t data, std::uint64_t length, Kind &kind) {
  const bytes head = in_.view(data, static_cast<std::size_t>(std::min<std::uint64_t>(length, 80)));
  if (head.empty()) return false;
  const void *zero = std::memchr(head.data(), 0, head.size());
  if (!zero) return false;
  const std::string_view keyword(
      reinterpret_cast<const char *>(head.data()),
      static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - head.data()));
  if (keyword == xmp_keyword)
    kind = Kind::xmp;
  else if (keyword == "Raw profile type xmp")
    kind = Kind::raw_xmp;
  else if (keyword == "Raw profile type iptc")
    kind = Kind::iptc;
  else if (keyword == "Raw profile type 8bim")
    kind = Kind::resources;
  else
    return false;
  return true;
}

void Planner::walk() {
  const std::uint64_t size = in_.size();
  std::uint64_t pos = signature_size;
  std::uint64_t first_idat = 0;
  bool walking = true;  // as far as the reader's walk goes
  for (std::uint64_t n = 0;; ++n) {
    if (n == max_chunks) throw Refusal{"the PNG has too many chunks"};
    if (idat_ && pos - first_idat > image_window) walking = false;
    if (n >= max_units) walking = false;
    const bytes h = in_.view(pos, 8);
    if (h.empty() && pos == size) throw Refusal{"the PNG ends before its IEND chunk"};
    if (h.size() < 8) throw Refusal{"the PNG has a chunk that runs past the end of the file"};
    const std::uint64_t length = big_endian(h.data(), 4);
    const auto type = static_cast<std::uint32_t>(big_endian(h.data() + 4, 4));
    if (length > size - pos - 8 || size - pos - 8 - length < 4)
      throw Refusal{"the PNG has a chunk that runs past the end of the file"};
    const std::uint64_t end = pos + 12 + length;
    if (n == 0) {
      if (type != four_cc("IHDR")) throw Refusal{"the PNG does not start with its IHDR chunk"};
      ihdr_end_ = end;
    }
    if (type == four_cc("IEND")) {
      if (!idat_) throw Refusal{"the PNG has no image data"};
      return;
    }
    if (type == four_cc("IDAT") && !idat_) {
      idat_ = true;
      first_idat = pos;
      in_.set_jump(max_view);
    }
    Kind kind{};
    if ((type == four_cc("tEXt") || type == four_cc("zTXt") || type == four_cc("iTXt")) &&
        kind_of(pos + 8, length, kind)) {
      if (chunks_.size() == max_metadata_chunks)
        throw Refusal{"the PNG has too many text chunks of metadata"};
      chunks_.push_back({pos, length, type, kind, walking, !idat_});
    }
    pos = end;
  }
}

void Planner::check_crc(const Chunk &c) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint64_t at = c.pos + 4, to = c.data() + c.length; at < to;) {
    const bytes b =
        in_.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(to - at, max_view)));
    if (b.empty()) throw Refusal{"the PNG cannot be read to the end of a chunk"};
    crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
    at += b.size();
  }
  const bytes stored = in_.view(c.data() + c.length, 4);
  if (stored.size() < 4 || big_endian(stored.data(), 4) != crc)
    throw Refusal{"a chunk of metadata that has to be rewritten has a wrong CRC"};
}

Planner::Text Planner::text_of(const Chunk &c, std::size_t limit, bool keep) {
  Text t;
  Cursor cur(in_, c.data(), c.data() + c.length);
  bytes keyword;
  bool too_long = false;
  if (!cur.string(keyword, too_long, 0)) return t;
  std::uint64_t v = 0;
  if (c.type == four_cc("zTXt")) {
    if (!cur.u8(v) || v != 0) return t;
    t.compressed = true;
  } else if (c.type == four_cc("iTXt")) {
    std::uint64_t method = 0;
    bytes ignored;
    if (!cur.u8(v) || !cur.u8(method)) return t;
    t.compressed = v != 0;
    if (t.compressed && method != 0) return t;
    if (!cur.string(ignored, too_long, 0) || !cur.string(ignored, too_long, 0)) return t;
  }
  t.start = cur.pos();
  const std::uint64_t size = cur.left();
  if (t.compressed) {
    if (++streams_ > max_streams || inflated_ > inflate_budget)
      throw Refusal{"the PNG has too much compressed text to be rewritten"};
    std::vector<unsigned char> text;
    const InflateResult r = inflater_.zlib(in_, t.start, size, text, limit);
    inflated_ += inflater_.produced();
    if (r == InflateResult::too_large) {
      t.got = Got::too_large;
      return t;
    }
    if (r != InflateResult::ok) return t;
    t.bytes.assign(text.begin(), text.end());
  } else {
    if (size > limit) {
      t.got = Got::too_large;
      return t;
    }
    t.got = Got::ok;
    if (!keep) return t;
    t.bytes.reserve(static_cast<std::size_t>(size));
    for (std::uint64_t at = t.start, to = t.start + size; at < to;) {
      const bytes b =
          in_.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(to - at, max_view)));
      if (b.empty()) throw Refusal{"the PNG cannot be read to the end of a chunk"};
      t.bytes.append(reinterpret_cast<const char *>(b.data()), b.size());
      at += b.size();
    }
  }
  t.got = Got::ok;
  return t;
}

std::string Planner::new_iim_chunk(const Chunk &c, const Text &t, std::string_view profile,
                                   std::string_view name) {
  // The chunk's keyword and, for zTXt and iTXt, its compression and
  // language fields as they were; the text in the same compression.
  std::string data;
  data.reserve(static_cast<std::size_t>(t.start - c.data()) + profile.size() * 2 + 64);
  for (std::uint64_t at = c.data(); at < t.start;) {
    const bytes b =
        in_.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(t.start - at, max_view)));
    if (b.empty()) throw Refusal{"the PNG cannot be read to the end of a chunk"};
    data.append(reinterpret_cast<const char *>(b.data()), b.size());
    at += b.size();
  }
  const std::string text = raw_profile(name, profile);
  data += t.compressed ? deflate_text(text) : text;
  return make_chunk(c.type, data);
}

std::string Planner::new_xmp_chunk() const {
  // Keyword, no compression (flag and method 0), no language, no
  // translated keyword.
  std::string data(xmp_keyword);
  data.append(5, '\0');
  data += parts_.xmp;
  return make_chunk(four_cc("iTXt"), data);
}

void Planner::run() {
  walk();
  // What becomes of each chunk of metadata: replaced (a new chunk), dropped
  // (an empty one) or kept (no entry).
  struct Change {
    std::size_t chunk;
    std::string replacement;
  };
  std::vector<Change> changes;
  const Chunk *xmp_at = nullptr;  // the XMP chunk replaced in place
  bool iim_placed = false;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const Chunk &c = chunks_[i];
    switch (c.kind) {
      case Kind::xmp:
      case Kind::raw_xmp: {
        // Every packet gives way to the new one; none may be one that the
        // reader could not read (the new packet would lose it).
        if (!c.seen)
          throw Refusal{"the PNG has XMP behind its image data, further than it is read"};
        check_crc(c);
        const Text t = text_of(c, xmp_limit, false);
        // (A raw profile's packet is half as long as its text.)
        if (t.got == Got::too_large) throw Refusal{"its XMP packet is too large to be read"};
        if (c.kind == Kind::xmp && !xmp_at && c.before_idat) {
          xmp_at = &c;
          changes.push_back({i, new_xmp_chunk()});
        } else {
          changes.push_back({i, {}});
        }
        break;
      }
      case Kind::iptc:
      case Kind::resources: {
        if (!parts_.iim) break;
        const Text t = text_of(c, inflate_limit);
        if (t.got == Got::too_large)
          throw Refusal{"a PNG text chunk of IIM is too large to be rewritten"};
        if (t.got != Got::ok) break;  // the reader passes it over too
        std::string decoded;
        if (!detail::png::decode_raw_profile(
                {reinterpret_cast<const unsigned char *>(t.bytes.data()), t.bytes.size()}, decoded,
                inflate_limit))
          break;  // no raw profile: not read either
        if (c.kind == Kind::resources) {
          // Its IIM and digest, where it has them.
          const std::string resources = rewrite_resources(decoded, parts_, false);
          if (resources == decoded) break;
          check_crc(c);
          changes.push_back({i, new_iim_chunk(c, t, resources, "8bim")});
          break;
        }
        check_crc(c);
        if (iim_placed) {
          changes.push_back({i, {}});  // a later IIM would contradict the new one
          break;
        }
        // Raw IIM (its first byte 1C), or resources with the IIM in them.
        iim_placed = true;
        const bool raw = !decoded.empty() && decoded[0] == '\x1C';
        changes.push_back({i, new_iim_chunk(c, t,
                                            raw ? std::string(parts_.iim_block)
                                                : rewrite_resources(decoded, parts_, true),
                                            "iptc")});
        break;
      }
    }
  }
  if (parts_.iim && !iim_placed) throw Refusal{"the PNG's IIM cannot be found to be rewritten"};

  out_.copy(0, ihdr_end_);
  std::uint64_t from = ihdr_end_;
  if (!xmp_at) out_.put(new_xmp_chunk());
  for (Change &change : changes) {
    const Chunk &c = chunks_[change.chunk];
    out_.copy(from, c.pos - from);
    out_.put(std::move(change.replacement));
    from = c.end();
  }
  // The rest, IEND and whatever follows it included.
  out_.copy(from, in_.size() - from);
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) { Planner(in, parts, out).run(); }

}  // namespace pixmark::detail::rewrite::png
