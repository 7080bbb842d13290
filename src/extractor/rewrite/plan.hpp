// Rewriting the metadata of a file: each container's planner takes the old
// file apart through a Reader and says how the new file is made, as pieces
// copied from the old file and new bytes.  The planner never writes; the
// caller (the component's writer) writes the pieces to a new file, checks
// them there and replaces the old file.
//
// A planner keeps every byte that it is not asked to change: whole chunks,
// boxes, blocks and values are copied by offset, and nothing that other
// structures point to moves unless the planner updates every pointer to it.
// Where that cannot be done safely it refuses (throws Refusal) and the file
// is left as it is.
#ifndef PIXMARK_REWRITE_PLAN_HPP
#define PIXMARK_REWRITE_PLAN_HPP

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pixmark/pixmark.h"
#include "reader.hpp"

namespace pixmark::detail::rewrite {

// What the new file carries in place of the old metadata.
struct Parts {
  // The new XMP packet (UTF-8, with its xpacket wrapper): written unless
  // `keep_xmp` (the TIFF structure of a JPEG's EXIF segment, which holds
  // no XMP).
  std::string_view xmp;
  bool keep_xmp = false;
  // Whether the IIM is written; when not, every IIM and Photoshop
  // resource of the file stays as it is.
  bool iim = false;
  // The new IIM block, exactly as the container is to store it (a TIFF's
  // is already padded to whole LONGs), and the 16 bytes of its MD5 for the
  // Photoshop IPTC digest (resource 0x0425).
  std::string_view iim_block;
  std::string_view digest;
};

// Why a file is not rewritten: a sentence for the user, such as "the PNG
// has a chunk that runs past the end of the file".  Thrown by planners.
struct Refusal {
  std::string why;
};

// The pieces of the new file, in order.
class Plan {
 public:
  // Bytes [offset, offset + size) of the old file, copied as they are.
  void copy(std::uint64_t offset, std::uint64_t size);
  // New bytes; the plan keeps them.
  void put(std::string bytes);
  void put(std::string_view bytes) { put(std::string(bytes)); }
  // Size of the new file so far.
  std::uint64_t size() const { return size_; }
  // The pieces, with pointers into what the plan keeps (valid as long as
  // the plan is not changed).
  const std::vector<pixmark_piece> &pieces() const { return pieces_; }
  void clear();

 private:
  std::vector<pixmark_piece> pieces_;
  std::deque<std::string> owned_;
  std::uint64_t size_ = 0;
};

// Photoshop image resources (a stream of 8BIM blocks) with the IIM and the
// digest of `parts` in place: the first 0x0404 block's data replaced, later
// 0x0404 blocks dropped, every 0x0425 block's data the new digest (one
// added after the IIM when there is none), and, when `xmp` is given, the
// first 0x0424 block's data replaced by it (added at the end when there is
// none).  Every other block, with its name, byte for byte.  Refuses a
// stream whose blocks cannot be taken apart; `add_iim` adds a 0x0404 block
// at the end when the stream has none.
std::string rewrite_resources(std::string_view old, const Parts &parts, bool add_iim,
                              const std::string_view *xmp = nullptr);

// The planners, one per container: `in` reads the whole old file.
namespace tiff {
void plan(Reader &in, const Parts &parts, Plan &out);  // TIFF, BigTIFF, DNG, ...
}
namespace psd {
void plan(Reader &in, const Parts &parts, Plan &out);
}
namespace png {
void plan(Reader &in, const Parts &parts, Plan &out);
}
namespace webp {
void plan(Reader &in, const Parts &parts, Plan &out);
}
namespace isobmff {
void plan(Reader &in, const Parts &parts, Plan &out);  // HEIF, AVIF
}
namespace jxl {
void plan(Reader &in, const Parts &parts, Plan &out);
}
namespace jp2 {
void plan(Reader &in, const Parts &parts, Plan &out);
}
namespace gif {
void plan(Reader &in, const Parts &parts, Plan &out);
}

}  // namespace pixmark::detail::rewrite

#endif
