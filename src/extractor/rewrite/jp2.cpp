// The planner of JPEG 2000 files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::jp2 {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing JPEG 2000 files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::jp2
