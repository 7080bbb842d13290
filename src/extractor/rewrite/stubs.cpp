// Containers whose planner is not written yet: refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite {
namespace {
// Each planner here throws a Refusal before it reads the old file or adds a piece, so the plan
// stays as it was passed in.
[[noreturn]] void not_yet(const char *what) {
  // The std::string comes first because two char pointers cannot be added.
  throw Refusal{std::string("writing ") + what + " files is not supported yet"};
}
}  // namespace
// The qualified name must match a declaration in plan.hpp, or it does not compile.
void tiff::plan(Reader &, const Parts &, Plan &) { not_yet("TIFF"); }
void psd::plan(Reader &, const Parts &, Plan &) { not_yet("PSD"); }
void png::plan(Reader &, const Parts &, Plan &) { not_yet("PNG"); }
void webp::plan(Reader &, const Parts &, Plan &) { not_yet("WebP"); }
// AVIF comes through this planner too, so its refusal also says HEIF.
void isobmff::plan(Reader &, const Parts &, Plan &) { not_yet("HEIF"); }
void jxl::plan(Reader &, const Parts &, Plan &) { not_yet("JPEG XL"); }
void jp2::plan(Reader &, const Parts &, Plan &) { not_yet("JPEG 2000"); }
void gif::plan(Reader &, const Parts &, Plan &) { not_yet("GIF"); }
}  // namespace pixmark::detail::rewrite
