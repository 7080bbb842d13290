// The planner of JPEG XL files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::jxl {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing JPEG XL files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::jxl
