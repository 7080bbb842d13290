// picmeta: prints the IPTC fields of image files, of whole folders and of
// path lists, as text or JSON Lines, or writes them.  See help_text() for
// the interface.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "picmeta/batch/csv.hpp"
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
  explicit Printer(bool progress, const Options &options)
      : progress_(progress, STDERR_FILENO), out_tty_(::isatty(STDOUT_FILENO)) {
    if (options.format == Format::csv) table_.emplace(options.spreadsheet);
  }

  void deliver(Result &r) override {
    if (!r.err.empty()) {
      // Written after the output of the files before it, so that the two
      // interleave rightly when they go to the same place.
      progress_.clear();
      out_.flush();
      write_all(STDERR_FILENO, r.err);
    }
    // Counted as atomics, which the handler of Ctrl-C may read.
    (r.failed       ? errors_
     : r.has_fields ? with_fields_
                    : without_fields_)
        .fetch_add(1, std::memory_order_relaxed);
    if (r.findings) findings_ = true;
    if (table_) {
      // The table is written once every row is known.
      if (!table_->add(r.out) && !spool_failed_) {
        spool_failed_ = true;
        const std::string message =
            std::string("picmeta: cannot keep the rows in a temporary file: ") +
            std::strerror(errno) + "\n";
        write_all(STDERR_FILENO, message);
      }
      progress_.file_done();
      return;
    }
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
    if (table_ && !spool_failed_ && !table_->finish([this](std::string_view text) {
          out_.write(text);
          return true;
        })) {
      spool_failed_ = true;
      write_all(STDERR_FILENO, "picmeta: cannot read back the rows of the table\n");
    }
    out_.flush();
  }

  // One line for a person at a terminal: what the run did.
  std::string summary() const {
    SummaryLine line;
    put_summary(line, "picmeta: ");
    return std::string(line.text, line.size);
  }

  // Ctrl-C at a terminal: the bar goes, and the summary line tells what
  // was read.  Called by the signal handler: atomics and write() only.
  void interrupted() {
    write_all(STDERR_FILENO, progress_.stop() ? "\r\x1b[K" : "\n");
    SummaryLine line;
    put_summary(line, "picmeta: interrupted: ");
    write_all(STDERR_FILENO, {line.text, line.size});
  }

  Progress &progress() { return progress_; }
  bool failed() const { return errors_ > 0 || spool_failed_; }
  bool found() const { return findings_; }

 private:
  // A line built without allocating, as a signal handler must.
  struct SummaryLine {
    char text[256];
    std::size_t size = 0;
    void put(std::string_view s) {
      s = s.substr(0, sizeof text - size);
      std::memcpy(text + size, s.data(), s.size());
      size += s.size();
    }
    void put(std::size_t n) {
      char digits[24];
      std::size_t i = sizeof digits;
      do digits[--i] = static_cast<char>('0' + n % 10);
      while ((n /= 10) != 0);
      put({digits + i, sizeof digits - i});
    }
  };

  void put_summary(SummaryLine &line, std::string_view start) const {
    const std::size_t with = with_fields_, without = without_fields_, errors = errors_;
    line.put(start);
    line.put(with + without);
    line.put(with + without == 1 ? " file read (" : " files read (");
    line.put(with);
    line.put(" with fields, ");
    line.put(without);
    line.put(" without)");
    if (errors > 0) {
      line.put(", ");
      line.put(errors);
      line.put(errors == 1 ? " error" : " errors");
    }
    line.put("\n");
  }

  Progress progress_;
  Output out_{STDOUT_FILENO};
  bool out_tty_;
  std::atomic<std::size_t> with_fields_{0}, without_fields_{0}, errors_{0};
  std::optional<CsvTable> table_;
  bool spool_failed_ = false;
  bool findings_ = false;
};

// The run that Ctrl-C interrupts, for its handler.
std::atomic<Printer *> interrupted_run{nullptr};

void on_interrupt(int signal) {
  if (Printer *printer = interrupted_run.load()) printer->interrupted();
  // The handler was reset on entry: the signal, delivered once this
  // returns, ends the process as it would have without one (status 130 in
  // the shell).
  ::raise(signal);
}

// While a run reads at a terminal, Ctrl-C ends it with its summary line.
// Nothing is done where SIGINT is ignored (a background job of a script).
class InterruptSummary {
 public:
  explicit InterruptSummary(Printer &printer) {
    struct sigaction old {};
    if (!::isatty(STDERR_FILENO) || ::sigaction(SIGINT, nullptr, &old) != 0 ||
        old.sa_handler == SIG_IGN)
      return;
    interrupted_run = &printer;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, nullptr) == 0;
  }
  ~InterruptSummary() {
    if (!installed_) return;
    ::signal(SIGINT, SIG_DFL);
    interrupted_run = nullptr;
  }
  InterruptSummary(const InterruptSummary &) = delete;
  InterruptSummary &operator=(const InterruptSummary &) = delete;

 private:
  bool installed_ = false;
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

// Paths piped in without "-" (find ... | picmeta --json): standard input is
// a file with something in it, or a pipe with data or a writer (an empty
// pipe whose writer is gone was not meant to give anything).
bool input_holds_paths(bool input_open) {
  struct stat st {};
  if (!input_open || ::fstat(STDIN_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size > 0;
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLIN) != 0 || (p.revents & POLLHUP) == 0;
}

int run(const Options &options, bool input_open) {
  const unsigned threads = options.threads ? options.threads : available_cores();
  const bool progress =
      options.progress == ProgressMode::always ||
      (options.progress == ProgressMode::automatic && progress_wanted(STDERR_FILENO));
  Printer printer(progress, options);
  {
    const InterruptSummary on_ctrl_c(printer);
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
  if (printer.failed()) return 1;
  // --check: 3 when some file has findings.
  return printer.found() ? 3 : 0;
}

}  // namespace
}  // namespace picmeta::cli

int main(int argc, char **argv) {
  using namespace picmeta::cli;
  const bool input_open = occupy_closed_standard_descriptors();
  const ParseResult parsed = parse_command_line(argc, argv);
  if (const auto *error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "picmeta: %s\n", error->message.c_str());
    if (error->no_path && input_holds_paths(input_open))
      std::fprintf(stderr,
                   "picmeta: to read the paths on standard input, give - as a PATH: "
                   "... | picmeta [OPTION]... -\n");
    std::fprintf(stderr, "Try 'picmeta --help' for more information.\n");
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
