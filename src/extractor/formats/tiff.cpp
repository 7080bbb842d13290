#include "formats/tiff.hpp"

#include <algorithm>
#include <cstring>

#include "formats/cursor.hpp"

namespace pixmark::detail::tiff {
namespace {

constexpr unsigned tag_xmp = 700;
constexpr unsigned tag_iptc = 33723;
constexpr unsigned tag_photoshop = 34377;
constexpr unsigned tag_description = PIXMARK_EXIF_IMAGE_DESCRIPTION;
constexpr unsigned tag_copyright = PIXMARK_EXIF_COPYRIGHT;
constexpr unsigned tag_exif_ifd = 34665;
constexpr std::size_t ifd_window = 16384;

// Bytes per value of each TIFF type, 0 for a type TIFF does not define.
unsigned type_size(std::uint64_t type) {
  static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < std::size(sizes) ? sizes[type] : 0;
}

struct Layout {
  bool big_endian = false;
  bool big = false;  // BigTIFF: 8-byte counts and offsets, 20-byte entries
  std::uint64_t ifd0 = 0;
};

// Inlined into both readers of IFD0, as it was into the one before EXIF.
[[gnu::always_inline]] inline bool read_header(Reader &in, std::uint64_t base, std::uint64_t end,
                                               Layout &layout) {
  if (base >= end || end - base < 8) return false;
  const bytes h = in.view(base, static_cast<std::size_t>(std::min<std::uint64_t>(16, end - base)));
  if (h.size() < 8) return false;
  const auto is = [h](const char *magic) { return std::memcmp(h.data(), magic, 4) == 0; };
  if (is("II*\0") || is("IIRO") || is("IIRS") || is("IIU\0") || is("II\xBC\x01")) {
    layout.ifd0 = little_endian(h.data() + 4, 4);
  } else if (is("MM\0*")) {
    layout.big_endian = true;
    layout.ifd0 = big_endian(h.data() + 4, 4);
  } else if (is("II+\0") || is("MM\0+")) {
    // The size of an offset, then two zero bytes, then the offset of IFD0.
    layout.big_endian = h[0] == 'M';
    layout.big = true;
    if (h.size() < 16) return false;
    const auto number = [&layout](const unsigned char *p, std::size_t width) {
      return layout.big_endian ? big_endian(p, width) : little_endian(p, width);
    };
    if (number(h.data() + 4, 2) != 8) return false;
    layout.ifd0 = number(h.data() + 8, 8);
  } else {
    return false;
  }
  return true;
}

// Reads the entries of the IFD at `ifd` (an offset from `base`) of the
// TIFF structure in [base, end): `value_of(tag)` gives the Value that an
// entry of that tag fills, or null for a tag of no interest; of two
// entries with the same tag the first counts.  Returns false when the IFD
// states more entries than are walked (max_units).
template <class ValueOf>
bool read_ifd(Reader &in, const Layout &layout, std::uint64_t base, std::uint64_t end,
              std::uint64_t ifd, ValueOf &&value_of) {
  const std::uint64_t data_size = end - base;
  if (ifd >= data_size) return true;
  const bool be = layout.big_endian;
  const std::size_t count_width = layout.big ? 8 : 2;
  const std::size_t field_width = layout.big ? 8 : 4;
  const std::size_t entry_size = layout.big ? 20 : 12;
  // Writers put the values of an IFD's entries beside it (libtiff right
  // after it, at the end of the file): one read of the IFD and what
  // follows brings them at hand with it, where reading only the entries
  // would cost another read for the values.
  in.view(base + ifd,
          static_cast<std::size_t>(std::min<std::uint64_t>(ifd_window, data_size - ifd)));
  Cursor c(in, base + ifd, end);
  std::uint64_t count = 0;
  if (!c.number(count_width, count, be)) return true;
  const bool cut = count > max_units && c.left() / entry_size > max_units;
  count = std::min({count, c.left() / entry_size, max_units});
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = c.pos();
    bytes e;
    if (!c.take(entry_size, e)) break;
    const auto number = [be, &e](std::size_t from, std::size_t width) {
      return be ? big_endian(e.data() + from, width) : little_endian(e.data() + from, width);
    };
    const std::uint64_t tag = number(0, 2);
    Value *value = value_of(tag);
    if (!value || value->found) continue;
    const std::uint64_t type = number(2, 2);
    const unsigned size = type_size(type);
    const std::uint64_t n = number(4, field_width);
    if (size == 0 || n > ~std::uint64_t{0} / size) continue;
    const std::uint64_t bytes_total = n * size;
    std::uint64_t offset;
    if (bytes_total <= field_width) {
      offset = at + 4 + field_width;  // inline, in the entry itself
    } else {
      const std::uint64_t from = number(4 + field_width, field_width);
      if (from >= data_size || bytes_total > data_size - from) continue;
      offset = base + from;
    }
    *value = {true, static_cast<std::uint16_t>(type), offset, bytes_total};
  }
  return !cut;
}

// The EXIF tags read from the Exif IFD.
constexpr unsigned exif_ifd_tags[] = {
    PIXMARK_EXIF_DATE_TIME_ORIGINAL, PIXMARK_EXIF_OFFSET_TIME_ORIGINAL,
    PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL, PIXMARK_EXIF_IMAGE_UNIQUE_ID};

// A value of EXIF's text tags: BYTE, ASCII or UNDEFINED.
bool is_text_type(std::uint16_t type) { return type == 1 || type == 2 || type == 7; }

// Copies an EXIF tag's value to its slot, cut at its limit.
void take_value(Reader &in, const Value &value, unsigned tag, Found &found) {
  if (!value.found || !is_text_type(value.type)) return;
  Slot *slot = found.exif_value(tag);
  slot->present = true;
  copy_bytes(in, value.offset, value.size, slot->sink);
  if (slot->sink.dropped()) found.limits |= PIXMARK_LIMIT_EXIF;
}

// The EXIF tags of IFD0 (read already) and of the Exif IFD it points to.
void take_exif(Reader &in, std::uint64_t base, std::uint64_t end, const ExifIfd0 &ifd0,
               Found &found) {
  if (ifd0.cut) found.limits |= PIXMARK_LIMIT_EXIF;
  take_value(in, ifd0.description, PIXMARK_EXIF_IMAGE_DESCRIPTION, found);
  take_value(in, ifd0.copyright, PIXMARK_EXIF_COPYRIGHT, found);
  // The Exif IFD's offset: a LONG or IFD (an 8-byte LONG8 or IFD8 in
  // BigTIFF), the first if there are more.
  const Value &pointer = ifd0.exif_ifd;
  if (!pointer.found) return;
  const std::size_t width = pointer.type == 4 || pointer.type == 13    ? 4
                            : pointer.type == 16 || pointer.type == 18 ? 8
                                                                       : 0;
  if (width == 0 || pointer.size < width) return;
  const bytes b = in.view(pointer.offset, width);
  if (b.size() < width) return;
  const std::uint64_t ifd =
      ifd0.big_endian ? big_endian(b.data(), width) : little_endian(b.data(), width);
  Layout layout;
  layout.big_endian = ifd0.big_endian;
  layout.big = ifd0.big;
  Value values[std::size(exif_ifd_tags)];
  const bool whole = read_ifd(in, layout, base, end, ifd, [&values](std::uint64_t tag) -> Value * {
    for (std::size_t i = 0; i < std::size(exif_ifd_tags); ++i)
      if (exif_ifd_tags[i] == tag) return &values[i];
    return nullptr;
  });
  if (!whole) found.limits |= PIXMARK_LIMIT_EXIF;
  for (std::size_t i = 0; i < std::size(exif_ifd_tags); ++i)
    take_value(in, values[i], exif_ifd_tags[i], found);
}

}  // namespace

bool read_ifd0(Reader &in, std::uint64_t base, std::uint64_t end, Ifd0 &ifd0) {
  ifd0 = {};
  Layout layout;
  if (!read_header(in, base, end, layout)) return false;
  const std::uint64_t data_size = end - base;
  if (layout.ifd0 >= data_size) return true;
  const bool be = layout.big_endian;
  const std::size_t count_width = layout.big ? 8 : 2;
  const std::size_t field_width = layout.big ? 8 : 4;
  const std::size_t entry_size = layout.big ? 20 : 12;
  // Writers put the values of IFD0's entries beside it (libtiff right
  // after it, at the end of the file): one read of the IFD and what
  // follows brings them at hand with it, where reading only the entries
  // would cost another read for the values.
  in.view(base + layout.ifd0,
          static_cast<std::size_t>(std::min<std::uint64_t>(ifd_window, data_size - layout.ifd0)));
  Cursor c(in, base + layout.ifd0, end);
  std::uint64_t count = 0;
  if (!c.number(count_width, count, be)) return true;
  count = std::min({count, c.left() / entry_size, max_units});
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = c.pos();
    bytes e;
    if (!c.take(entry_size, e)) break;
    const auto number = [be, &e](std::size_t from, std::size_t width) {
      return be ? big_endian(e.data() + from, width) : little_endian(e.data() + from, width);
    };
    const std::uint64_t tag = number(0, 2);
    Value *value = tag == tag_iptc        ? &ifd0.iptc
                   : tag == tag_photoshop ? &ifd0.photoshop
                   : tag == tag_xmp       ? &ifd0.xmp
                                          : nullptr;
    if (!value || value->found) continue;
    const unsigned size = type_size(number(2, 2));
    const std::uint64_t n = number(4, field_width);
    if (size == 0 || n > ~std::uint64_t{0} / size) continue;
    const std::uint64_t bytes_total = n * size;
    std::uint64_t offset;
    if (bytes_total <= field_width) {
      offset = at + 4 + field_width;  // inline, in the entry itself
    } else {
      const std::uint64_t from = number(4 + field_width, field_width);
      if (from >= data_size || bytes_total > data_size - from) continue;
      offset = base + from;
    }
    *value = {true, 0, offset, bytes_total};
  }
  return true;
}

bool read_ifd0(Reader &in, std::uint64_t base, std::uint64_t end, Ifd0 &ifd0, ExifIfd0 &exif) {
  ifd0 = {};
  exif = {};
  Layout layout;
  if (!read_header(in, base, end, layout)) return false;
  exif.big_endian = layout.big_endian;
  exif.big = layout.big;
  exif.cut = !read_ifd(in, layout, base, end, layout.ifd0, [&](std::uint64_t tag) -> Value * {
    switch (tag) {
      case tag_iptc: return &ifd0.iptc;
      case tag_photoshop: return &ifd0.photoshop;
      case tag_xmp: return &ifd0.xmp;
      case tag_description: return &exif.description;
      case tag_copyright: return &exif.copyright;
      case tag_exif_ifd: return &exif.exif_ifd;
      default: return nullptr;
    }
  });
  return true;
}

void read_iim(Reader &in, const Value &value, Sink &iim, Slot *block) {
  const std::size_t start = iim.size();
  const bytes b = in.view(value.offset, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            value.size, std::min(iim.room(), iim_limit))));
  iim.append(b);
  // Stored as byte-swapped 32-bit words (some writers took the IIM for an
  // array of LONG values): each group of four bytes reversed, the last one
  // as if padded with zeros, and the length kept.
  if (b.size() >= 4 && b[0] != 0x1C && b[3] == 0x1C) {
    unsigned char *p = iim.data() + start;
    const std::size_t n = iim.size() - start;
    for (std::size_t at = 0; at < n; at += 4) {
      unsigned char group[4] = {};
      const std::size_t r = std::min<std::size_t>(4, n - at);
      std::memcpy(group, p + at, r);
      for (std::size_t i = 0; i < r; ++i) p[at + i] = group[3 - i];
    }
  }
  if (block) copy_bytes(in, value.offset, value.size, block->sink);
}

namespace {

// What the TIFF container's IFD0 holds besides EXIF.
void take_ifd0(Reader &in, const Ifd0 &ifd0, Found &found) {
  if (found.want_iim && ifd0.iptc.found) {
    found.iim_block.present = true;
    read_iim(in, ifd0.iptc, found.iim.sink, &found.iim_block);
  }
  if (ifd0.photoshop.found) {
    if (Slot *place = found.elsewhere("IFD0/34377/8BIM-0404")) {
      const ResourceExtras extras{nullptr, &found.digest, nullptr};
      ResourceStream stream(place->sink, &extras);
      walk_resources(in, ifd0.photoshop.offset, ifd0.photoshop.offset + ifd0.photoshop.size, stream,
                     max_units);
    }
  }
  if (ifd0.xmp.found && ifd0.xmp.size <= xmp_limit && found.take_xmp())
    copy_bytes(in, ifd0.xmp.offset, ifd0.xmp.size, found.xmp.sink);
}

// The TIFF container with EXIF: its own IFD0 is its EXIF block.  Apart
// from the finds without EXIF, so that they cost what they did.
[[gnu::noinline]] void find_with_exif(Reader &in, Found &found) {
  Ifd0 ifd0;
  ExifIfd0 exif;
  if (!read_ifd0(in, 0, in.size(), ifd0, exif)) return;
  take_ifd0(in, ifd0, found);
  if (found.take_exif()) take_exif(in, 0, in.size(), exif, found);
}

// An EXIF block taken for its EXIF tags, and its IIM to `location` when
// that is given.
[[gnu::noinline]] void exif_block(Reader &in, std::uint64_t pos, std::uint64_t end, Found &found,
                                  const char *location) {
  if (pos >= end) return;
  if (starts_with(in.view(pos, 6), "Exif\0\0", 6)) pos += std::min<std::uint64_t>(6, end - pos);
  Ifd0 ifd0;
  ExifIfd0 exif;
  if (!read_ifd0(in, pos, end, ifd0, exif)) return;
  if (location && ifd0.iptc.found)
    if (Slot *place = found.elsewhere(location)) read_iim(in, ifd0.iptc, place->sink, nullptr);
  take_exif(in, pos, end, exif, found);
}

}  // namespace

void find(Reader &in, Found &found) {
  if (found.want_exif) return find_with_exif(in, found);
  Ifd0 ifd0;
  if (!read_ifd0(in, 0, in.size(), ifd0)) return;
  take_ifd0(in, ifd0, found);
}

bool find_exif(Reader &in, std::uint64_t pos, std::uint64_t end, Found &found, const char *location,
               bool exif_place) {
  if (exif_place && found.take_exif()) {
    exif_block(in, pos, end, found, found.want_iim ? location : nullptr);
    return true;
  }
  // Only the IIM.
  if (!found.want_iim || !location || pos >= end) return false;
  if (starts_with(in.view(pos, 6), "Exif\0\0", 6)) pos += std::min<std::uint64_t>(6, end - pos);
  Ifd0 ifd0;
  if (!read_ifd0(in, pos, end, ifd0) || !ifd0.iptc.found) return false;
  if (Slot *place = found.elsewhere(location)) read_iim(in, ifd0.iptc, place->sink, nullptr);
  return false;
}

bool find_exif(bytes exif, Found &found, const char *location, bool exif_place) {
  Reader mem(exif.data(), exif.size());
  return find_exif(mem, 0, exif.size(), found, location, exif_place);
}

}  // namespace pixmark::detail::tiff
