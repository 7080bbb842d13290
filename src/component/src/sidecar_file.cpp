#include "sidecar_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picmeta::detail {

SidecarFile::SidecarFile(std::string path, const ReadSeams &seams)
    : path_(std::move(path)), seams_(seams) {
  // Read and write access as the file is meant to be opened; never a link,
  // never a blocking open of something that is not a regular file.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  fd_ = seams_.open ? seams_.open(path_.c_str(), flags) : ::open(path_.c_str(), flags);
  if (fd_ < 0) throw IOError(errno, "cannot open sidecar file", path_);
}

SidecarFile::~SidecarFile() {
  if (fd_ >= 0) seams_.close ? seams_.close(fd_) : ::close(fd_);
}

std::size_t SidecarFile::read(unsigned char *buffer, std::size_t capacity) {
  std::size_t got = 0;
  while (got < capacity) {
    const long n = seams_.read ? seams_.read(fd_, buffer + got, capacity - got)
                               : ::read(fd_, buffer + got, capacity - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IOError(errno, "cannot read sidecar file", path_);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void SidecarFile::close() {
  const int fd = fd_;
  fd_ = -1;  // a failed close() must not be retried
  if ((seams_.close ? seams_.close(fd) : ::close(fd)) != 0)
    throw IOError(errno, "cannot close sidecar file", path_);
}

bool entry_exists(const std::string &path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 &&
         !S_ISDIR(st.st_mode);
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         !S_ISDIR(st.st_mode);
}

}  // namespace picmeta::detail
