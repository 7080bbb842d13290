// The sidecar file as a read opens it: an existing file, never created
// here, closed on every path.  Failures raise IOError naming the file.
#ifndef PICMETA_SIDECAR_FILE_HPP
#define PICMETA_SIDECAR_FILE_HPP

#include <cstddef>
#include <string>

#include "read_seams.hpp"

namespace picmeta::detail {

class SidecarFile {
 public:
  SidecarFile(std::string path, const ReadSeams &seams);
  SidecarFile(const SidecarFile &) = delete;
  SidecarFile &operator=(const SidecarFile &) = delete;
  // Closes a file still open; an error there is not reported, since an
  // exception is already on its way or close() was not reached.
  ~SidecarFile();

  // Reads from the current position until `capacity` bytes or the end.
  std::size_t read(unsigned char *buffer, std::size_t capacity);
  void close();

 private:
  std::string path_;
  const ReadSeams &seams_;
  int fd_;
};

// True when something other than a directory exists at `path` (a symbolic
// link counts itself, whatever it points to).
bool entry_exists(const std::string &path);
// True when `path` names an existing file other than a directory.
bool file_exists(const std::string &path);

}  // namespace picmeta::detail

#endif
