// picmeta-floor FILE...: what reading any metadata at the start of a file
// costs at the least: open it, read its first 64 KiB, close it.  Prints the
// number of files and bytes read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  static unsigned char buffer[65536];
  unsigned long long bytes = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) bytes += static_cast<unsigned long long>(n);
    ::close(fd);
  }
  std::printf("%d files, %llu bytes\n", argc - 1 - failed, bytes);
  return failed ? 1 : 0;
}
