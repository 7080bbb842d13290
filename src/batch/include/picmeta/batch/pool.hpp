// Runs a batch: every entry of a PathSource is read by a FileReader, and the
// results reach the sink one by one in the order of the entries, whatever
// the number of threads.
#ifndef PICMETA_BATCH_POOL_HPP
#define PICMETA_BATCH_POOL_HPP

#include "picmeta/batch/inputs.hpp"
#include "picmeta/batch/printing.hpp"
#include "picmeta/batch/reader.hpp"

namespace picmeta::batch {

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // The next result in input order.  `result` may be taken apart.  Calls
  // come from one thread at a time, not always the same one.
  virtual void deliver(Result &result) = 0;
  // No result is ready to follow, for now: a moment to flush output.
  virtual void idle() = 0;
};

// With one thread everything runs on the caller's.  With more, `threads`
// workers read and emit while the caller walks the inputs; at most a fixed
// window of entries is in flight, so memory does not grow with the batch.
void run_batch(PathSource &source, unsigned threads, Printing printing, ResultSink &sink);

}  // namespace picmeta::batch

#endif
