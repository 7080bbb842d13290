// Runs a program with arguments, standard input and extra environment, and
// collects its exit status, standard output and standard error.
#ifndef PICMETA_TESTS_PROCESS_HPP
#define PICMETA_TESTS_PROCESS_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_process {

struct Finished {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> argv;
  std::string input;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::vector<std::string> unset_env;                    // removed before env is set
};

inline Finished run(const Launch &launch) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<char *> argv;
  for (const std::string &a : launch.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(125);
    for (const std::string &k : launch.unset_env) ::unsetenv(k.c_str());
    for (const auto &[k, v] : launch.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent must not die of a child that stops reading its input.
  ::signal(SIGPIPE, SIG_IGN);
  Finished f;
  std::size_t written = 0;
  int in_fd = in[1];
  // Non-blocking, so that a child that writes before it reads cannot
  // deadlock with this loop.
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (launch.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[65536];
    auto drain = [&buf](pollfd &p, std::string &to, bool &open) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0)
        to.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        open = false;
    };
    drain(fds[0], f.out, out_open);
    drain(fds[1], f.err, err_open);
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          ::write(in_fd, launch.input.data() + written, launch.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = launch.input.size();
      if (written == launch.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

}  // namespace testing_process

#endif
