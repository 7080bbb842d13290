// Helpers for tests that put files on disk: a private temporary folder that
// is the current directory while a test runs (so that sidecar names stay
// inside it), file writing, a content hash, and running a step in a child
// process under alarm() so that a hang fails the test instead of CI.
#ifndef PICMETA_TESTS_HOSTILE_FILES_HPP
#define PICMETA_TESTS_HOSTILE_FILES_HPP

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace hostile {

namespace fs = std::filesystem;

// A fresh folder that is the current directory for its lifetime.  Tests
// name their files relative to it, so that a '.' in the folder's own path
// never shapes a sidecar name and every sidecar stays inside.
class ScratchDir {
 public:
  ScratchDir() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
  const fs::path &path() const { return dir_.path(); }

 private:
  fs::path previous_;
  test_support::TempDir dir_;
};

inline void write_file(const fs::path &path, const std::vector<unsigned char> &bytes) {
  test_support::write_file(path, bytes);
}
inline std::vector<unsigned char> read_file(const fs::path &path) {
  return test_support::read_bytes(path);
}

// FNV-1a, 64 bits: enough to see that a file's bytes changed.
inline std::uint64_t content_hash(const fs::path &path) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : read_file(path)) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// What a step run in a child process gave back.
struct ChildResult {
  bool finished = false;  // false: killed, by alarm() on a hang or by a signal
  int signal = 0;
  std::string output;  // what the step returned
};

// A child process started by start_child(), not yet waited for.
struct Child {
  pid_t pid;
  int output;  // read end of the pipe that carries the step's result
};

// Starts `step` in a child process that alarm() ends after `seconds`.
inline Child start_child(const std::function<std::string()> &step, unsigned seconds = 20) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string out;
    try {
      out = step();
    } catch (const std::exception &e) {
      out = std::string("exception: ") + e.what();
    }
    const char *p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Collects what the child's step returned and waits for its end.
inline ChildResult finish_child(Child child) {
  ChildResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// Runs `step` in a child process under alarm(`seconds`) and returns what it
// returned.  Test assertions belong in the parent.
inline ChildResult in_child(const std::function<std::string()> &step, unsigned seconds = 20) {
  return finish_child(start_child(step, seconds));
}

// File modes stop no one running as root, so a child that must be denied
// access runs as "nobody" instead.  Call it in a child only.
inline bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace hostile

#endif
