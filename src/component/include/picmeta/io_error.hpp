// The I/O error that a read raises when the sidecar file cannot be opened,
// read or closed, or cannot be created because its name is taken.
#ifndef PICMETA_IO_ERROR_HPP
#define PICMETA_IO_ERROR_HPP

#include <string>
#include <system_error>

#include "picmeta/picmeta_export.h"

namespace picmeta {

class PICMETA_EXPORT IOError : public std::system_error {
 public:
  // what() reads "<what>: <path>: <the system's message for errnum>".
  IOError(int errnum, const std::string &what, std::string path)
      : std::system_error(errnum, std::generic_category(), what + ": " + path),
        path_(std::move(path)) {}

  // The errno value.
  int errnum() const noexcept { return code().value(); }
  // The file that the failed operation was about.
  const std::string &path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace picmeta

#endif
