/*
 * Sends text to a file descriptor in full and draws a one-line progress bar that is written over
 * itself. Buffered results and the bar both go out through write_all(), which carries on after
 * short writes. For the bar, update() decides whether a redraw is due, line() builds text that
 * fits the terminal, and clear() wipes it so that other text can be written.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace picmeta::cli {
namespace {

// 1234567 as "1,234,567".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so a comma put in never shifts a place still to come: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

std::string duration(double seconds) {
  // Rounds to the nearest second: 74.6 gives 1:15, and 3725 gives 1:02:05.
  const auto s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

int terminal_width(int fd) {
  winsize ws{};
  // A descriptor that is no terminal, or one that reports zero columns, falls through to 80.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Output::flush() {
  if (buffer_.empty()) return;
  if (!write_all(fd_, buffer_)) {
    const std::string message =
        "picmeta: write error: " + std::generic_category().message(errno) + "\n";
    write_all(STDERR_FILENO, message);
    // Worker threads may be mid-file; nothing of theirs needs tearing down.
    std::_Exit(1);
  }
  buffer_.clear();
}

bool progress_wanted(int fd) {
  if (!::isatty(fd)) return false;
  const char *term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  const char *ci = std::getenv("CI");
  return !(ci && *ci);
}

Progress::Progress(bool enabled, int fd, clock::duration delay)
    : enabled_(enabled), fd_(fd), start_(clock::now()), delay_(delay) {}

std::string Progress::line(double seconds, int width) const {
  const std::size_t total = total_.load(std::memory_order_relaxed);
  // A total below done_ counts as unknown, which keeps the subtraction for the time left and the
  // bar's unfilled part from wrapping below zero.
  const bool known = total > 0 && total >= done_;
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string counts = grouped(done_);
  if (known) counts.append("/").append(grouped(total));
  counts.append(" files  ").append(grouped(static_cast<std::size_t>(rate))).append(" files/s  ");
  if (known && rate > 0)
    counts.append(duration(static_cast<double>(total - done_) / rate)).append(" left");
  else
    counts.append(duration(seconds));
  // A bar in the room that is left, when the total is known.
  std::string text;
  // The 3 is for the two brackets and the space after them. With width 80 and 36 characters of
  // counts, room is 40; below 10 the bar is left out.
  const int room = width - 1 - static_cast<int>(counts.size()) - 3;
  if (known && room >= 10) {
    const int bar = std::min(room, 40);
    const auto full = static_cast<std::size_t>(
        static_cast<double>(bar) * static_cast<double>(done_) / static_cast<double>(total));
    text.append("[")
        .append(full, '#')
        .append(static_cast<std::size_t>(bar) - full, '-')
        .append("] ");
  }
  text.append(counts);
  // Stays one column short of the width: a wrapped line could not be overwritten, as \r returns
  // only to the start of the current row.
  text.resize(std::min(text.size(), static_cast<std::size_t>(std::max(0, width - 1))));
  return text;
}

bool Progress::stop() {
  const bool was = enabled_.exchange(false);
  drawn_ = false;
  return was;
}

void Progress::update() {
  if (!enabled_) return;
  const clock::time_point now = clock::now();
  if (now - start_ < delay_ || now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string text = "\r";
  // The escape erases to the end of the row, so nothing of a longer earlier text remains.
  text.append(line(seconds, terminal_width(fd_))).append("\x1b[K");
  write_all(fd_, text);
  drawn_ = true;
}

void Progress::clear() {
  if (!drawn_.exchange(false)) return;
  write_all(fd_, "\r\x1b[K");
  // Drawn again at the next update, not at once: text that follows a clear
  // usually comes in runs.
  last_draw_ = clock::now();
}

}  // namespace picmeta::cli
