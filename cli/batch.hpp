// Runs a batch: every entry of a PathSource is read by a FileReader, and the
// results reach the sink one by one in the order of the entries, whatever
// the number of threads.
#ifndef PICMETA_CLI_BATCH_HPP
#define PICMETA_CLI_BATCH_HPP

#include "inputs.hpp"
#include "options.hpp"
#include "reader.hpp"

namespace picmeta::cli {

class Sink {
 public:
  virtual ~Sink() = default;
  // The next result in input order.  `result` may be taken apart.
  virtual void deliver(Result &result) = 0;
  // Nothing is ready to be emitted yet, or time has passed without a
  // result: a moment to flush output and redraw progress.
  virtual void idle() = 0;
};

// With one thread everything runs on the caller's.  With more, `threads`
// workers read while the caller walks the inputs and another thread emits;
// at most a fixed window of entries is in flight, so memory does not grow
// with the batch.
void run_batch(PathSource &source, unsigned threads, Format format, Sink &sink);

}  // namespace picmeta::cli

#endif
