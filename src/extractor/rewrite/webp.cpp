// The planner of WebP files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::webp {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing WebP files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::webp
