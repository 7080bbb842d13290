// HEIF and AVIF (ISO BMFF): the items of the first top-level meta box.  XMP
// is an item of type "mime" with content type application/rdf+xml, EXIF an
// item of type "Exif"; iloc says where their bytes are, in the file or in
// the meta box's idat.
#include <cstring>
#include <string_view>
#include <vector>

#include "formats/boxes.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"

namespace pixmark::detail::isobmff {
namespace {

// Extents of one item at most: XMP and EXIF items have one.
constexpr std::size_t max_extents = 256;

struct Item {
  bool found = false;
  std::uint64_t id = 0;
};

struct Extent {
  std::uint64_t offset, length;
};

struct Location {
  bool found = false;
  std::uint64_t method = 0;
  std::vector<Extent> extents;
};

struct Meta {
  Box iinf, iloc, idat;
  bool has_iinf = false, has_iloc = false, has_idat = false;
};

bool full_box(Cursor &c, std::uint64_t &version) {
  std::uint64_t flags = 0;
  return c.u8(version) && c.number(3, flags);
}

// The XMP and EXIF items, in iinf order: infe boxes of version 2 and 3.
void read_items(Reader &in, const Box &iinf, Item &xmp, Item &exif) {
  Cursor c(in, iinf.data, iinf.end);
  std::uint64_t version = 0, count = 0;
  if (!full_box(c, version) || !c.number(version == 0 ? 2 : 4, count)) return;
  std::uint64_t pos = c.pos();
  Box infe;
  for (std::uint64_t n = 0; n < max_units && read_box(in, pos, iinf.end, infe); ++n) {
    pos = infe.end;
    if (infe.type != four_cc("infe")) continue;
    Cursor e(in, infe.data, infe.end);
    std::uint64_t v = 0, id = 0, protection = 0, type = 0;
    if (!full_box(e, v) || v < 2 || v > 3) continue;
    if (!e.number(v == 2 ? 2 : 4, id) || !e.u16(protection) || !e.u32(type)) continue;
    bytes name, content_type, encoding;
    bool too_long = false, long_type = false;
    if (!e.string(name, too_long, 0)) continue;
    if (type == four_cc("mime") && !xmp.found) {
      constexpr std::string_view rdf = "application/rdf+xml";
      if (!e.string(content_type, long_type, rdf.size()) || long_type) continue;
      // Compared before the next read moves the reader's block.
      const bool is_rdf = content_type.size() == rdf.size() &&
                          std::memcmp(content_type.data(), rdf.data(), rdf.size()) == 0;
      // A content encoding, if there is one, must be empty.
      if (e.left() > 0 && (!e.string(encoding, too_long, 0) || too_long)) continue;
      if (is_rdf) xmp = {true, id};
    } else if (type == four_cc("Exif") && !exif.found) {
      exif = {true, id};
    }
  }
}

// The locations of the items `a` and `b` (the first iloc entry of each).
void read_locations(Reader &in, const Box &iloc, const Item &a, Location &la, const Item &b,
                    Location &lb) {
  Cursor c(in, iloc.data, iloc.end);
  std::uint64_t version = 0, sizes = 0, more = 0, count = 0;
  if (!full_box(c, version) || version > 2 || !c.u8(sizes) || !c.u8(more)) return;
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 15;
  const std::size_t base_size = more >> 4, index_size = version > 0 ? (more & 15) : 0;
  for (std::size_t s : {offset_size, length_size, base_size, index_size})
    if (s != 0 && s != 4 && s != 8) return;
  if (!c.number(version < 2 ? 2 : 4, count)) return;
  // Items and extents together, so that the walk is bounded even where an
  // extent takes no bytes at all (every size 0) and 65,535 of them claim
  // each entry.
  std::uint64_t budget = max_units;
  for (std::uint64_t i = 0; i < count && budget > 0; ++i, --budget) {
    std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
    if (!c.number(version < 2 ? 2 : 4, id)) return;
    if (version > 0 && !c.u16(method)) return;
    method &= 15;
    if (!c.u16(reference) || !c.number(base_size, base) || !c.u16(extents)) return;
    Location *l = (a.found && id == a.id && !la.found)   ? &la
                  : (b.found && id == b.id && !lb.found) ? &lb
                                                         : nullptr;
    if (l) {
      l->found = true;
      l->method = method;
      l->extents.clear();
    }
    for (std::uint64_t e = 0; e < extents; ++e) {
      if (budget-- == 0) return;
      std::uint64_t index = 0, offset = 0, length = 0;
      if (!c.number(index_size, index) || !c.number(offset_size, offset) ||
          !c.number(length_size, length))
        return;
      if (!l) continue;
      // Data in another file, or more pieces than an item of metadata
      // has: the item is not read.
      if (reference != 0 || l->extents.size() == max_extents || offset > ~base) {
        l->method = ~std::uint64_t{0};
        continue;
      }
      l->extents.push_back({base + offset, length});
    }
  }
}

// Appends the bytes of an item to `sink`; false when an extent lies outside
// the data it points into, or the item is located in a way not read here.
bool read_item(Reader &in, const Meta &meta, const Location &l, Sink &sink) {
  std::uint64_t start = 0, end = in.size();
  if (l.method == 1) {
    if (!meta.has_idat) return false;
    start = meta.idat.data;
    end = meta.idat.end;
  } else if (l.method != 0) {
    return false;
  }
  for (const Extent &e : l.extents) {
    if (e.offset >= end - start) return false;
    const std::uint64_t at = start + e.offset;
    // Length 0: to the end of the data.
    const std::uint64_t length = e.length == 0 ? end - at : e.length;
    if (length > end - at) return false;
    copy_bytes(in, at, length, sink);
    if (sink.dropped()) return false;
  }
  return true;
}

void read_meta(Reader &in, const Box &box, Found &found) {
  Meta meta;
  Cursor c(in, box.data, box.end);
  std::uint64_t version = 0;
  if (!full_box(c, version)) return;
  std::uint64_t pos = c.pos();
  Box child;
  for (std::uint64_t n = 0; n < max_units && read_box(in, pos, box.end, child); ++n) {
    pos = child.end;
    if (child.type == four_cc("iinf") && !meta.has_iinf) {
      meta.iinf = child;
      meta.has_iinf = true;
    } else if (child.type == four_cc("iloc") && !meta.has_iloc) {
      meta.iloc = child;
      meta.has_iloc = true;
    } else if (child.type == four_cc("idat") && !meta.has_idat) {
      meta.idat = child;
      meta.has_idat = true;
    }
  }
  if (!meta.has_iinf || !meta.has_iloc) return;
  Item xmp, exif;
  read_items(in, meta.iinf, xmp, exif);
  if (!found.want_xmp) xmp = {};
  if (!found.want_iim && !found.want_exif) exif = {};
  Location xmp_at, exif_at;
  read_locations(in, meta.iloc, xmp, xmp_at, exif, exif_at);
  if (xmp_at.found && found.take_xmp() && !read_item(in, meta, xmp_at, found.xmp.sink))
    found.xmp.clear();
  if (exif_at.found) {
    found.scratch.clear();
    Sink exif_data(found.scratch, exif_limit);
    if (!read_item(in, meta, exif_at, exif_data) && !exif_data.dropped()) return;
    // The EXIF item starts with the offset of its TIFF header after these
    // four bytes (6 when "Exif\0\0" comes first).
    const bytes data = exif_data.view();
    if (data.size() < 4) return;
    const std::uint64_t offset = big_endian(data.data(), 4);
    if (offset > data.size() - 4) return;
    // An item cut at exif_limit gives what lies within it.
    if (tiff::find_exif(data.subspan(4 + static_cast<std::size_t>(offset)), found,
                        "HEIF-Exif/IFD0/33723") &&
        exif_data.dropped())
      found.limits |= PIXMARK_LIMIT_EXIF;
  }
}

}  // namespace

void find(Reader &in, Found &found) {
  std::uint64_t pos = 0;
  Box box;
  for (std::uint64_t n = 0; n < max_boxes && read_box(in, pos, in.size(), box); ++n) {
    if (box.type == four_cc("meta")) {
      read_meta(in, box, found);
      return;
    }
    pos = box.end;
  }
}

}  // namespace pixmark::detail::isobmff
