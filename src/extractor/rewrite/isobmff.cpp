// The planner of HEIF files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::isobmff {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing HEIF files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::isobmff
