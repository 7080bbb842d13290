// The planner of PSD files: not written yet, so refused.
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::psd {

void plan(Reader &, const Parts &, Plan &) {
  throw Refusal{"writing PSD files is not supported yet"};
}

}  // namespace pixmark::detail::rewrite::psd
