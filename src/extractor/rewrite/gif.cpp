// The planner of GIF files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::gif {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing GIF files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::gif
