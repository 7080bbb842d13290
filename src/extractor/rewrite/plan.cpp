// The C interface of rewriting: the plan, the choice of planner by the
// first bytes of the file, and what several planners share (Photoshop
// resources).
#include "rewrite/plan.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "entry.hpp"
#include "found.hpp"
#include "resources.hpp"

using namespace pixmark::detail;

// The state behind the C handle. One handle serves many rewrites in turn: each call empties the
// results of the last before it checks its other arguments, so a failed call never leaves an older
// plan to be read.
struct pixmark_plan {
  rewrite::Plan plan;
  // Stays set when a rewrite fails later on, so the caller can still name the format of a refused
  // file.
  Container container = Container::other;
  // Filled when a file is refused for its layout; a wrong argument, a failed read or a format
  // without a planner leaves it empty.
  std::string reason;
  // Lent to the Reader of pixmark_plan_rewrite and reused by the next call, so two rewrites must
  // not run on one handle at the same time.
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[max_view]};
};

namespace pixmark::detail::rewrite {

// A piece with a null data pointer stands for a range of the source. A range that starts where the
// last copied one ended extends it: copy(0, 12) then copy(12, 100) leaves the single piece {0,
// 112}. A put in between prevents the merge.
void Plan::copy(std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return;
  if (!pieces_.empty() && !pieces_.back().data &&
      pieces_.back().offset + pieces_.back().size == offset) {
    pieces_.back().size += size;
  } else {
    pieces_.push_back({offset, size, nullptr});
  }
  size_ += size;
}

// The piece points into the string kept in owned_, not into the argument, so that string must
// neither move nor change until clear().
void Plan::put(std::string bytes) {
  if (bytes.empty()) return;
  const std::string &kept = owned_.emplace_back(std::move(bytes));
  pieces_.push_back({0, kept.size(), reinterpret_cast<const unsigned char *>(kept.data())});
  size_ += kept.size();
}

// Pieces hold raw pointers into owned_, so the two must be emptied together; any piece handed out
// earlier is dead after this.
void Plan::clear() {
  pieces_.clear();
  owned_.clear();
  size_ = 0;
}

namespace {

// Shifts give big-endian order on any host: 0x0425 is written as 04 25.
void put16(std::string &out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string &out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The name comes in encoded form, with its length byte and padding, and is written untouched. The
// size field holds the true length while odd data gets one zero byte after it: 5 bytes of data are
// recorded as 5 and take up 6.
void put_block(std::string &out, unsigned id, std::string_view name, std::string_view data) {
  out += "8BIM";
  put16(out, id);
  out += name;
  put32(out, data.size());
  out += data;
  if (data.size() & 1) out += '\0';
}

}  // namespace

// Walks the old blocks in order and replaces those of IIM, its digest and XMP where they stand, so
// the others keep their order and bytes. Without parts.iim the IIM and digest blocks are copied,
// and with a null xmp the XMP blocks are. Throws Refusal when the old resources do not parse.
std::string rewrite_resources(std::string_view old, const Parts &parts, bool add_iim,
                              const std::string_view *xmp) {
  static constexpr std::string_view empty_name{"\0\0", 2};
  std::vector<pixmark_resource> blocks;
  std::size_t end = 0;
  if (!resource_blocks({reinterpret_cast<const unsigned char *>(old.data()), old.size()}, blocks,
                       end))
    throw Refusal{"its Photoshop resources cannot be taken apart"};
  const std::size_t n = blocks.size();
  // True when a digest block stands anywhere among the old ones, before or after the IIM. That
  // block is then refreshed in its own place; otherwise a digest is written straight after the new
  // IIM, so the output does not get a second one.
  bool later_digest = false;
  for (std::size_t b = 0; b < n; ++b)
    later_digest = later_digest ||
                   (std::memcmp(blocks[b].signature, "8BIM", 4) == 0 && blocks[b].id == 0x0425);
  std::string out;
  bool iim_placed = false, xmp_placed = false;
  for (std::size_t b = 0; b < n; ++b) {
    const pixmark_resource &r = blocks[b];
    // The ids have their meaning here only under the 8BIM signature; a block with another
    // signature is copied whole even if its id matches.
    const bool is_8bim = std::memcmp(r.signature, "8BIM", 4) == 0;
    const std::string_view whole =
        old.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.size));
    // Ahead of the data stand 4 bytes of signature, 2 of id, the name and 4 of size, so the name
    // takes what is left after 10. With an empty name the data starts 12 bytes in, and 12 - 10
    // gives the 2 name bytes.
    const std::string_view name = whole.substr(6, static_cast<std::size_t>(r.data - r.offset) - 10);
    if (is_8bim && r.id == 0x0404 && parts.iim) {
      if (iim_placed) continue;
      put_block(out, 0x0404, name, parts.iim_block);
      iim_placed = true;
      if (!later_digest) put_block(out, 0x0425, empty_name, parts.digest);
    } else if (is_8bim && r.id == 0x0425 && parts.iim) {
      put_block(out, 0x0425, name, parts.digest);
    } else if (is_8bim && r.id == 0x0424 && xmp && !xmp_placed) {
      put_block(out, 0x0424, name, *xmp);
      xmp_placed = true;
    } else if (is_8bim && r.id == 0x0424 && xmp) {
      continue;  // a second packet would contradict the first
    } else {
      out += whole;
    }
  }
  // add_iim matters only when no IIM block was met; an existing one is replaced whatever the flag
  // says.
  if (parts.iim && !iim_placed && add_iim) {
    put_block(out, 0x0404, empty_name, parts.iim_block);
    if (!later_digest) put_block(out, 0x0425, empty_name, parts.digest);
  }
  if (xmp && !xmp_placed) put_block(out, 0x0424, empty_name, *xmp);
  // Bytes behind the last parsed block are carried over unchanged.
  out += old.substr(end);
  return out;
}

}  // namespace pixmark::detail::rewrite

namespace {

using Planner = void (*)(Reader &, const rewrite::Parts &, rewrite::Plan &);

// The IIM of `parts`, where given, as a planner takes it.
void take_iim(const pixmark_new_metadata &parts, rewrite::Parts &p) {
  // A null pointer means the IIM is to be left alone, while a non-null one of size 0 still counts
  // as given. The views borrow the caller's memory.
  if (!parts.iim) return;
  p.iim = true;
  p.iim_block = {reinterpret_cast<const char *>(parts.iim), parts.iim_size};
  p.digest = {reinterpret_cast<const char *>(parts.digest), 16};
}

// Runs `planner`; a refusal leaves the plan empty with its sentence.
std::int32_t run(pixmark_plan *plan, Planner planner, Reader &in, const rewrite::Parts &p) {
  // Only Refusal is caught here, by non-const reference so that its sentence can be moved out;
  // other exceptions pass on to the caller.
  try {
    planner(in, p, plan->plan);
  } catch (rewrite::Refusal &r) {
    plan->plan.clear();
    plan->reason = std::move(r.why);
    return PIXMARK_BAD_LAYOUT;
  }
  return PIXMARK_OK;
}

}  // namespace

extern "C" {

pixmark_plan *pixmark_plan_new(void) {
  try {
    // Both the handle and its buffer are allocated here; running out of memory becomes null, as no
    // exception may cross into C.
    return new pixmark_plan;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void pixmark_plan_free(pixmark_plan *plan) { delete plan; }

int32_t pixmark_plan_rewrite(pixmark_plan *plan, int fd, const pixmark_new_metadata *parts,
                             int *os_error) {
  if (os_error) *os_error = 0;
  if (!plan) return PIXMARK_BAD_ARGUMENT;
  plan->plan.clear();
  plan->reason.clear();
  plan->container = Container::other;
  // A null pointer is accepted only with size 0, and IIM only together with its digest, from which
  // 16 bytes are taken.
  if (!parts || (!parts->xmp && parts->xmp_size > 0) || (!parts->iim && parts->iim_size > 0) ||
      (parts->iim && !parts->digest))
    return PIXMARK_BAD_ARGUMENT;
  rewrite::Parts p;
  p.xmp = {reinterpret_cast<const char *>(parts->xmp), parts->xmp_size};
  take_iim(*parts, p);
  const std::int32_t status = guarded([&]() -> std::int32_t {
    return read_descriptor(fd, os_error, [&](int file, std::uint64_t size) -> std::int32_t {
      // The planners walk back to chunks and blocks they passed (a PNG's
      // text chunks after its IEND is found): the first read takes a whole
      // buffer, which holds the whole of a small file.
      ReadPlan reads;
      reads.first = max_view;
      Reader in(file, size, plan->buffer.get(), reads);
      const bytes head = in.view(0, 16);
      // Checked before the format is recognised, since a failed read would otherwise pass for an
      // unknown format.
      if (in.error()) {
        if (os_error) *os_error = in.error();
        return PIXMARK_READ_FAILED;
      }
      plan->container = recognise(head);
      Planner planner = nullptr;
      switch (plan->container) {
        case Container::tiff:
        case Container::bigtiff: planner = rewrite::tiff::plan; break;
        case Container::psd: planner = rewrite::psd::plan; break;
        case Container::png: planner = rewrite::png::plan; break;
        case Container::webp: planner = rewrite::webp::plan; break;
        case Container::avif:
        case Container::heif: planner = rewrite::isobmff::plan; break;
        case Container::jxl: planner = rewrite::jxl::plan; break;
        case Container::jp2: planner = rewrite::jp2::plan; break;
        case Container::gif: planner = rewrite::gif::plan; break;
        default: return PIXMARK_NOT_REWRITTEN;
      }
      if (const std::int32_t refused = run(plan, planner, in, p)) return refused;
      // A planner can run to its end over views cut short by a failed read, so its plan is dropped
      // even though it refused nothing.
      if (in.error()) {
        plan->plan.clear();
        if (os_error) *os_error = in.error();
        return PIXMARK_READ_FAILED;
      }
      return PIXMARK_OK;
    });
  });
  // run empties the plan only on a refusal; this covers the other failing statuses, so half a plan
  // is never left beside an error.
  if (status != PIXMARK_OK) plan->plan.clear();
  return status;
}

int32_t pixmark_resources_with_iim(const unsigned char *data, size_t size, const unsigned char *iim,
                                   size_t iim_size, const unsigned char *digest, unsigned char *out,
                                   size_t capacity, size_t *length) {
  if (length) *length = 0;
  if ((!data && size > 0) || (!iim && iim_size > 0) || !digest || (!out && capacity > 0) || !length)
    return PIXMARK_BAD_ARGUMENT;
  return guarded([&]() -> std::int32_t {
    rewrite::Parts parts;
    parts.iim = true;
    parts.iim_block = {reinterpret_cast<const char *>(iim), iim_size};
    parts.digest = {reinterpret_cast<const char *>(digest), 16};
    std::string result;
    try {
      result =
          rewrite::rewrite_resources({reinterpret_cast<const char *>(data), size}, parts, true);
    } catch (const rewrite::Refusal &) {
      return PIXMARK_BAD_LAYOUT;
    }
    *length = result.size();
    // The length is set before this test, so a caller with too small a buffer learns the size to
    // allocate and can call again. A refusal gives the same status but leaves the length at 0.
    if (result.size() > capacity) return PIXMARK_BAD_LAYOUT;
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    return PIXMARK_OK;
  });
}

// Plans over a TIFF structure in memory, so the offsets of copied pieces count from the start of
// `tiff`, not of the file around it. IIM and digest are required here, and the XMP in `parts` is
// not read.
int32_t pixmark_plan_rewrite_exif(pixmark_plan *plan, const unsigned char *tiff, size_t size,
                                  const pixmark_new_metadata *parts) {
  if (!plan) return PIXMARK_BAD_ARGUMENT;
  plan->plan.clear();
  plan->reason.clear();
  plan->container = Container::tiff;
  if ((!tiff && size > 0) || !parts || !parts->iim || !parts->digest) return PIXMARK_BAD_ARGUMENT;
  rewrite::Parts p;
  p.keep_xmp = true;
  take_iim(*parts, p);
  const std::int32_t status = guarded([&]() -> std::int32_t {
    Reader in(tiff, size);
    // BigTIFF has a Container value of its own and is turned away here too.
    if (recognise(in.view(0, 16)) != Container::tiff) {
      plan->reason = "the EXIF segment holds no TIFF structure";
      return PIXMARK_BAD_LAYOUT;
    }
    return run(plan, rewrite::tiff::plan, in, p);
  });
  if (status != PIXMARK_OK) plan->plan.clear();
  return status;
}

const char *pixmark_plan_container(const pixmark_plan *plan) {
  return container_name(plan ? plan->container : Container::other);
}

size_t pixmark_plan_count(const pixmark_plan *plan) {
  return plan ? plan->plan.pieces().size() : 0;
}

// The array belongs to the plan and holds until the next rewrite on it or pixmark_plan_free; an
// empty plan gives null.
const pixmark_piece *pixmark_plan_pieces(const pixmark_plan *plan) {
  return plan && !plan->plan.pieces().empty() ? plan->plan.pieces().data() : nullptr;
}

const char *pixmark_plan_reason(const pixmark_plan *plan) {
  return plan ? plan->reason.c_str() : "";
}

}  // extern "C"
