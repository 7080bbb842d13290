// picmeta: prints the IPTC fields of JPEG files, of whole folders and of
// path lists, as text or JSON Lines.  See help_text() for the interface.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "options.hpp"
#include "picmeta/batch.hpp"
#include "terminal.hpp"
#include "write.hpp"

#ifndef PICMETA_VERSION
#error "PICMETA_VERSION must be defined by the build"
#endif

namespace picmeta::cli {
namespace {

using namespace picmeta::batch;

// Writes the results in order: output to standard output, messages to
// standard error, with the progress bar out of the way of both.
class Printer final : public ResultSink {
 public:
  explicit Printer(bool progress)
      : progress_(progress, STDERR_FILENO), out_tty_(::isatty(STDOUT_FILENO)) {}

  void deliver(Result &r) override {
    if (!r.err.empty()) {
      // Written after the output of the files before it, so that the two
      // interleave rightly when they go to the same place.
      progress_.clear();
      out_.flush();
      write_all(STDERR_FILENO, r.err);
    }
    if (r.failed)
      ++errors_;
    else if (r.has_fields)
      ++with_fields_;
    else
      ++without_fields_;
    if (out_tty_) {
      progress_.clear();
      out_.write(r.out);
      out_.flush();
    } else {
      out_.write(r.out);
    }
    progress_.file_done();
  }

  void idle() override {
    out_.flush();
    progress_.update();
  }

  void finish() {
    progress_.clear();
    out_.flush();
  }

  // One line for a person at a terminal: what the run did.
  std::string summary() const {
    const auto files = [](std::size_t n) {
      return std::to_string(n) + (n == 1 ? " file" : " files");
    };
    std::string line = "picmeta: " + files(with_fields_ + without_fields_) + " read (" +
                       std::to_string(with_fields_) + " with fields, " +
                       std::to_string(without_fields_) + " without)";
    if (errors_ > 0) line += ", " + std::to_string(errors_) + (errors_ == 1 ? " error" : " errors");
    return line + "\n";
  }

  Progress &progress() { return progress_; }
  bool failed() const { return errors_ > 0; }

 private:
  Progress progress_;
  Output out_{STDOUT_FILENO};
  bool out_tty_;
  std::size_t with_fields_ = 0, without_fields_ = 0, errors_ = 0;
};

// Counts the files of a batch beside the run, so that the progress bar can
// tell the time left; it keeps no file names, only those of folders still
// to be walked.  Paths from standard input cannot be counted ahead.
class Counter {
 public:
  Counter(const Options &options, Progress &progress) {
    for (const std::string &p : options.paths)
      if (p == "-") return;
    thread_ = std::thread([this, &options, &progress] {
      PathSource source(options.paths, options.recursive, options.separator, -1);
      source.set_sidecars(options.sidecars);
      const long long n = source.count([this] { return stop_.load(std::memory_order_relaxed); });
      if (n >= 0 && !stop_.load(std::memory_order_relaxed))
        progress.set_total(static_cast<std::size_t>(n));
    });
  }
  ~Counter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Counter(const Counter &) = delete;
  Counter &operator=(const Counter &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A standard descriptor that the caller closed (`picmeta - <&-`) would be
// handed to the next file opened, so that reading the path list would read
// an image, or output would land in one.  Each closed one is taken by
// /dev/null opened read-only: reading it as the path list is refused below,
// writing to it fails and is reported.  True when standard input was open.
bool occupy_closed_standard_descriptors() {
  bool input_open = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) input_open = false;
    const int null = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (null >= 0 && null != fd) ::close(null);  // a lower one was free after all
  }
  return input_open;
}

int run(const Options &options, bool input_open) {
  const unsigned threads = options.threads ? options.threads : available_cores();
  const bool progress =
      options.progress == ProgressMode::always ||
      (options.progress == ProgressMode::automatic && progress_wanted(STDERR_FILENO));
  Printer printer(progress);
  {
    std::optional<Counter> counter;
    if (progress) counter.emplace(options, printer.progress());
    // A closed standard input is read as -1, which fails with EBADF and is
    // reported as a list that could not be read.
    PathSource source(options.paths, options.recursive, options.separator,
                      input_open ? STDIN_FILENO : -1);
    source.set_report_empty_folders(true);
    source.set_sidecars(options.sidecars);
    run_batch(source, threads, options.printing(), printer);
  }
  printer.finish();
  if (::isatty(STDERR_FILENO)) write_all(STDERR_FILENO, printer.summary());
  return printer.failed() ? 1 : 0;
}

}  // namespace
}  // namespace picmeta::cli

int main(int argc, char **argv) {
  using namespace picmeta::cli;
  const bool input_open = occupy_closed_standard_descriptors();
  const ParseResult parsed = parse_command_line(argc, argv);
  if (const auto *error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "picmeta: %s\nTry 'picmeta --help' for more information.\n",
                 error->message.c_str());
    return 2;
  }
  if (const auto *action = std::get_if<Action>(&parsed)) {
    const std::string text =
        *action == Action::help ? help_text(available_cores()) : "picmeta " PICMETA_VERSION "\n";
    if (!write_all(STDOUT_FILENO, text)) {
      std::fprintf(stderr, "picmeta: write error: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  const Options &options = std::get<Options>(parsed);
  if (options.writing()) return run_write(options, input_open);
  return run(options, input_open);
}
