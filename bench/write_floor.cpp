// picmeta-write-floor FILE...: what writing a file durably costs at the
// least, whatever is changed in it: read the whole file, write the same
// bytes to a new file beside it, fsync it, rename it over the original and
// fsync the folder.  Prints the number of files and bytes written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const unsigned char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool rewrite(const std::string &path, std::vector<unsigned char> &buffer,
             unsigned long long &bytes) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  buffer.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(in, buffer.data() + have, buffer.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(in);
  if (have != buffer.size()) return false;

  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temp = folder + "." + name + ".floor-tmp";
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return false;
  const bool ok = write_all(out, buffer.data(), have) && ::fsync(out) == 0;
  if (::close(out) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  bytes += have;
  return synced;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<unsigned char> buffer;
  unsigned long long bytes = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i)
    if (!rewrite(argv[i], buffer, bytes)) ++failed;
  std::printf("%d files, %llu bytes\n", argc - 1 - failed, bytes);
  return failed ? 1 : 0;
}
