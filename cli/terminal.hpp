// Writing to standard output and standard error: a buffered writer for the
// results, and the progress bar.
#ifndef PICMETA_CLI_TERMINAL_HPP
#define PICMETA_CLI_TERMINAL_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace picmeta::cli {

// Writes everything given to `fd`, in blocks; a write that fails ends the
// process with status 1 after a message, as the output is then lost.
class Output {
 public:
  explicit Output(int fd, std::size_t block = 64 * 1024) : fd_(fd), block_(block) {
    buffer_.reserve(block);
  }
  void write(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= block_) flush();
  }
  void flush();

 private:
  int fd_;
  std::size_t block_;
  std::string buffer_;
};

// Writes all of `text` to `fd` at once, retrying short writes; false with
// errno set on failure.
bool write_all(int fd, std::string_view text);

// Whether a progress bar may be drawn on `fd` in automatic mode: a
// terminal that can move its cursor, and not a CI run.
bool progress_wanted(int fd);

// The progress bar: files done, files per second and, once the total is
// known, the time left.  It appears only after a run has lasted `delay`,
// so short runs never flash it, and is redrawn at most ten times a second.
class Progress {
 public:
  using clock = std::chrono::steady_clock;

  Progress(bool enabled, int fd, clock::duration delay = std::chrono::seconds(1));

  // The number of files of the whole batch, once known; any thread.
  void set_total(std::size_t total) { total_.store(total, std::memory_order_relaxed); }
  void file_done() {
    ++done_;
    if (enabled_) update();
  }
  // Redraws if it is time to.
  void update();
  // Removes the bar from the screen, so that other text can be written.
  void clear();
  // Takes the bar off the screen for good; what a signal handler may call
  // (atomics and write() only).  Returns whether the bar was on.
  bool stop();

 private:
  std::string line(double seconds, int width) const;

  std::atomic<bool> enabled_;
  int fd_;
  clock::time_point start_;
  clock::duration delay_;
  clock::time_point last_draw_{};
  std::atomic<bool> drawn_{false};
  std::size_t done_ = 0;
  std::atomic<std::size_t> total_{0};
};

}  // namespace picmeta::cli

#endif
