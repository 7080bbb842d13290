#include "read_ahead.hpp"

#include <fcntl.h>
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "pixmark/pixmark.h"

namespace picmeta::batch {
namespace {

// Files read ahead at a time: a system call for every 32 files costs
// little next to the files' own reading, and a window's buffers stay small.
constexpr unsigned window = 32;
// The most that a head holds: the extractor's largest read.
constexpr std::size_t largest_head = 65536;

bool disabled_by_environment() {
  const char *value = std::getenv("PICMETA_NO_URING");
  return value && *value && std::string_view(value) != "0";
}

class UringReadAhead final : public ReadAhead {
 public:
  UringReadAhead(PathSource &source, std::function<std::size_t()> head_size)
      : source_(source), head_size_(std::move(head_size)), pending_(window) {}

  ~UringReadAhead() override {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  bool start() {
    io_uring_params params{};
    // One thread submits and reaps; completions are taken when it asks.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init_params(4 * window, &ring_, &params) < 0) {
      params = {};
      if (io_uring_queue_init_params(4 * window, &ring_, &params) < 0) return false;
    }
    ready_ = true;
    // Opened files go into slots of the ring's own table, not the
    // process's descriptors: nothing is inherited, nothing to close().
    return io_uring_register_files_sparse(&ring_, window) == 0;
  }

  bool next(Entry &entry) override {
    // The entry handed out before lets go of its head, which may serve again.
    entry.head.reset();
    if (taken_ == count_ && !fill()) return false;
    entry = std::move(pending_[taken_++].entry);
    return true;
  }

 private:
  struct Pending {
    Entry entry;
    bool eligible = false;
    int open_result = 0, read_result = 0;
    std::shared_ptr<Head> head;
  };

  enum Op : std::uint64_t { op_open, op_read, op_close };

  static std::uint64_t tag(std::size_t i, Op op) { return (std::uint64_t{op} << 32) | i; }

  int dirfd(const Entry &entry) const { return entry.folder ? entry.folder->fd() : AT_FDCWD; }
  static const char *name(const Entry &entry) { return entry.path.c_str() + entry.name_at; }

  // A regular file by its listing (or the tool's stat), and a name that the
  // file system can be asked for.
  static bool eligible(const Entry &entry) {
    return entry.error.empty() && entry.folder_error == 0 && entry.regular &&
           entry.path.find('\0', entry.name_at) == std::string::npos;
  }

  bool fill() {
    count_ = taken_ = 0;
    unsigned candidates = 0;
    while (count_ < window) {
      // What is gathered is read before anything waits on a slow pipe.
      if (count_ > 0 && source_.next_may_wait()) break;
      Pending &p = pending_[count_];
      if (!source_.next(p.entry)) break;
      p.eligible = !broken_ && eligible(p.entry);
      if (p.eligible) ++candidates;
      ++count_;
    }
    if (count_ == 0) return false;
    if (candidates > 0) read_heads();
    return true;
  }

  // Waits for `n` completions and hands each to `take`; false when the
  // ring failed (the reads in flight are then given up).
  template <class Take>
  bool complete(unsigned n, Take &&take) {
    // One system call submits the lot and waits for it.
    // (Interrupted before anything was submitted: again.)
    int rc = 0;
    do rc = io_uring_submit_and_wait(&ring_, n);
    while (rc == -EINTR);
    if (rc < 0) return false;
    while (io_uring_sq_ready(&ring_) > 0) {
      rc = io_uring_submit(&ring_);
      if (rc < 0 && rc != -EINTR) return false;
    }
    for (unsigned done = 0; done < n;) {
      io_uring_cqe *cqe = nullptr;
      rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) return false;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        take(cqe->user_data, cqe->res);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      done += seen;
    }
    return true;
  }

  void read_heads() {
    // Each file that its listing calls regular is opened into the slot of
    // its place in the window (no link followed, never blocking); then
    // each one opened has its first bytes read and is closed whether or
    // not the read went well (a hard link: a short read does not cancel the
    // close), so that every slot is free again before the next window.
    // The opens go first, on their own: an open that must wait for the
    // disk goes to a kernel thread, and a read linked behind it would wait
    // there too, one file after another; read after the opens, the reads
    // of a cold folder are all in flight together.
    //
    // No stat first: through io_uring a stat is handed to a kernel thread,
    // which cost more than the open, read and close together; the listing
    // gave the type, and a read that stops short of the bytes asked for
    // gives the size.  A byte more is asked for than the extractor's first
    // read, where there is room: a file just as long as that (the first
    // read follows the files before, which may be of the same length) then
    // gives its size.
    const std::size_t head_size =
        std::min(largest_head, std::max<std::size_t>(1, head_size_()) + 1);
    const auto record = [this](std::uint64_t data, int res) {
      Pending &p = pending_[data & 0xffffffffu];
      switch (static_cast<Op>(data >> 32)) {
        case op_open: p.open_result = res; break;
        case op_read: p.read_result = res; break;
        case op_close: break;
      }
    };
    unsigned n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Pending &p = pending_[i];
      if (!p.eligible) continue;
      p.open_result = p.read_result = -ECANCELED;
      io_uring_sqe *open = io_uring_get_sqe(&ring_);
      io_uring_prep_openat_direct(open, dirfd(p.entry), name(p.entry),
                                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0,
                                  static_cast<unsigned>(i));
      io_uring_sqe_set_data64(open, tag(i, op_open));
      ++n;
    }
    if (!complete(n, record)) return give_up();

    n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Pending &p = pending_[i];
      if (!p.eligible || p.open_result < 0) continue;
      // A head still held by an entry in flight (with more threads) is left to it.
      if (!p.head || p.head.use_count() > 1) p.head = std::make_shared<Head>();
      if (p.head->capacity < head_size) {
        p.head->data.reset(new unsigned char[head_size]);
        p.head->capacity = head_size;
      }
      const auto slot = static_cast<int>(i);
      io_uring_sqe *read = io_uring_get_sqe(&ring_);
      io_uring_prep_read(read, slot, p.head->data.get(), static_cast<unsigned>(head_size), 0);
      io_uring_sqe_set_data64(read, tag(i, op_read));
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe *close = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(close, static_cast<unsigned>(slot));
      io_uring_sqe_set_data64(close, tag(i, op_close));
      n += 2;
    }
    if (n > 0 && !complete(n, record)) return give_up();

    for (std::size_t i = 0; i < count_; ++i) {
      Pending &p = pending_[i];
      // Whatever went wrong is found again, and told, by the usual read;
      // so is a file that gave no byte (empty, or no longer a regular
      // file: a FIFO put in its place reads as empty here).
      if (!p.eligible || p.open_result < 0 || p.read_result <= 0) continue;
      const auto got = static_cast<std::size_t>(p.read_result);
      p.head->size = got;
      p.head->file_size = got < head_size ? std::uint64_t{got} : PIXMARK_SIZE_UNKNOWN;
      p.entry.head = p.head;
    }
  }

  // The ring failed: this window and every later entry are read as usual.
  // Its slots may still hold files, so it is not used again.
  void give_up() { broken_ = true; }

  PathSource &source_;
  std::function<std::size_t()> head_size_;
  std::vector<Pending> pending_;
  std::size_t count_ = 0, taken_ = 0;
  io_uring ring_{};
  bool ready_ = false;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::make(PathSource &source,
                                           std::function<std::size_t()> head_size) {
  if (disabled_by_environment()) return nullptr;
  auto ahead = std::make_unique<UringReadAhead>(source, std::move(head_size));
  if (!ahead->start()) return nullptr;
  return ahead;
}

}  // namespace picmeta::batch
