// The planner of TIFF, BigTIFF and DNG files.
//
// Only IFD0 changes.  The new values of its XMP (700), IPTC-NAA (33723) and
// Photoshop resources (34377) go at the end of the file, each at an even
// offset, and IFD0's entries point there; a value that fits in the entry's
// field is stored in it.  IFD0 itself is rewritten where it is when it keeps
// its number of entries, else it goes at the end too and the header points
// to it.  Nothing else moves: strips, tiles, SubIFDs, the EXIF IFD, maker
// notes and every other value stay at their offsets, so the offsets inside
// them stay valid.  The old values of the rewritten tags stay in the file,
// unreferenced.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "found.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::tiff {
namespace {

constexpr unsigned tag_xmp = 700;
constexpr unsigned tag_iptc = 33723;
constexpr unsigned tag_photoshop = 34377;
constexpr unsigned type_byte = 1;
constexpr unsigned type_long = 4;
constexpr unsigned type_undefined = 7;
// More entries than any writer puts in IFD0: a count beyond it is taken
// for damage.
constexpr std::uint64_t max_entries = 4096;
// The Photoshop resources of tag 34377 are held in memory to be rewritten.
constexpr std::uint64_t max_resources = 16u << 20;

// Bytes per value of each TIFF type, 0 for a type TIFF does not define.
unsigned type_size(std::uint64_t type) {
  static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < std::size(sizes) ? sizes[type] : 0;
}

struct Layout {
  bool be = false;   // big-endian ("MM")
  bool big = false;  // BigTIFF
  std::size_t header = 8;
  std::size_t count_width = 2;
  std::size_t field = 4;  // width of an entry's count and of its value field
  std::size_t entry = 12;

  std::uint64_t number(const unsigned char *p, std::size_t width) const {
    return be ? big_endian(p, width) : little_endian(p, width);
  }
  void put(std::string &out, std::uint64_t v, std::size_t width) const {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (be ? width - 1 - i : i);
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  }
};

struct Entry {
  unsigned tag = 0;
  unsigned type = 0;
  std::string raw;  // the entry as stored, when it is kept as it is
  // A new value: its bytes (stored inline or at the end of the file).
  bool fresh = false;
  std::uint64_t count = 0;
  std::string value;
};

// `len` bytes at `offset`, all of them or a refusal.
std::string read_bytes(Reader &in, std::uint64_t offset, std::uint64_t len, const char *what) {
  std::string out;
  out.reserve(static_cast<std::size_t>(len));
  while (len > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, max_view));
    const bytes b = in.view(offset, want);
    if (b.size() < want) throw Refusal{std::string(what) + " cannot be read in full"};
    out.append(reinterpret_cast<const char *>(b.data()), b.size());
    offset += want;
    len -= want;
  }
  return out;
}

Layout read_header(Reader &in, std::uint64_t &ifd0) {
  const bytes h = in.view(0, 16);
  const auto is = [h](const char *magic) {
    return h.size() >= 4 && std::memcmp(h.data(), magic, 4) == 0;
  };
  Layout l;
  if (is("IIRO") || is("IIRS") || is("IIU\0")) throw Refusal{"a raw file is not rewritten"};
  if (is("II*\0") || is("MM\0*")) {
    l.be = h[0] == 'M';
    if (h.size() < 8) throw Refusal{"the TIFF header is cut short"};
    ifd0 = l.number(h.data() + 4, 4);
  } else if (is("II+\0") || is("MM\0+")) {
    l.be = h[0] == 'M';
    l.big = true;
    l.header = 16;
    l.count_width = 8;
    l.field = 8;
    l.entry = 20;
    if (h.size() < 16) throw Refusal{"the BigTIFF header is cut short"};
    if (l.number(h.data() + 4, 2) != 8 || l.number(h.data() + 6, 2) != 0)
      throw Refusal{"the BigTIFF header has an offset size other than 8"};
    ifd0 = l.number(h.data() + 8, 8);
  } else {
    throw Refusal{"it is not a TIFF file"};
  }
  return l;
}

// The type of a rewritten value: the old one where it can hold the new
// bytes (a whole number of values), else `fallback`.
unsigned keep_type(const Entry *old, std::size_t size, std::initializer_list<unsigned> allowed,
                   unsigned fallback) {
  if (!old) return fallback;
  for (const unsigned t : allowed)
    if (old->type == t && size % type_size(t) == 0) return t;
  return fallback;
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  const std::uint64_t size = in.size();
  std::uint64_t ifd0 = 0;
  const Layout l = read_header(in, ifd0);

  // IFD0: its entries and the link to the next IFD.
  if (ifd0 < l.header || ifd0 >= size || size - ifd0 < l.count_width)
    throw Refusal{"its first directory (IFD0) lies outside the file"};
  const bytes c = in.view(ifd0, l.count_width);
  if (c.size() < l.count_width) throw Refusal{"its first directory (IFD0) cannot be read"};
  const std::uint64_t count = l.number(c.data(), l.count_width);
  if (count == 0) throw Refusal{"its first directory (IFD0) has no entries"};
  if (count > max_entries) throw Refusal{"its first directory (IFD0) has too many entries"};
  const std::uint64_t ifd_size = l.count_width + count * l.entry + l.field;
  if (ifd_size > size - ifd0) throw Refusal{"its first directory (IFD0) runs past the end"};
  const std::string table =
      read_bytes(in, ifd0 + l.count_width, count * l.entry + l.field, "its first directory (IFD0)");
  const std::string next_link = table.substr(static_cast<std::size_t>(count * l.entry));

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count) + 3);
  const Entry *old_xmp = nullptr, *old_iptc = nullptr, *old_photoshop = nullptr;
  std::uint64_t photoshop_at = 0, photoshop_size = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto *e = reinterpret_cast<const unsigned char *>(table.data()) + i * l.entry;
    Entry entry;
    entry.tag = static_cast<unsigned>(l.number(e, 2));
    entry.type = static_cast<unsigned>(l.number(e + 2, 2));
    entry.raw.assign(reinterpret_cast<const char *>(e), l.entry);
    // An entry of no type that TIFF defines is damage: what else of the
    // directory is sound cannot be told.
    if (type_size(entry.type) == 0)
      throw Refusal{"its first directory (IFD0) has an entry of a type that TIFF does not define"};
    if (entry.tag == tag_xmp || entry.tag == tag_iptc || entry.tag == tag_photoshop) {
      // The value of a tag that the reader reads must be where the entry
      // says; a damaged one is not guessed at.
      const std::string what = entry.tag == tag_xmp    ? "its XMP (tag 700)"
                               : entry.tag == tag_iptc ? "its IPTC-NAA (tag 33723)"
                                                       : "its Photoshop resources (tag 34377)";
      const unsigned unit = type_size(entry.type);
      const std::uint64_t n = l.number(e + 4, l.field);
      if (unit == 0) throw Refusal{what + " has a type that TIFF does not define"};
      if (n > size / unit) throw Refusal{what + " runs past the end of the file"};
      const std::uint64_t total = n * unit;
      std::uint64_t at = ifd0 + l.count_width + i * l.entry + 4 + l.field;
      if (total > l.field) {
        at = l.number(e + 4 + l.field, l.field);
        if (at > size || total > size - at) throw Refusal{what + " runs past the end of the file"};
      }
      // A packet too large for the reader would be replaced unread, and
      // its properties lost.
      if (entry.tag == tag_xmp && total > xmp_limit)
        throw Refusal{"its XMP packet is too large to be read"};
      if (entry.tag == tag_photoshop && !old_photoshop) {
        photoshop_at = at;
        photoshop_size = total;
      }
    }
    entries.push_back(std::move(entry));
    const Entry *kept = &entries.back();
    if (kept->tag == tag_xmp && !old_xmp) old_xmp = kept;
    if (kept->tag == tag_iptc && !old_iptc) old_iptc = kept;
    if (kept->tag == tag_photoshop && !old_photoshop) old_photoshop = kept;
  }

  // The new values, each in the first entry of its tag (later entries of
  // the same tag, which the reader ignores, go).
  std::vector<Entry> fresh;
  if (!parts.keep_xmp) {
    Entry x;
    x.tag = tag_xmp;
    x.type = keep_type(old_xmp, parts.xmp.size(), {type_byte, type_undefined}, type_byte);
    x.value = std::string(parts.xmp);
    fresh.push_back(std::move(x));
  }
  if (parts.iim) {
    Entry x;
    x.tag = tag_iptc;
    x.type = keep_type(old_iptc, parts.iim_block.size(), {type_long, type_byte, type_undefined},
                       parts.iim_block.size() % 4 == 0 ? type_long : type_undefined);
    x.value = std::string(parts.iim_block);
    fresh.push_back(std::move(x));
    if (old_photoshop) {
      if (photoshop_size > max_resources)
        throw Refusal{"its Photoshop resources (tag 34377) are too large to be rewritten"};
      const std::string old =
          read_bytes(in, photoshop_at, photoshop_size, "its Photoshop resources (tag 34377)");
      Entry p;
      p.tag = tag_photoshop;
      p.value = rewrite_resources(old, parts, false);
      p.type = keep_type(old_photoshop, p.value.size(),
                         {type_byte, type_undefined, old_photoshop->type}, type_undefined);
      // Resources without IIM or digest stay where they are.
      if (p.value != old) fresh.push_back(std::move(p));
    }
  }
  for (Entry &f : fresh) {
    f.fresh = true;
    f.count = f.value.size() / type_size(f.type);
  }

  // The new IFD0: kept entries, the new ones in place of the old (or
  // where their tag sorts).
  std::vector<Entry> next;
  next.reserve(entries.size() + fresh.size());
  std::vector<bool> placed(fresh.size());
  for (Entry &e : entries) {
    bool replaced = false;
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      if (!placed[f] && fresh[f].tag <= e.tag) {
        next.push_back(fresh[f]);
        placed[f] = true;
      }
      replaced = replaced || fresh[f].tag == e.tag;
    }
    if (!replaced) next.push_back(std::move(e));
  }
  for (std::size_t f = 0; f < fresh.size(); ++f)
    if (!placed[f]) next.push_back(fresh[f]);

  // The file as it is, then the new values at even offsets, then IFD0
  // when it no longer fits in its place.
  const bool in_place = next.size() == count;
  std::string tail;
  const auto align = [&]() {
    if ((size + tail.size()) & 1) tail += '\0';
  };
  std::vector<std::uint64_t> offsets(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (!next[i].fresh || next[i].value.size() <= l.field) continue;
    align();
    offsets[i] = size + tail.size();
    tail += next[i].value;
  }
  align();
  const std::uint64_t new_ifd0 = in_place ? ifd0 : size + tail.size();
  std::string ifd;
  l.put(ifd, next.size(), l.count_width);
  for (std::size_t i = 0; i < next.size(); ++i) {
    const Entry &e = next[i];
    if (!e.fresh) {
      ifd += e.raw;
      continue;
    }
    l.put(ifd, e.tag, 2);
    l.put(ifd, e.type, 2);
    l.put(ifd, e.count, l.field);
    if (e.value.size() <= l.field) {
      ifd += e.value;  // bytes as they are, in the entry
      ifd.append(l.field - e.value.size(), '\0');
    } else {
      l.put(ifd, offsets[i], l.field);
    }
  }
  ifd += next_link;
  const std::uint64_t new_size = size + tail.size() + (in_place ? 0 : ifd.size());
  if (!l.big && new_size > 0xFFFFFFFFu)
    throw Refusal{"the new file would pass the 4 GiB that TIFF offsets can reach"};

  if (in_place) {
    out.copy(0, ifd0);
    out.put(std::move(ifd));
    out.copy(ifd0 + ifd_size, size - ifd0 - ifd_size);
    out.put(std::move(tail));
  } else {
    std::string header = read_bytes(in, 0, l.header, "the TIFF header");
    std::string link;
    l.put(link, new_ifd0, l.field);
    header.replace(l.header - l.field, l.field, link);
    out.put(std::move(header));
    out.copy(l.header, size - l.header);
    out.put(std::move(tail));
    out.put(std::move(ifd));
  }
}

}  // namespace pixmark::detail::rewrite::tiff
