#include "picmeta/batch/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "read_ahead.hpp"

namespace picmeta::batch {

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// A result whose buffers grew past this is freed after it was emitted, so
// that one huge file does not keep its memory for the rest of the batch.
constexpr std::size_t keep_capacity = 256 * 1024;

void trim(Result &r) {
  if (r.out.capacity() > keep_capacity) std::string().swap(r.out);
  if (r.err.capacity() > keep_capacity) std::string().swap(r.err);
}

void run_inline(PathSource &source, Printing printing, ResultSink &sink) {
  FileReader reader(printing);
  source.set_before_input([&sink] { sink.idle(); });
  const std::unique_ptr<ReadAhead> ahead =
      ReadAhead::make(source, [&reader] { return reader.first_read(); });
  Entry entry;
  Result result;
  while (ahead ? ahead->next(entry) : source.next(entry)) {
    result.clear();
    reader.read(entry, result);
    sink.deliver(result);
    trim(result);
  }
}

// Entries get consecutive numbers; entry n lives in slot n % window from
// its submission until it has been emitted.  Workers take entries in number
// order.  Whichever worker finishes the entry that is next in line emits it
// and every finished one after it, so no thread has to be woken per file;
// the submitter waits while the window is full.  (A pool of a standard
// kind with a printing thread that waited for each file in turn cost a
// context switch per file, which on small files showed in the files per
// second; this one wakes a thread only when there is work or room.)
class OrderedPool {
 public:
  OrderedPool(unsigned workers, Printing printing, ResultSink &sink)
      : first_read_(FileReader(printing).first_read()),
        slots_(std::max<std::size_t>(64, std::size_t{16} * workers)),
        sink_(sink) {
    for (unsigned i = 0; i < workers; ++i)
      workers_.emplace_back([this, printing] { work(printing); });
  }

  void submit(Entry &&entry) {
    std::unique_lock lock(mutex_);
    if (submitted_ - emitted_ == slots_.size()) {
      // A full window is refilled from half: waking the submitter for every
      // slot freed cost a pair of futex calls per file.
      submitter_waiting_ = true;
      space_.wait(lock, [this] { return submitted_ - emitted_ <= refill_at(); });
      submitter_waiting_ = false;
    }
    Slot &slot = slots_[submitted_ % slots_.size()];
    slot.entry = std::move(entry);
    slot.done = false;
    ++submitted_;
    const bool someone_idle = idle_workers_ > 0;
    lock.unlock();
    if (someone_idle) work_.notify_one();
  }

  // The size of the first read that the workers' extractors would make
  // now: the last one to finish a file tells.
  std::size_t first_read() const { return first_read_.load(std::memory_order_relaxed); }

  // Waits until every entry submitted has been emitted.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    for (std::thread &t : workers_) t.join();
  }

 private:
  struct Slot {
    Entry entry;
    Result result;
    bool done = false;
  };

  void work(Printing printing) {
    FileReader reader(printing);
    Result current;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_workers_;
      work_.wait(lock, [this] { return taken_ < submitted_ || closed_; });
      --idle_workers_;
      if (taken_ == submitted_) return;
      const std::uint64_t n = taken_++;
      lock.unlock();
      // Slot n is this worker's alone until it is marked done.
      Slot &slot = slots_[n % slots_.size()];
      slot.result.clear();
      reader.read(slot.entry, slot.result);
      first_read_.store(reader.first_read(), std::memory_order_relaxed);
      // The folder is closed once no entry needs it, not when the slot is
      // used again; the bytes read ahead are let go as well.
      slot.entry.folder.reset();
      slot.entry.head.reset();
      lock.lock();
      slot.done = true;
      if (!emitting_ && n == emitted_) emit_ready(lock, current);
    }
  }

  // Emits finished entries in order for as long as the next one is done.
  // Called and returning with the lock held; the sink is used by one
  // thread at a time, as emitting_ is taken and handed back under the lock,
  // and whatever was marked done meanwhile is seen before it is handed back.
  void emit_ready(std::unique_lock<std::mutex> &lock, Result &current) {
    emitting_ = true;
    bool delivered = false;
    for (;;) {
      Slot &next = slots_[emitted_ % slots_.size()];
      if (emitted_ < submitted_ && next.done) {
        std::swap(current, next.result);
        ++emitted_;
        const bool wake_submitter = submitter_waiting_ && submitted_ - emitted_ == refill_at();
        lock.unlock();
        if (wake_submitter) space_.notify_one();
        sink_.deliver(current);
        trim(current);
        delivered = true;
        lock.lock();
        continue;
      }
      // Nothing in flight: what was printed should be seen now, not when
      // the next block fills (paths may trickle in from a pipe).
      if (delivered && emitted_ == submitted_) {
        delivered = false;
        lock.unlock();
        sink_.idle();
        lock.lock();
        continue;
      }
      break;
    }
    emitting_ = false;
  }

  std::size_t refill_at() const { return slots_.size() / 2; }

  std::atomic<std::size_t> first_read_;
  std::vector<Slot> slots_;
  ResultSink &sink_;
  std::mutex mutex_;
  std::condition_variable work_, space_;
  std::uint64_t submitted_ = 0, taken_ = 0, emitted_ = 0;
  unsigned idle_workers_ = 0;
  bool emitting_ = false;
  bool submitter_waiting_ = false;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

void run_batch(PathSource &source, unsigned threads, Printing printing, ResultSink &sink) {
  if (threads <= 1) {
    run_inline(source, printing, sink);
    return;
  }
  OrderedPool pool(threads, printing, sink);
  const std::unique_ptr<ReadAhead> ahead =
      ReadAhead::make(source, [&pool] { return pool.first_read(); });
  Entry entry;
  while (ahead ? ahead->next(entry) : source.next(entry)) pool.submit(std::move(entry));
  pool.finish();
}

}  // namespace picmeta::batch
