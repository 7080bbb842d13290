// What the walk of one file finds: its container, the IIM at the container's
// standard place and at other places, the bytes a digest is taken of, the
// stored digest, and the XMP packet with its extended parts.  Every buffer
// has a fixed bound, and the object is reused from file to file, so that a
// batch allocates once per thread.
#ifndef PIXMARK_FOUND_HPP
#define PIXMARK_FOUND_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixmark/pixmark.h"
#include "reader.hpp"
#include "resources.hpp"

namespace pixmark::detail {

enum class Container : unsigned char {
  jpeg,
  tiff,
  bigtiff,
  jxr,
  psd,
  png,
  webp,
  avif,
  heif,
  jxl,
  jp2,
  gif,
  cr3,
  xmp,  // a file that is an XMP packet (a sidecar)
  other
};

// "jpeg", "tiff", ... "other".
const char *container_name(Container c);

// The container that the first bytes of a file (up to 16) say.  A file
// that is an XMP packet needs more than those: see xmp_file::recognise().
Container recognise(bytes head);

// IIM per place: only the first 64 KiB are ever looked at.
inline constexpr std::size_t iim_limit = PIXMARK_IPTC_LIMIT;
// The IIM block that a digest is taken of.  A larger block is cut, and its
// digest can then never match a stored one, so the IIM counts: the safe
// side.  No real file comes near it (the IIM of the samples is < 30 KB).
inline constexpr std::size_t iim_block_limit = std::size_t{1} << 20;
// A stored digest is 16 bytes; longer ones are kept only so far.
inline constexpr std::size_t digest_limit = 256;
// The main XMP packet and the extended ones together.  Photoshop's
// document-ancestor lists can swell a packet to tens of megabytes; such a
// packet is dropped rather than held, since a thread keeps what it held.
inline constexpr std::size_t xmp_limit = PIXMARK_XMP_LIMIT;
// A file that is an XMP packet is read whole up to this size; a larger one
// gives no packet.
inline constexpr std::size_t xmp_file_limit = PIXMARK_XMP_FILE_LIMIT;
// An EXIF block that has to be held in memory to be walked (decoded from
// hex or Brotli, or joined from extents): IFD0 and its values lie at its
// start, so this is plenty.
inline constexpr std::size_t exif_limit = std::size_t{1} << 20;
// Each EXIF value handed out is cut at this length (a text of 64 KiB is
// far more than any caption or notice a camera or program writes).
inline constexpr std::size_t exif_value_limit = PIXMARK_EXIF_VALUE_LIMIT;
// Compressed text (PNG zTXt/iTXt) and Brotli boxes inflate to at most this
// much; a bomb costs this, not gigabytes.
inline constexpr std::size_t inflate_limit = xmp_limit;
// What the walk of one file may decompress, all streams together (PNG text
// chunks, Brotli boxes, whatever their kind and whether or not they turn
// out usable), and how many streams it may start: a file of a thousand
// streams that each inflate to inflate_limit costs this, not gigabytes.
// Past either, the streams left are passed over (PIXMARK_LIMIT_INFLATE).
// Real files inflate one or two streams, each far below inflate_limit.
inline constexpr std::size_t inflate_budget = PIXMARK_INFLATE_BUDGET;
inline constexpr unsigned max_streams = PIXMARK_INFLATE_STREAMS;
// Entries, chunks, boxes and blocks walked at one level of one structure.
inline constexpr std::uint64_t max_units = 65536;
// Top-level boxes (JPEG 2000, JPEG XL, HEIF) and RIFF chunks walked: real
// files have a handful; each may cost a read.
inline constexpr std::uint64_t max_boxes = 1024;
// Image data walked chunk by chunk or sub-block by sub-block (PNG IDAT,
// GIF image data and other extensions) to reach metadata behind it: past
// this the walk stops, so a 2 GB PNG costs a few reads more than a small
// one, not a read per chunk.
inline constexpr std::uint64_t image_window = std::uint64_t{256} << 10;
// Read calls of one file at most: a bound for files of many small chunks
// that each sit beyond the block at hand.
inline constexpr unsigned max_reads = 1024;

// The extended XMP of a JPEG: chunks kept by GUID as they come, joined into
// complete sets at the end.
class ExtendedXmp {
 public:
  void clear();
  // The payload of an APP1 extension segment after its signature: GUID (32),
  // total length, offset (both 4 bytes, big-endian), then the chunk.
  // Chunks beyond `budget` bytes in all are not kept.
  void add(bytes payload, std::size_t budget);
  // Joins the chunks of each GUID that cover exactly its total length, at
  // most `budget` bytes in all, in the order of each GUID's first chunk.
  void assemble(std::size_t budget);

  std::size_t count() const { return sets_.size(); }
  const char *guid(std::size_t i) const { return sets_[i].guid; }
  bytes data(std::size_t i) const {
    return {joined_.data() + sets_[i].at, static_cast<std::size_t>(sets_[i].size)};
  }
  // Bytes held, for the bound on all XMP.
  std::size_t held() const { return store_.size(); }

 private:
  struct Chunk {
    char guid[32];
    std::uint32_t total, offset;
    std::size_t at, size;  // in store_
  };
  struct Set {
    char guid[33];
    std::size_t at;
    std::uint32_t size;  // in joined_
  };
  std::vector<Chunk> chunks_;
  std::vector<unsigned char> store_;
  std::vector<Set> sets_;
  std::vector<unsigned char> joined_;
};

class Inflater;
enum class InflateResult { ok, failed, too_large };

class Found {
 public:
  Found();
  ~Found();
  Found(const Found &) = delete;
  Found &operator=(const Found &) = delete;

  // Ready for the next file; what to look for stays.
  void reset();
  // After the walk: empty places dropped, an XMP packet that did not fit
  // dropped, the extended XMP sets joined.
  void finish();

  // The slot for the IIM at the non-standard place `location` (a name with
  // static storage), or null when that place was taken already (the first
  // one counts) or there is no room for another.
  Slot *elsewhere(const char *location);
  // Called when an XMP packet is found: true for the first only.
  bool take_xmp() {
    if (!want_xmp || xmp.present) return false;
    xmp.present = true;
    return true;
  }

  // Called when an EXIF block is found: true for the first only, when
  // EXIF is wanted; its tags then go to `exif`.
  bool take_exif() {
    if (!want_exif || exif_taken_) return false;
    exif_taken_ = true;
    return true;
  }

  // True while EXIF is wanted and no EXIF block was found yet.
  bool exif_open() const { return want_exif && !exif_taken_; }

  bool want_iim = true;
  bool want_xmp = true;
  bool want_exif = false;

  Container container = Container::other;
  Slot iim{iim_limit};              // at the standard place
  Slot iim_block{iim_block_limit};  // what a digest is taken of
  Slot digest{digest_limit};        // the stored digest
  Slot xmp{xmp_limit};
  ExtendedXmp extended;

  struct Place {
    Place() : iim(iim_limit) {}
    const char *location = nullptr;
    Slot iim;
  };
  static constexpr std::size_t max_places = 5;
  std::array<Place, max_places> places;
  std::size_t place_count = 0;
  // After finish(): the places with IIM bytes, in the order found.
  std::size_t elsewhere_count() const { return shown_count_; }
  const Place &elsewhere_at(std::size_t i) const { return places[shown_[i]]; }

  // The EXIF tags handed out, and their values from the first EXIF block:
  // exif[i] holds the value of exif_tags[i] where present.
  static constexpr std::array<unsigned, 6> exif_tags = {
      PIXMARK_EXIF_IMAGE_DESCRIPTION,     PIXMARK_EXIF_COPYRIGHT,
      PIXMARK_EXIF_DATE_TIME_ORIGINAL,    PIXMARK_EXIF_OFFSET_TIME_ORIGINAL,
      PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL, PIXMARK_EXIF_IMAGE_UNIQUE_ID};
  struct ExifValue {
    ExifValue() : value(exif_value_limit) {}
    Slot value;
  };
  std::array<ExifValue, exif_tags.size()> exif;
  // The slot of `tag`, or null for a tag not handed out.
  Slot *exif_value(unsigned tag) {
    for (std::size_t i = 0; i < exif_tags.size(); ++i)
      if (exif_tags[i] == tag) return &exif[i].value;
    return nullptr;
  }
  const Slot *exif_value(unsigned tag) const { return const_cast<Found *>(this)->exif_value(tag); }

  // Working memory of the walks: a block decoded or joined before it is
  // walked, and text being inflated.
  std::vector<unsigned char> scratch;
  std::vector<unsigned char> text;

  // Inflates the zlib or Brotli stream in the `size` bytes at `pos` into
  // `out` as Inflater does, within `limit` and what is left of the file's
  // budget (inflate_budget, max_streams): every stream counts, whatever
  // comes of it.  A stream passed over or cut by the budget sets
  // PIXMARK_LIMIT_INFLATE in `limits`.
  InflateResult inflate_zlib(Reader &in, std::uint64_t pos, std::uint64_t size,
                             std::vector<unsigned char> &out, std::size_t limit);
  InflateResult inflate_brotli(Reader &in, std::uint64_t pos, std::uint64_t size,
                               std::vector<unsigned char> &out, std::size_t limit);

  // The bounds of the work for the file that the walk reached
  // (PIXMARK_LIMIT_* bits).
  unsigned limits = 0;

 private:
  InflateResult inflate(bool brotli, Reader &in, std::uint64_t pos, std::uint64_t size,
                        std::vector<unsigned char> &out, std::size_t limit);

  std::unique_ptr<Inflater> inflater_;
  std::size_t inflate_left_ = inflate_budget;
  unsigned streams_left_ = max_streams;
  std::array<std::size_t, max_places> shown_{};
  std::size_t shown_count_ = 0;
  bool exif_taken_ = false;
};

}  // namespace pixmark::detail

#endif
