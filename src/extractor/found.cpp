/*
 * Tells a file's container from its first bytes and manages the state that one reused Found
 * carries through the walk of each file. A walk fills slots, takes places by name, adds extended
 * XMP chunks and inflates streams against a budget shared by the whole file. finish() then picks
 * the places that hold bytes, drops an XMP packet that did not fit and joins the extended chunks
 * into sets. reset() must come before the next file, as it empties the results and renews the
 * budgets.
 */
#include "found.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>

#include "formats/cursor.hpp"
#include "inflate.hpp"

namespace pixmark::detail {
namespace {

// Working memory beyond this is given back after a file, so that one large
// file does not leave a thread holding megabytes for the rest of a batch.
constexpr std::size_t kept_memory = std::size_t{1} << 20;

// clear() would keep the capacity, so a swap with an empty temporary is what frees the memory.
void give_back(std::vector<unsigned char> &v) {
  if (v.capacity() > kept_memory) std::vector<unsigned char>().swap(v);
}

// The length is tested first, so a head too short for the text gives false and nothing is read
// past its end.
bool same(bytes head, std::size_t at, const char *text, std::size_t n) {
  return head.size() >= at + n && std::memcmp(head.data() + at, text, n) == 0;
}

}  // namespace

const char *container_name(Container c) {
  switch (c) {
    case Container::jpeg: return "jpeg";
    case Container::tiff: return "tiff";
    case Container::bigtiff: return "bigtiff";
    case Container::jxr: return "jxr";
    case Container::psd: return "psd";
    case Container::png: return "png";
    case Container::webp: return "webp";
    case Container::avif: return "avif";
    case Container::heif: return "heif";
    case Container::jxl: return "jxl";
    case Container::jp2: return "jp2";
    case Container::gif: return "gif";
    case Container::cr3: return "cr3";
    case Container::xmp: return "xmp";
    case Container::other: break;
  }
  return "other";
}

Container recognise(bytes head) {
  const auto is = [head](const char *text, std::size_t n) { return same(head, 0, text, n); };
  if (is("\xFF\xD8", 2)) return Container::jpeg;
  // Lengths are passed explicitly because several signatures contain 0 bytes, at which a string
  // comparison would stop.
  if (is("II*\0", 4) || is("MM\0*", 4) || is("IIRO", 4) || is("IIRS", 4) || is("IIU\0", 4))
    return Container::tiff;
  if (is("II+\0", 4) || is("MM\0+", 4)) return Container::bigtiff;
  if (is("II\xBC\x01", 4)) return Container::jxr;
  if (is("8BPS", 4)) return Container::psd;
  if (is("\x89PNG\r\n\x1A\n", 8)) return Container::png;
  if (is("RIFF", 4) && same(head, 8, "WEBP", 4)) return Container::webp;
  // Bytes 0 to 3 hold the box size and are not compared. Only the brand at offset 8 decides, and
  // an unlisted one gives other.
  if (same(head, 4, "ftyp", 4)) {
    static constexpr const char *avif[] = {"avif", "avis"};
    static constexpr const char *heif[] = {"heic", "heix", "heim", "heis",
                                           "hevc", "hevx", "mif1", "msf1"};
    const auto brand = [head](const char *b) { return same(head, 8, b, 4); };
    if (std::any_of(std::begin(avif), std::end(avif), brand)) return Container::avif;
    if (std::any_of(std::begin(heif), std::end(heif), brand)) return Container::heif;
    if (brand("crx ")) return Container::cr3;
    return Container::other;
  }
  // JPEG XL starts either with the signature box of its container or, as a bare codestream, with
  // FF 0A.
  if (is("\0\0\0\x0CJXL \r\n\x87\n", 12) || is("\xFF\x0A", 2)) return Container::jxl;
  if (is("\0\0\0\x0CjP  \r\n\x87\n", 12)) return Container::jp2;
  if (is("GIF87a", 6) || is("GIF89a", 6)) return Container::gif;
  return Container::other;
}

// --- extended XMP ------------------------------------------------------------

void ExtendedXmp::clear() {
  chunks_.clear();
  store_.clear();
  sets_.clear();
  joined_.clear();
  give_back(store_);
  give_back(joined_);
}

void ExtendedXmp::add(bytes payload, std::size_t budget) {
  constexpr std::size_t header = 32 + 4 + 4;
  if (payload.size() < header || chunks_.size() >= max_units) return;
  // A GUID is handed out as a 0-terminated string, and no XMP text can
  // hold a 0 byte to name it: a GUID with one could only be cut short (and
  // two such sets then shown under one name).
  if (std::memchr(payload.data(), 0, 32)) return;
  const bytes chunk = payload.subspan(header);
  // Testing the chunk against the budget first keeps the subtraction from wrapping. With a budget
  // of 100 and 70 bytes stored, a chunk of 40 is refused, since 70 > 60.
  if (chunk.size() > budget || store_.size() > budget - chunk.size()) return;
  Chunk c{};
  std::memcpy(c.guid, payload.data(), 32);
  c.total = static_cast<std::uint32_t>(big_endian(payload.data() + 32, 4));
  c.offset = static_cast<std::uint32_t>(big_endian(payload.data() + 36, 4));
  // An index rather than a pointer, because store_ may move its bytes as it grows.
  c.at = store_.size();
  c.size = chunk.size();
  store_.insert(store_.end(), chunk.begin(), chunk.end());
  chunks_.push_back(c);
}

void ExtendedXmp::assemble(std::size_t budget) {
  sets_.clear();
  joined_.clear();
  // The chunks grouped by GUID, each group in file order.
  std::vector<std::size_t> order(chunks_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: the first entry of a group is then its earliest chunk, and of two
  // chunks at one offset the later in the file comes last and wins below.
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return std::memcmp(chunks_[a].guid, chunks_[b].guid, 32) < 0;
  });
  struct Group {
    std::size_t first;  // in file order: where the set's first chunk stands
    std::size_t begin, end;
  };
  std::vector<Group> groups;
  // Each run of equal GUIDs becomes a half-open range of `order`: A A B gives [0, 2) and [2, 3).
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && std::memcmp(chunks_[order[i]].guid, chunks_[order[j]].guid, 32) == 0)
      ++j;
    groups.push_back({order[i], i, j});
    i = j;
  }
  // Sorting by GUID lost the file order of the sets; this restores it. No two groups share a first
  // chunk, so stability does not matter.
  std::sort(groups.begin(), groups.end(),
            [](const Group &a, const Group &b) { return a.first < b.first; });

  std::map<std::uint32_t, std::size_t> by_offset;
  for (const Group &g : groups) {
    // A later chunk at the same offset replaces an earlier one.
    by_offset.clear();
    for (std::size_t k = g.begin; k < g.end; ++k) by_offset[chunks_[order[k]].offset] = order[k];
    const auto first = by_offset.find(0);
    if (first == by_offset.end()) continue;
    // The chunk at offset 0 sets the total, and each chunk joined after it must state the same
    // one.
    const std::uint32_t total = chunks_[first->second].total;
    if (total == 0 || total > budget || joined_.size() > budget - total) continue;
    // From offset 0, each chunk where the one before ended, to exactly the
    // total length: otherwise the set is incomplete or overlaps, and ignored.
    std::uint64_t at = 0;
    bool complete = true;
    // With a total of 100, chunks of 60 bytes at 0 and 40 at 60 move `at` from 0 to 60 to 100. Had
    // the second stood at 70, the lookup of 60 would fail.
    while (at < total) {
      const auto it = by_offset.find(static_cast<std::uint32_t>(at));
      if (it == by_offset.end()) {
        complete = false;
        break;
      }
      const Chunk &c = chunks_[it->second];
      // An empty chunk would leave `at` where it is and the loop would never end.
      if (c.total != total || c.size == 0 || c.size > total - at) {
        complete = false;
        break;
      }
      at += c.size;
    }
    if (!complete) continue;
    // Zeroed, so the 33rd byte of the GUID stays 0 and ends the string.
    Set s{};
    std::memcpy(s.guid, chunks_[first->second].guid, 32);
    s.at = joined_.size();
    s.size = total;
    // The bytes are copied in a second pass, once the chain is known to be complete, so joined_
    // never holds part of a rejected set.
    for (at = 0; at < total;) {
      const Chunk &c = chunks_[by_offset[static_cast<std::uint32_t>(at)]];
      joined_.insert(joined_.end(), store_.begin() + static_cast<std::ptrdiff_t>(c.at),
                     store_.begin() + static_cast<std::ptrdiff_t>(c.at + c.size));
      at += c.size;
    }
    sets_.push_back(s);
  }
  // Only the joined sets are needed from now on.
  chunks_.clear();
  store_.clear();
}

// --- Found -------------------------------------------------------------------

Found::Found() = default;
// Defined here, where Inflater is a complete type, as the unique_ptr needs to delete it.
Found::~Found() = default;

InflateResult Found::inflate(bool brotli, Reader &in, std::uint64_t pos, std::uint64_t size,
                             std::vector<unsigned char> &out, std::size_t limit) {
  if (streams_left_ == 0 || inflate_left_ == 0) {
    limits |= PIXMARK_LIMIT_INFLATE;
    out.clear();
    return InflateResult::failed;
  }
  // Counted before the attempt, so a stream that fails uses up a start too.
  --streams_left_;
  // Made at the first stream and kept by reset(), so later files reuse it.
  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  const std::size_t allowed = std::min(limit, inflate_left_);
  const InflateResult result = brotli ? inflater_->brotli(in, pos, size, out, allowed)
                                      : inflater_->zlib(in, pos, size, out, allowed);
  // The inner minimum stops the unsigned budget from wrapping if more was produced than was left:
  // 10 left and 12 produced gives 0.
  inflate_left_ -= std::min(inflate_left_, inflater_->produced());
  // Cut by what was left of the budget rather than by its own limit.
  if (result == InflateResult::too_large && allowed < limit) limits |= PIXMARK_LIMIT_INFLATE;
  return result;
}

InflateResult Found::inflate_zlib(Reader &in, std::uint64_t pos, std::uint64_t size,
                                  std::vector<unsigned char> &out, std::size_t limit) {
  return inflate(false, in, pos, size, out, limit);
}

InflateResult Found::inflate_brotli(Reader &in, std::uint64_t pos, std::uint64_t size,
                                    std::vector<unsigned char> &out, std::size_t limit) {
  return inflate(true, in, pos, size, out, limit);
}

void Found::reset() {
  container = Container::other;
  for (Slot *s : {&iim, &iim_block, &digest, &xmp}) {
    s->clear();
    give_back(s->store);
  }
  // The walk of a file that is itself an XMP packet sets this capacity to xmp_file_limit, which
  // must not carry over to the next file.
  xmp.sink.set_capacity(xmp_limit);
  for (Place &p : places) {
    p.location = nullptr;
    p.iim.clear();
  }
  place_count = 0;
  shown_count_ = 0;
  if (exif_taken_) {
    for (ExifValue &e : exif) e.value.clear();
    exif_taken_ = false;
  }
  limits = 0;
  inflate_left_ = inflate_budget;
  streams_left_ = max_streams;
  extended.clear();
  scratch.clear();
  text.clear();
  give_back(scratch);
  give_back(text);
}

// Names are compared by their text, but only the pointer is stored, so the string must outlive its
// use here. A place counts as taken from this call on, even if no bytes follow.
Slot *Found::elsewhere(const char *location) {
  if (!want_iim) return nullptr;
  for (std::size_t i = 0; i < place_count; ++i)
    if (std::strcmp(places[i].location, location) == 0) return nullptr;
  if (place_count == places.size()) return nullptr;
  Place &p = places[place_count++];
  p.location = location;
  p.iim.present = true;
  return &p.iim;
}

void Found::finish() {
  // Places that gave no bytes are not handed out.
  shown_count_ = 0;
  for (std::size_t i = 0; i < place_count; ++i)
    if (places[i].iim.sink.size() > 0) shown_[shown_count_++] = i;
  // Done before the extended sets are joined, because their budget is what the main packet leaves
  // of xmp_limit.
  if (xmp.sink.dropped()) xmp.clear();
  // A packet read under xmp_file_limit may exceed xmp_limit; the minimum then makes the budget 0
  // instead of letting it wrap.
  if (want_xmp) extended.assemble(xmp_limit - std::min(xmp_limit, xmp.sink.size()));
}

}  // namespace pixmark::detail
