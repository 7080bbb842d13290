// The planner of PNG files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::png {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing PNG files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::png
