// The planner of HEIF and AVIF files.  The XMP is an item of the top-level
// meta box (type "mime", content type application/rdf+xml): the new packet
// goes into a new mdat box right after the meta box, and the XMP item's
// location (iloc) points there; a file without an XMP item gets one (an
// infe in iinf, an iloc entry and a cdsc reference to the primary item in
// iref).  The old packet's bytes stay where they were, no longer pointed to.
//
// The meta box grows, so everything after it moves: every item location
// that is a file offset (construction method 0) past the meta box is moved
// with it.  Only files whose top-level boxes are known to hold no other
// file offsets are rewritten (ftyp, meta, mdat, free, skip, uuid): a
// sequence's moov, a sidx or anything unknown is refused.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/boxes.hpp"
#include "found.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::isobmff {
namespace {

// Largest iloc box rebuilt in memory, and most extents of all items: far
// beyond any image's (a grid image of a phone has a few dozen items).
constexpr std::uint64_t max_iloc = 4u << 20;
constexpr std::uint64_t max_extents = 1u << 18;
// Most boxes at the top level and in the meta box.
constexpr std::uint64_t max_children = 4096;

constexpr std::string_view rdf = "application/rdf+xml";

// A box's header as it is stored, with the bounds of the box.
struct Header {
  std::uint32_t type = 0;
  std::uint64_t start = 0, data = 0, end = 0;
  bool large = false;  // a 64-bit size
};

// The box at `pos` of a structure that ends at `end`, strictly: a size that
// is smaller than its header or runs past the end is refused.
Header box_at(Reader &in, std::uint64_t pos, std::uint64_t end, const char *where) {
  const std::string place(where);
  if (end - pos < 8) throw Refusal{"it has bytes " + place + " that are not a box"};
  const bytes h = in.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(16, end - pos)));
  if (h.size() < 8) throw Refusal{"it cannot be read " + place};
  Header b;
  b.start = pos;
  b.type = static_cast<std::uint32_t>(big_endian(h.data() + 4, 4));
  std::uint64_t size = big_endian(h.data(), 4), header = 8;
  if (size == 1) {
    if (h.size() < 16) throw Refusal{"it has a box " + place + " whose size is cut off"};
    size = big_endian(h.data() + 8, 8);
    header = 16;
    b.large = true;
  } else if (size == 0) {
    size = end - pos;
  }
  if (size < header || size > end - pos)
    throw Refusal{"it has a box " + place + " whose size is too small or runs past the end"};
  b.data = pos + header;
  b.end = pos + size;
  return b;
}

void put_number(std::string &out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool fits(std::uint64_t v, std::size_t width) { return width >= 8 || v >> (8 * width) == 0; }

// The four characters of a box type, for a message.
std::string type_name(std::uint32_t type) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char ch = static_cast<char>((type >> shift) & 0xFF);
    name += ch >= 0x20 && ch < 0x7F ? ch : '?';
  }
  return name;
}

// A box header for `payload` bytes, in the form of `old` (a 64-bit size
// stays one); a 32-bit size that no longer fits is refused.
std::string header_for(const Header &old, std::uint64_t payload) {
  std::string h;
  const std::uint64_t size = payload + (old.large ? 16 : 8);
  if (!old.large && !fits(size, 4)) throw Refusal{"its meta box would grow past 4 GiB"};
  put_number(h, old.large ? 1 : size, 4);
  put_number(h, old.type, 4);
  if (old.large) put_number(h, size, 8);
  return h;
}

std::uint64_t number(Cursor &c, std::size_t width, const char *what) {
  std::uint64_t v = 0;
  if (!c.number(width, v)) throw Refusal{std::string("its ") + what + " is cut off"};
  return v;
}

// Bytes [from, to) of the old file, appended to `out` (bounded by the caller).
void append_bytes(Reader &in, std::uint64_t from, std::uint64_t to, std::string &out) {
  while (from < to) {
    const bytes b =
        in.view(from, static_cast<std::size_t>(std::min<std::uint64_t>(max_view, to - from)));
    if (b.empty()) throw Refusal{"it cannot be read"};
    out.append(reinterpret_cast<const char *>(b.data()), b.size());
    from += b.size();
  }
}

struct Items {
  std::uint64_t version = 0, count = 0, count_at = 0;  // count_at: file offset of the count
  std::size_t count_size = 0;
  std::uint64_t entries = 0;  // infe boxes found
  std::uint64_t max_id = 0;
  bool has_xmp = false;
  std::uint64_t xmp_id = 0;
};

// The item list: its count, the largest item ID and the XMP item, chosen as
// the reader chooses it (the first infe of version 2 or 3 of type "mime"
// with content type application/rdf+xml and no content encoding).
Items read_items(Reader &in, const Header &iinf) {
  Items items;
  Cursor c(in, iinf.data, iinf.end);
  items.version = number(c, 1, "item list (iinf)");
  number(c, 3, "item list (iinf)");
  items.count_at = c.pos();
  items.count_size = items.version == 0 ? 2 : 4;
  items.count = number(c, items.count_size, "item list (iinf)");
  std::uint64_t pos = c.pos();
  for (std::uint64_t n = 0; pos < iinf.end; ++n) {
    if (n == max_units) throw Refusal{"its item list (iinf) has too many boxes"};
    const Header infe = box_at(in, pos, iinf.end, "in its item list (iinf)");
    pos = infe.end;
    if (infe.type != four_cc("infe")) continue;
    ++items.entries;
    Cursor e(in, infe.data, infe.end);
    const std::uint64_t v = number(e, 1, "item entry (infe)");
    number(e, 3, "item entry (infe)");
    const std::uint64_t id = number(e, v == 3 ? 4 : 2, "item entry (infe)");
    items.max_id = std::max(items.max_id, id);
    if (v < 2 || v > 3 || items.has_xmp) continue;
    std::uint64_t protection = 0, type = 0;
    if (!e.u16(protection) || !e.u32(type) || type != four_cc("mime")) continue;
    bytes name, content_type, encoding;
    bool too_long = false, long_type = false;
    if (!e.string(name, too_long, 0)) continue;
    if (!e.string(content_type, long_type, rdf.size()) || long_type) continue;
    const bool is_rdf = content_type.size() == rdf.size() &&
                        std::memcmp(content_type.data(), rdf.data(), rdf.size()) == 0;
    if (e.left() > 0 && (!e.string(encoding, too_long, 0) || too_long)) continue;
    if (is_rdf) {
      items.has_xmp = true;
      items.xmp_id = id;
    }
  }
  if (items.entries != items.count)
    throw Refusal{"its item list (iinf) does not hold as many items as it says"};
  return items;
}

// A number in the new iloc that depends on where things end up: an offset
// of data past the meta box (moved by the growth) or the new XMP's place.
struct Site {
  std::size_t at;  // in the new iloc
  std::size_t width;
  std::uint64_t value;  // the old value, or 0 for the XMP's offset
  bool xmp;             // the new XMP's offset
};

struct Locations {
  std::string box;  // the new iloc, whole, before the sites are filled in
  std::vector<Site> sites;
  std::uint64_t max_id = 0;
};

struct Layout {
  std::uint64_t size = 0;                      // of the old file
  std::uint64_t meta_start = 0, meta_end = 0;  // of the old meta box
  bool has_idat = false;
  Header idat;
};

// Rebuilds the iloc: every entry as it was, the offsets of data past the
// meta box marked to be moved, and the XMP item's entry (old or new) a
// single extent at the new packet.
Locations rebuild_locations(Reader &in, const Header &iloc, const Layout &file, bool place_xmp,
                            std::uint64_t xmp_id, std::uint64_t xmp_size) {
  if (iloc.end - iloc.start > max_iloc) throw Refusal{"its item locations (iloc) are too large"};
  Locations out;
  Cursor c(in, iloc.data, iloc.end);
  const char *what = "item locations (iloc)";
  const std::uint64_t version = number(c, 1, what);
  const std::uint64_t flags = number(c, 3, what);
  const std::uint64_t sizes = number(c, 1, what), more = number(c, 1, what);
  if (version > 2) throw Refusal{"its item locations (iloc) are of an unknown version"};
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 15;
  const std::size_t base_size = more >> 4, index_size = version > 0 ? (more & 15) : 0;
  for (std::size_t s : {offset_size, length_size, base_size, index_size})
    if (s != 0 && s != 4 && s != 8)
      throw Refusal{"its item locations (iloc) have fields of an unknown size"};
  const std::size_t id_size = version < 2 ? 2 : 4;
  const std::uint64_t count = number(c, id_size, what);

  std::string &b = out.box;
  put_number(b, version, 1);
  put_number(b, flags, 3);
  put_number(b, sizes, 1);
  put_number(b, more, 1);
  const std::size_t count_at = b.size();
  put_number(b, count, id_size);

  bool xmp_placed = false;
  std::uint64_t extents_seen = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (c.left() == 0) throw Refusal{"its item locations (iloc) hold fewer items than they say"};
    const std::uint64_t id = number(c, id_size, what);
    const std::uint64_t method_field = version > 0 ? number(c, 2, what) : 0;
    const std::uint64_t reference = number(c, 2, what);
    const std::uint64_t base = number(c, base_size, what);
    const std::uint64_t extents = number(c, 2, what);
    out.max_id = std::max(out.max_id, id);
    if (place_xmp && id == xmp_id) {
      if (xmp_placed) throw Refusal{"its item locations (iloc) name the XMP item twice"};
      xmp_placed = true;
      // A packet too large for the reader would be replaced unread, and
      // its properties lost.
      std::uint64_t old_size = 0;
      for (std::uint64_t e = 0; e < extents; ++e) {
        if (++extents_seen > max_extents) throw Refusal{"its items have too many extents"};
        number(c, index_size, what);
        number(c, offset_size, what);
        const std::uint64_t length = number(c, length_size, what);
        old_size += std::min(length == 0 ? file.size : length, file.size);
      }
      if (old_size > xmp_limit) throw Refusal{"its XMP packet is too large to be read"};
      continue;  // written anew below
    }
    const std::uint64_t method = method_field & 15;
    if (reference != 0) throw Refusal{"an item's data lies in another file"};
    put_number(b, id, id_size);
    if (version > 0) put_number(b, method_field, 2);
    put_number(b, reference, 2);
    const std::size_t base_at = b.size();
    put_number(b, base, base_size);
    put_number(b, extents, 2);
    // Where an entry's extents all move, its base offset moves them (as
    // the file was written: the base is where the data starts, and Exiv2
    // reads only the base); otherwise each offset that moves.
    std::vector<Site> moving;
    std::uint64_t staying = 0;
    for (std::uint64_t e = 0; e < extents; ++e) {
      if (++extents_seen > max_extents) throw Refusal{"its items have too many extents"};
      const std::uint64_t index = number(c, index_size, what);
      const std::uint64_t offset = number(c, offset_size, what);
      const std::uint64_t length = number(c, length_size, what);
      put_number(b, index, index_size);
      const std::size_t offset_at = b.size();
      put_number(b, offset, offset_size);
      put_number(b, length, length_size);
      if (offset > ~base) throw Refusal{"an item's data lies outside the file"};
      const std::uint64_t at = base + offset;
      if (method == 0) {
        if (at > file.size || (length != 0 && length > file.size - at))
          throw Refusal{"an item's data lies outside the file"};
        const std::uint64_t end = length == 0 ? file.size : at + length;
        if (at < file.meta_end && end > file.meta_start && end > at)
          throw Refusal{"an item's data lies in the meta box"};
        if (at >= file.meta_end)
          moving.push_back({offset_at, offset_size, offset, false});
        else
          ++staying;
      } else if (method == 1) {
        const std::uint64_t room = file.has_idat ? file.idat.end - file.idat.data : 0;
        if (!file.has_idat || at > room || (length != 0 && length > room - at))
          throw Refusal{"an item's data lies outside its idat box"};
      } else if (method != 2) {
        throw Refusal{"an item is located in a way that is not known"};
      }
    }
    if (!moving.empty() && staying == 0 && base_size > 0) {
      out.sites.push_back({base_at, base_size, base, false});
    } else if (!moving.empty()) {
      // Without offsets every extent starts at the base: none stays.
      out.sites.insert(out.sites.end(), moving.begin(), moving.end());
    }
  }
  // Bytes after the entries (there should be none) stay.
  const std::uint64_t tail_from = c.pos();

  if (!place_xmp) return out;
  // The XMP item: one extent at the new packet.
  if (!fits(xmp_id, id_size)) throw Refusal{"its item locations (iloc) cannot hold a new item ID"};
  if (length_size == 0 || !fits(xmp_size, length_size))
    throw Refusal{"its item locations (iloc) have no room for the length of the XMP"};
  if (offset_size == 0 && base_size == 0)
    throw Refusal{"its item locations (iloc) have no room for the offset of the XMP"};
  put_number(b, xmp_id, id_size);
  if (version > 0) put_number(b, 0, 2);  // construction method 0: in the file
  put_number(b, 0, 2);                   // this file
  // The offset in the base where there is one (Exiv2 reads only the base).
  if (base_size > 0) out.sites.push_back({b.size(), base_size, 0, true});
  put_number(b, 0, base_size);
  put_number(b, 1, 2);
  put_number(b, 0, index_size);
  if (base_size == 0) out.sites.push_back({b.size(), offset_size, 0, true});
  put_number(b, 0, offset_size);
  put_number(b, xmp_size, length_size);
  if (!xmp_placed) {
    if (!fits(count + 1, id_size)) throw Refusal{"its item locations (iloc) are full"};
    std::string n;
    put_number(n, count + 1, id_size);
    b.replace(count_at, id_size, n);
  }
  append_bytes(in, tail_from, iloc.end, b);
  return out;
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  if (parts.iim) throw Refusal{"its IIM lies in the EXIF item, which this writer does not rewrite"};
  // An extent of length 0 would run to the end of the file.
  if (parts.xmp.empty()) throw Refusal{"there is no XMP to write"};
  const std::uint64_t size = in.size();

  // The top-level boxes: one meta box, and nothing that may hold offsets.
  Layout file;
  file.size = size;
  Header meta;
  bool has_meta = false;
  for (std::uint64_t pos = 0, n = 0; pos < size; ++n) {
    if (n == max_children) throw Refusal{"it has too many boxes"};
    const Header box = box_at(in, pos, size, "at the top level");
    pos = box.end;
    if (box.type == four_cc("meta")) {
      if (has_meta) throw Refusal{"it has more than one meta box"};
      meta = box;
      has_meta = true;
    } else if (box.type != four_cc("ftyp") && box.type != four_cc("mdat") &&
               box.type != four_cc("free") && box.type != four_cc("skip") &&
               box.type != four_cc("uuid")) {
      throw Refusal{"it has a top-level box '" + type_name(box.type) +
                    "' that may point into the file (an image sequence, an index or a box "
                    "this writer does not know)"};
    }
  }
  if (!has_meta) throw Refusal{"it has no meta box"};
  file.meta_start = meta.start;
  file.meta_end = meta.end;

  // The meta box's children.
  std::vector<Header> children;
  Header iinf, iloc, iref, pitm;
  bool has_iinf = false, has_iloc = false, has_iref = false, has_pitm = false;
  if (meta.end - meta.data < 4) throw Refusal{"its meta box is cut off"};
  for (std::uint64_t pos = meta.data + 4; pos < meta.end;) {
    if (children.size() == max_children) throw Refusal{"its meta box has too many boxes"};
    const Header child = box_at(in, pos, meta.end, "in its meta box");
    pos = child.end;
    children.push_back(child);
    const auto once = [&](const char(&type)[5], Header &h, bool &has) {
      if (child.type != four_cc(type)) return false;
      if (has) throw Refusal{std::string("its meta box has more than one ") + type + " box"};
      h = child;
      has = true;
      return true;
    };
    if (once("iinf", iinf, has_iinf) || once("iloc", iloc, has_iloc) ||
        once("iref", iref, has_iref) || once("pitm", pitm, has_pitm) ||
        once("idat", file.idat, file.has_idat))
      continue;
    if (child.type == four_cc("hdlr") || child.type == four_cc("dinf") ||
        child.type == four_cc("iprp") || child.type == four_cc("grpl") ||
        child.type == four_cc("free") || child.type == four_cc("skip"))
      continue;
    throw Refusal{"its meta box holds a box '" + type_name(child.type) +
                  "' that this writer does not know"};
  }
  if (!has_iinf || !has_iloc) throw Refusal{"its meta box has no item list or no item locations"};

  const Items items = read_items(in, iinf);
  std::uint64_t primary = 0;
  if (has_pitm) {
    Cursor c(in, pitm.data, pitm.end);
    const std::uint64_t v = number(c, 1, "primary item (pitm)");
    number(c, 3, "primary item (pitm)");
    primary = number(c, v == 0 ? 2 : 4, "primary item (pitm)");
  }

  // First pass over the iloc for its largest item ID (a new item must not
  // take an ID that only the locations know).
  std::uint64_t xmp_id = items.xmp_id;
  const bool new_item = !items.has_xmp;
  if (new_item) {
    const Locations probe = rebuild_locations(in, iloc, file, false, 0, 0);
    const std::uint64_t top = std::max({items.max_id, probe.max_id, primary});
    if (top >= 0xFFFFFFFFu) throw Refusal{"it has no item ID left for the XMP"};
    xmp_id = top + 1;
  }
  Locations locations = rebuild_locations(in, iloc, file, true, xmp_id, parts.xmp.size());

  // The new item's entry and its reference to the primary item.
  std::string infe, reference;
  if (new_item) {
    const bool wide = xmp_id > 0xFFFF;
    std::string body;
    put_number(body, wide ? 3 : 2, 1);
    put_number(body, 0, 3);
    put_number(body, xmp_id, wide ? 4 : 2);
    put_number(body, 0, 2);  // no protection
    body += "mime";
    body += std::string_view("XMP\0", 4);
    body += rdf;
    body += '\0';
    put_number(infe, body.size() + 8, 4);
    infe += "infe";
    infe += body;
    if (!fits(items.count + 1, items.count_size)) throw Refusal{"its item list (iinf) is full"};
    if (has_pitm) {
      std::uint64_t iref_version = wide ? 1 : 0;
      if (has_iref) {
        Cursor c(in, iref.data, iref.end);
        iref_version = number(c, 1, "item references (iref)");
        if (iref_version > 1) throw Refusal{"its item references (iref) are of an unknown version"};
        if (iref_version == 0 && wide)
          throw Refusal{"its item references (iref) cannot hold a new item ID"};
      }
      const std::size_t id_size = iref_version == 0 ? 2 : 4;
      if (!fits(primary, id_size)) throw Refusal{"its primary item has an ID that is too large"};
      put_number(reference, 8 + 2 * id_size + 2, 4);
      reference += "cdsc";
      put_number(reference, xmp_id, id_size);
      put_number(reference, 1, 2);
      put_number(reference, primary, id_size);
      if (!has_iref) {
        std::string box;
        put_number(box, 12 + reference.size(), 4);
        box += "iref";
        put_number(box, iref_version, 1);
        put_number(box, 0, 3);
        reference = box + reference;
      }
    }
  }

  // The sizes of the new meta box and of what follows it.
  // (A meta box that ran to the end of the file gets its size written.)
  const std::uint64_t meta_payload = (meta.end - meta.data) - (iloc.end - iloc.data) +
                                     locations.box.size() + infe.size() + reference.size();
  const std::string meta_header = header_for(meta, meta_payload);
  const std::uint64_t new_meta_size = meta_header.size() + meta_payload;
  const std::uint64_t old_meta_size = meta.end - meta.start;
  std::string xmp_box;
  if (!fits(parts.xmp.size() + 8, 4)) throw Refusal{"the XMP is too large"};
  put_number(xmp_box, parts.xmp.size() + 8, 4);
  xmp_box += "mdat";
  const std::uint64_t xmp_at = meta.start + new_meta_size + xmp_box.size();
  const std::uint64_t new_size = new_meta_size + xmp_box.size() + parts.xmp.size();
  // An old XMP item of many extents takes more room than the new one.
  if (new_size < old_meta_size) throw Refusal{"its XMP item is in too many pieces"};
  const std::uint64_t moved = new_size - old_meta_size;
  for (const Site &s : locations.sites) {
    const std::uint64_t v = s.xmp ? xmp_at : s.value + moved;
    if (v < s.value || !fits(v, s.width))
      throw Refusal{"an item's offset would no longer fit in its field of the item locations"};
    std::string n;
    put_number(n, v, s.width);
    locations.box.replace(s.at, s.width, n);
  }

  // The new file: what precedes the meta box, the meta box with its item
  // list, locations and references rewritten, the XMP, the rest.
  out.copy(0, meta.start);
  out.put(meta_header);
  out.copy(meta.data, 4);
  for (const Header &child : children) {
    if (child.start == iloc.start) {
      out.put(header_for(iloc, locations.box.size()));
      out.put(std::move(locations.box));
    } else if (child.start == iinf.start && new_item) {
      out.put(header_for(iinf, (iinf.end - iinf.data) + infe.size()));
      out.copy(iinf.data, items.count_at - iinf.data);
      std::string count;
      put_number(count, items.count + 1, items.count_size);
      out.put(count);
      out.copy(items.count_at + items.count_size, iinf.end - items.count_at - items.count_size);
      out.put(infe);
      if (!has_iref) out.put(reference);
    } else if (has_iref && child.start == iref.start && new_item && !reference.empty()) {
      out.put(header_for(iref, (iref.end - iref.data) + reference.size()));
      out.copy(iref.data, iref.end - iref.data);
      out.put(reference);
    } else {
      out.copy(child.start, child.end - child.start);
    }
  }
  out.put(xmp_box);
  out.put(parts.xmp);
  out.copy(meta.end, size - meta.end);
}

}  // namespace pixmark::detail::rewrite::isobmff
