// The system calls that a read makes, replaceable so that tests can stand in
// a fake extractor or make opening, reading or closing the sidecar file fail
// (also where the tests run as root and file modes stop nothing).  An empty
// member uses the real call.  Not installed; tests include it from the
// source tree.
#ifndef PICMETA_READ_SEAMS_HPP
#define PICMETA_READ_SEAMS_HPP

#include <cstdint>
#include <functional>

#include "picmeta/TPicMeta.hpp"

namespace picmeta::detail {

struct ReadSeams {
  std::function<std::int32_t(const char *name, std::int32_t size)> extract;
  std::function<int(const char *path, int flags)> open;
  std::function<long(int fd, void *buffer, unsigned long count)> read;
  std::function<int(int fd)> close;
};

}  // namespace picmeta::detail

#endif
