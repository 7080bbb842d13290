// The planner of WebP files: RIFF chunks from offset 12, each padded to an
// even size.  The first "XMP " chunk gets the new packet where it stands
// (later ones go, a second packet would contradict it); a file without one
// gets it as the last chunk, where the container puts metadata.  The XMP
// flag of the VP8X chunk is set; a file in the simple form (one VP8 or VP8L
// chunk) gets a VP8X chunk first, whose canvas is the image's size taken
// from the bitstream's header and whose alpha flag says what the bitstream
// says, as decoders compare them.  Every other chunk is copied as it is.
#include <cstring>
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "found.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::webp {
namespace {

constexpr unsigned flag_alpha = 0x10, flag_exif = 0x08, flag_xmp = 0x04;
// The largest RIFF size a decoder takes (the size field less a chunk
// header and one byte of padding).
constexpr std::uint64_t max_riff = 0xFFFFFFFFu - 9;

void put_le(std::string &out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Chunk {
  std::uint32_t tag = 0;
  std::uint64_t at = 0;    // the chunk header
  std::uint64_t size = 0;  // of the payload
  std::uint64_t end = 0;   // after the payload and its padding byte
  bool pad_missing = false;
};

// The image's width and height from the header of a VP8 or VP8L bitstream,
// and whether a VP8L one says it uses alpha.
struct Frame {
  std::uint64_t width = 0, height = 0;
  bool alpha = false;
};

Frame frame_of(Reader &in, const Chunk &c, bool lossless) {
  Frame f;
  const std::size_t need = lossless ? 5 : 10;
  const bytes b = in.view(c.at + 8, need);
  if (c.size < need || b.size() < need)
    throw Refusal{"the WebP's image chunk is too short to give the image's size"};
  if (lossless) {
    if (b[0] != 0x2F) throw Refusal{"the WebP's lossless image chunk has no valid signature"};
    const std::uint64_t bits = little_endian(b.data() + 1, 4);
    f.width = (bits & 0x3FFF) + 1;
    f.height = ((bits >> 14) & 0x3FFF) + 1;
    f.alpha = (bits >> 28) & 1;
  } else {
    // A key frame's tag (bit 0 clear), the start code, 14-bit sizes.
    if ((b[0] & 1) != 0 || b[3] != 0x9D || b[4] != 0x01 || b[5] != 0x2A)
      throw Refusal{"the WebP's image chunk does not start with a key frame"};
    f.width = little_endian(b.data() + 6, 2) & 0x3FFF;
    f.height = little_endian(b.data() + 8, 2) & 0x3FFF;
    if (f.width == 0 || f.height == 0) throw Refusal{"the WebP's image has no size"};
  }
  return f;
}

// The pieces of `body` added to `out`.
void append(Plan &out, const Plan &body) {
  for (const pixmark_piece &p : body.pieces()) {
    if (p.data)
      out.put(std::string_view(reinterpret_cast<const char *>(p.data),
                               static_cast<std::size_t>(p.size)));
    else
      out.copy(p.offset, p.size);
  }
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  const bytes head = in.view(0, 12);
  if (head.size() < 12 || !starts_with(head, "RIFF", 4) ||
      std::memcmp(head.data() + 8, "WEBP", 4) != 0)
    throw Refusal{"the file is not a RIFF WebP file"};
  const std::uint64_t riff_end = 8 + little_endian(head.data() + 4, 4);
  if (riff_end > in.size()) throw Refusal{"the WebP's RIFF size runs past the end of the file"};

  std::vector<Chunk> chunks;
  std::uint64_t pos = 12;
  while (pos < riff_end) {
    // An animation has a chunk per frame.
    if (chunks.size() >= max_units) throw Refusal{"the WebP has too many chunks"};
    const bytes h = in.view(pos, 8);
    if (h.size() < 8 || riff_end - pos < 8) throw Refusal{"the WebP ends inside a chunk header"};
    Chunk c;
    c.tag = static_cast<std::uint32_t>(big_endian(h.data(), 4));
    c.at = pos;
    c.size = little_endian(h.data() + 4, 4);
    if (c.size > riff_end - pos - 8) throw Refusal{"a WebP chunk runs past the end of the RIFF"};
    c.end = pos + 8 + c.size + (c.size & 1);
    if (c.end > riff_end) {
      // The last chunk of odd size without its padding byte.
      c.end = riff_end;
      c.pad_missing = true;
    }
    chunks.push_back(c);
    pos = c.end;
  }
  if (chunks.empty()) throw Refusal{"the WebP has no chunks"};

  const std::uint32_t vp8x = four_cc("VP8X"), vp8 = four_cc("VP8 "), vp8l = four_cc("VP8L"),
                      alph = four_cc("ALPH"), exif = four_cc("EXIF"), xmp = four_cc("XMP ");
  const std::uint32_t first = chunks.front().tag;
  if (first != vp8x && first != vp8 && first != vp8l)
    throw Refusal{"the WebP does not start with a VP8X, VP8 or VP8L chunk"};
  if (first == vp8x && chunks.front().size < 10)
    throw Refusal{"the WebP's VP8X chunk is too short"};

  // The new chunk of XMP, padded.
  std::string xmp_chunk = "XMP ";
  put_le(xmp_chunk, parts.xmp.size(), 4);
  xmp_chunk += parts.xmp;
  if (parts.xmp.size() & 1) xmp_chunk += '\0';

  // A VP8X chunk for a file in the simple form.
  std::string new_vp8x;
  if (first != vp8x) {
    const Frame f = frame_of(in, chunks.front(), first == vp8l);
    unsigned flags = flag_xmp | (f.alpha ? flag_alpha : 0);
    for (const Chunk &c : chunks) {
      if (c.tag == exif) flags |= flag_exif;
      if (c.tag == alph) flags |= flag_alpha;
    }
    new_vp8x = "VP8X";
    put_le(new_vp8x, 10, 4);
    put_le(new_vp8x, flags, 4);
    put_le(new_vp8x, f.width - 1, 3);
    put_le(new_vp8x, f.height - 1, 3);
  }

  // The chunks, then the RIFF header that counts them.
  Plan body;
  body.put(new_vp8x);
  bool placed = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk &c = chunks[i];
    if (c.tag == xmp) {
      if (!placed) body.put(xmp_chunk);
      placed = true;
      continue;
    }
    if (c.tag == vp8x && i == 0) {
      const bytes flags = in.view(c.at + 8, 1);
      if (flags.size() < 1) throw Refusal{"the WebP's VP8X chunk cannot be read"};
      body.copy(c.at, 8);
      body.put(std::string(1, static_cast<char>(flags[0] | flag_xmp)));
      body.copy(c.at + 9, c.end - c.at - 9);
    } else {
      body.copy(c.at, c.end - c.at);
    }
    if (c.pad_missing) body.put(std::string(1, '\0'));
  }
  if (!placed) body.put(xmp_chunk);
  const std::uint64_t riff = body.size() + 4;
  if (riff > max_riff) throw Refusal{"the new WebP would be too large for its RIFF header"};
  std::string header = "RIFF";
  put_le(header, riff, 4);
  header += "WEBP";
  out.put(header);
  append(out, body);
  // Bytes after the RIFF, which decoders do not read, stay after it.
  out.copy(riff_end, in.size() - riff_end);
}

}  // namespace pixmark::detail::rewrite::webp
