// Builds files of the containers other than JPEG byte by byte for tests:
// TIFF (both byte orders, BigTIFF), PSD, PNG chunks and raw-profile texts,
// ISO boxes (JPEG 2000, JPEG XL, HEIF, CR3), WebP chunks, GIF blocks and XMP
// packet files in every encoding, so that each test shows exactly the
// structure it is about.  See jpeg_builder.hpp for JPEG, resource blocks and
// IIM records.
#ifndef PICMETA_TESTS_CONTAINER_BUILDER_HPP
#define PICMETA_TESTS_CONTAINER_BUILDER_HPP

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_builder.hpp"

namespace testing_containers {

using testing_jpeg::Bytes;
using testing_jpeg::bytes;
using testing_jpeg::cat;

inline void put(Bytes &b, std::uint64_t v, std::size_t width, bool big_endian) {
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    b.push_back(static_cast<unsigned char>(v >> shift));
  }
}
inline Bytes be32(std::uint32_t v) {
  Bytes b;
  put(b, v, 4, true);
  return b;
}

// --- TIFF ---------------------------------------------------------------------

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;   // 1 BYTE, 4 LONG, 7 UNDEFINED ...
  std::uint64_t count;  // values of the type
  Bytes data;           // as stored: inline when it fits, else after the IFD
};

enum class Order { little, big };

struct TiffLayout {
  Order order = Order::little;
  bool big = false;  // BigTIFF
  // Bytes between the header and IFD0 (where image data would be): IFD0
  // then sits at the end of the file.
  std::size_t gap = 0;
  std::uint64_t next_ifd = 0;  // the offset after IFD0's entries
};

// A TIFF in two parts: the header, and IFD0 with the values too large for
// their entries after it, which starts layout.gap bytes after the header.
struct TiffParts {
  Bytes header;
  std::uint64_t ifd;  // where `tail` starts in the file
  Bytes tail;
};

inline TiffParts tiff_parts(const std::vector<Entry> &entries, TiffLayout layout = {}) {
  const bool be = layout.order == Order::big;
  const std::size_t width = layout.big ? 8 : 4;
  Bytes header = bytes(be ? "MM" : "II");
  put(header, layout.big ? 43 : 42, 2, be);
  const std::uint64_t ifd = (layout.big ? 16 : 8) + layout.gap;
  if (layout.big) {
    put(header, 8, 2, be);
    put(header, 0, 2, be);
  }
  put(header, ifd, width, be);
  const std::size_t entry_size = layout.big ? 20 : 12;
  const std::uint64_t values = ifd + (layout.big ? 8 : 2) + entries.size() * entry_size + width;
  Bytes out, tail;
  put(out, entries.size(), layout.big ? 8 : 2, be);
  for (const Entry &e : entries) {
    put(out, e.tag, 2, be);
    put(out, e.type, 2, be);
    put(out, e.count, width, be);
    if (e.data.size() <= width) {
      Bytes field = e.data;
      field.resize(width, 0);
      out.insert(out.end(), field.begin(), field.end());
    } else {
      put(out, values + tail.size(), width, be);
      tail.insert(tail.end(), e.data.begin(), e.data.end());
      if (tail.size() % 2) tail.push_back(0);
    }
  }
  put(out, layout.next_ifd, width, be);
  return {header, ifd, cat({out, tail})};
}

// A TIFF with one IFD holding `entries` (in the order given, any tags),
// values too large for their entry right after the IFD.
inline Bytes tiff(const std::vector<Entry> &entries, TiffLayout layout = {}) {
  TiffParts parts = tiff_parts(entries, layout);
  parts.header.resize(parts.ifd, 0);
  return cat({parts.header, parts.tail});
}

// --- PSD -----------------------------------------------------------------------

// A PSD whose image resource section holds `resources` (an empty colour mode
// section before it, nothing after it).
inline Bytes psd(const Bytes &resources) {
  Bytes b = bytes("8BPS");
  b.insert(b.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3});
  const Bytes colour_mode = be32(0);
  return cat({b, colour_mode, be32(static_cast<std::uint32_t>(resources.size())), resources,
              be32(0), be32(0)});
}

// --- PNG -----------------------------------------------------------------------

inline const Bytes png_signature = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

// A chunk; the CRC is left 0, since readers of metadata need not check it.
inline Bytes chunk(std::string_view type, const Bytes &data) {
  return cat({be32(static_cast<std::uint32_t>(data.size())), bytes(type), data, be32(0)});
}

inline Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes out = cat({png_signature, chunk("IHDR", Bytes(13, 1))});
  for (const Bytes &c : chunks) out.insert(out.end(), c.begin(), c.end());
  return cat({out, chunk("IEND", {})});
}

inline Bytes zlib(const Bytes &data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(size);
  return out;
}

inline Bytes keyword(std::string_view k) { return cat({bytes(k), bytes({0})}); }

inline Bytes text_chunk(std::string_view k, const Bytes &text) {
  return chunk("tEXt", cat({keyword(k), text}));
}
inline Bytes ztxt_chunk(std::string_view k, const Bytes &text) {
  return chunk("zTXt", cat({keyword(k), bytes({0}), zlib(text)}));
}
inline Bytes itxt_chunk(std::string_view k, const Bytes &text, bool compressed) {
  return chunk("iTXt", cat({keyword(k), bytes({compressed ? 1 : 0, 0}), keyword("en"), keyword(""),
                            compressed ? zlib(text) : text}));
}

// ImageMagick's raw profile: "\n" name "\n" length padded to 8, "\n", then
// the bytes in hex, 72 digits a line.
inline Bytes raw_profile(std::string_view name, const Bytes &data) {
  std::string text = "\n" + std::string(name) + "\n";
  const std::string length = std::to_string(data.size());
  text += std::string(length.size() < 8 ? 8 - length.size() : 0, ' ') + length + "\n";
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
    if (i % 36 == 35) text += '\n';
  }
  text += '\n';
  return bytes(text);
}

// A zlib stream that inflates to `gigabytes` GiB of zeros: one block of
// 1 MiB of zeros ended by a full flush (which keeps no history), written
// again and again.  It is never finished: a reader stops long before.
inline Bytes zlib_bomb(unsigned gigabytes) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  const Bytes zeros(1 << 20, 0);
  Bytes head(4096), block(8192);
  z.next_in = const_cast<unsigned char *>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = block.data();
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  deflateEnd(&z);
  // The first block carries the zlib header (2 bytes); later copies go
  // without it.
  Bytes out(block.begin(), block.end());
  const Bytes body(block.begin() + 2, block.end());
  for (unsigned i = 1; i < 1024 * gigabytes; ++i) out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- ISO boxes (JPEG 2000, JPEG XL, HEIF/AVIF) ----------------------------------

inline Bytes box(std::string_view type, const Bytes &payload) {
  return cat({be32(static_cast<std::uint32_t>(8 + payload.size())), bytes(type), payload});
}
inline Bytes full_box(std::string_view type, int version, const Bytes &payload) {
  return box(type, cat({bytes({version, 0, 0, 0}), payload}));
}

inline const Bytes jp2_signature = box("jP  ", bytes({0x0D, 0x0A, 0x87, 0x0A}));
inline const Bytes jxl_signature = box("JXL ", bytes({0x0D, 0x0A, 0x87, 0x0A}));

inline const Bytes iptc_uuid = bytes({0x33, 0xC7, 0xA4, 0xD2, 0xB8, 0x1D, 0x47, 0x23, 0xA0, 0xBA,
                                      0xF1, 0xA3, 0xE0, 0x97, 0xAD, 0x38});
inline const Bytes xmp_uuid = bytes({0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8, 0x9C, 0x71,
                                     0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC});
inline const Bytes exif_uuid = bytes("JpgTiffExif->JP2");

inline Bytes jp2(std::initializer_list<Bytes> boxes) {
  Bytes out = cat({jp2_signature, box("ftyp", bytes("jp2 \0\0\0\0jp2 "))});
  for (const Bytes &b : boxes) out.insert(out.end(), b.begin(), b.end());
  return cat({out, box("jp2c", Bytes(64, 0xAB))});
}

inline Bytes jxl(std::initializer_list<Bytes> boxes) {
  Bytes out = cat({jxl_signature, box("ftyp", bytes("jxl \0\0\0\0jxl "))});
  for (const Bytes &b : boxes) out.insert(out.end(), b.begin(), b.end());
  return cat({out, box("jxlc", Bytes(64, 0xAB))});
}

// An infe box of version 2: item id, type, and for "mime" the content type
// (and a content encoding when not empty).
inline Bytes infe(std::uint16_t id, std::string_view type, std::string_view content_type = "",
                  std::string_view encoding = "") {
  Bytes p;
  put(p, id, 2, true);
  put(p, 0, 2, true);
  p = cat({p, bytes(type), keyword("name")});
  if (type == "mime") {
    p = cat({p, keyword(content_type)});
    if (!encoding.empty()) p = cat({p, keyword(encoding)});
  }
  return full_box("infe", 2, p);
}

inline Bytes iinf(std::initializer_list<Bytes> entries) {
  Bytes p;
  put(p, entries.size(), 2, true);
  for (const Bytes &e : entries) p.insert(p.end(), e.begin(), e.end());
  return full_box("iinf", 0, p);
}

struct Extent {
  std::uint32_t offset, length;
};
struct ItemLocation {
  std::uint16_t id;
  int method;  // 0 file offsets, 1 idat offsets
  std::vector<Extent> extents;
};

// An iloc box of version 1 with 4-byte offsets and lengths, no base offset.
inline Bytes iloc(const std::vector<ItemLocation> &items) {
  Bytes p = bytes({0x44, 0x00});
  put(p, items.size(), 2, true);
  for (const ItemLocation &item : items) {
    put(p, item.id, 2, true);
    put(p, static_cast<std::uint64_t>(item.method), 2, true);
    put(p, 0, 2, true);  // data reference: this file
    put(p, item.extents.size(), 2, true);
    for (const Extent &e : item.extents) {
      put(p, e.offset, 4, true);
      put(p, e.length, 4, true);
    }
  }
  return full_box("iloc", 1, p);
}

inline Bytes heif_ftyp(std::string_view brand = "heic") {
  return box("ftyp", cat({bytes(brand), be32(0), bytes("mif1"), bytes(brand)}));
}

// --- WebP, GIF ---------------------------------------------------------------

inline Bytes riff_chunk(std::string_view type, const Bytes &data) {
  Bytes b = bytes(type);
  put(b, data.size(), 4, false);
  b = cat({b, data});
  if (data.size() % 2) b.push_back(0);
  return b;
}

inline Bytes webp(std::initializer_list<Bytes> chunks) {
  Bytes body = bytes("WEBP");
  const Bytes vp8x = riff_chunk("VP8X", Bytes(10, 0));
  body.insert(body.end(), vp8x.begin(), vp8x.end());
  for (const Bytes &c : chunks) body.insert(body.end(), c.begin(), c.end());
  const Bytes image = riff_chunk("VP8 ", Bytes(30, 0x55));
  body.insert(body.end(), image.begin(), image.end());
  Bytes out = bytes("RIFF");
  put(out, body.size(), 4, false);
  return cat({out, body});
}

// Data as GIF sub-blocks (at most 255 bytes each) and the terminator.
inline Bytes sub_blocks(const Bytes &data) {
  Bytes out;
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);
  return out;
}

// A 1x1 image: descriptor, LZW code size, the data's sub-blocks.
inline Bytes gif_image(const Bytes &data = bytes({0x44, 0x01, 0x00})) {
  return cat({bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2}), sub_blocks(data)});
}

// The XMP application extension: the packet raw, then the magic trailer
// that ends the sub-blocks a GIF decoder sees in it.
inline Bytes gif_xmp(const Bytes &packet) {
  Bytes trailer{0x01};
  for (int v = 0xFF; v >= 0; --v) trailer.push_back(static_cast<unsigned char>(v));
  trailer.push_back(0);
  return cat({bytes({0x21, 0xFF, 0x0B}), bytes("XMP DataXMP"), packet, trailer});
}

inline Bytes gif(std::initializer_list<Bytes> blocks) {
  // GIF89a, 1x1, a global colour table of 2 entries.
  Bytes out = cat({bytes("GIF89a"), bytes({1, 0, 1, 0, 0x80, 0, 0}), Bytes(6, 0xFF)});
  for (const Bytes &b : blocks) out.insert(out.end(), b.begin(), b.end());
  out.push_back(0x3B);
  return out;
}

// --- Canon CR3 and XMP packet files -------------------------------------------

// A CR3: ftyp of major brand "crx ", the boxes given, then mdat.
inline Bytes cr3(std::initializer_list<Bytes> boxes) {
  Bytes out = box("ftyp", bytes(std::string_view("crx \0\0\0\1crx isom", 16)));
  for (const Bytes &b : boxes) out.insert(out.end(), b.begin(), b.end());
  return cat({out, box("mdat", Bytes(64, 0xAB))});
}

// ASCII text in UTF-16 (width 2) or UTF-32 (width 4), either byte order,
// with a byte order mark first when `bom`.
inline Bytes encoded(std::string_view ascii, std::size_t width, bool big_endian, bool bom) {
  Bytes out;
  if (bom) put(out, 0xFEFF, width, big_endian);
  for (const char c : ascii) put(out, static_cast<unsigned char>(c), width, big_endian);
  return out;
}

}  // namespace testing_containers

#endif
