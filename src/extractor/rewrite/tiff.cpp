// The planner of TIFF files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::tiff {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing TIFF files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::tiff
