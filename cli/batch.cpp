#include "batch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace picmeta::cli {
namespace {

// A result whose buffers grew past this is freed after it was emitted, so
// that one huge file does not keep its memory for the rest of the batch.
constexpr std::size_t keep_capacity = 256 * 1024;

// How long the emitting thread waits for the next result before it flushes
// what it holds and redraws the progress bar.
constexpr auto idle_interval = std::chrono::milliseconds(20);

void trim(Result &r) {
  if (r.out.capacity() > keep_capacity) std::string().swap(r.out);
  if (r.err.capacity() > keep_capacity) std::string().swap(r.err);
}

void run_inline(PathSource &source, Format format, Sink &sink) {
  FileReader reader(format);
  source.set_before_input([&sink] { sink.idle(); });
  Entry entry;
  Result result;
  while (source.next(entry)) {
    result.clear();
    reader.read(entry, result);
    sink.deliver(result);
    trim(result);
  }
}

// Entries get consecutive numbers; entry n lives in slot n % window from
// its submission until it has been emitted.  Workers take entries in
// number order, the emitter waits for them in number order, and the
// submitter waits while the window is full.
class OrderedPool {
 public:
  OrderedPool(unsigned workers, Format format, Sink &sink)
      : slots_(std::max<std::size_t>(64, std::size_t{16} * workers)), sink_(sink) {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this, format] { work(format); });
    emitter_ = std::thread([this] { emit_in_order(); });
  }

  void submit(Entry &&entry) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return submitted_ - emitted_ < slots_.size(); });
    Slot &slot = slots_[submitted_ % slots_.size()];
    slot.entry = std::move(entry);
    slot.done = false;
    ++submitted_;
    lock.unlock();
    work_.notify_one();
  }

  // Waits until every entry submitted has been emitted.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    for (std::thread &t : workers_) t.join();
    emitter_.join();
  }

 private:
  struct Slot {
    Entry entry;
    Result result;
    bool done = false;
  };

  void work(Format format) {
    FileReader reader(format);
    for (;;) {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return taken_ < submitted_ || closed_; });
      if (taken_ == submitted_) return;
      const std::uint64_t n = taken_++;
      lock.unlock();
      // Slot n is this worker's alone until it is marked done.
      Slot &slot = slots_[n % slots_.size()];
      slot.result.clear();
      reader.read(slot.entry, slot.result);
      lock.lock();
      slot.done = true;
      const bool next_in_line = n == emitted_;
      lock.unlock();
      if (next_in_line) done_.notify_one();
    }
  }

  void emit_in_order() {
    Result current;
    auto last_idle = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot &slot = slots_[emitted_ % slots_.size()];
      if (emitted_ < submitted_ && slot.done) {
        std::swap(current, slot.result);
        ++emitted_;
        lock.unlock();
        space_.notify_one();
        sink_.deliver(current);
        trim(current);
        lock.lock();
        continue;
      }
      if (closed_ && emitted_ == submitted_) return;
      // Waiting: flush now unless that was done a moment ago, so that a
      // slow trickle of files still shows up promptly while a fast stream
      // is written in large blocks.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_idle >= idle_interval) {
        last_idle = now;
        lock.unlock();
        sink_.idle();
        lock.lock();
        continue;
      }
      done_.wait_for(lock, idle_interval);
    }
  }

  std::vector<Slot> slots_;
  Sink &sink_;
  std::mutex mutex_;
  std::condition_variable work_, done_, space_;
  std::uint64_t submitted_ = 0, taken_ = 0, emitted_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::thread emitter_;
};

}  // namespace

void run_batch(PathSource &source, unsigned threads, Format format, Sink &sink) {
  if (threads <= 1) {
    run_inline(source, format, sink);
    return;
  }
  OrderedPool pool(threads, format, sink);
  Entry entry;
  while (source.next(entry)) pool.submit(std::move(entry));
  pool.finish();
}

}  // namespace picmeta::cli
