// The entries of a PathSource with the first bytes of their files read
// ahead, a window of files at a time, through io_uring: one submission
// opens them all, a second reads and closes them, so a file costs a small
// part of a system call instead of three, and the reads of a cold folder
// are in flight together.
#ifndef PICMETA_BATCH_READ_AHEAD_HPP
#define PICMETA_BATCH_READ_AHEAD_HPP

#include <cstddef>
#include <functional>
#include <memory>

#include "picmeta/batch/inputs.hpp"

namespace picmeta::batch {

class ReadAhead {
 public:
  // A reader ahead for `source`, or null where io_uring cannot be used
  // (disabled by the system, refused by a seccomp filter, an old kernel)
  // or PICMETA_NO_URING is set to anything but "" or "0": the entries are
  // then read one by one as they come.  `head_size` tells how many bytes
  // of each file to read (asked once per window).
  static std::unique_ptr<ReadAhead> make(PathSource &source,
                                         std::function<std::size_t()> head_size);
  virtual ~ReadAhead() = default;

  // As PathSource::next; the entry's `head` is set when its file was read
  // ahead.  An entry that is not a regular file listed as one, or whose
  // reading ahead failed in any way, comes without: reading it as usual
  // then tells what is wrong, in the usual words.
  virtual bool next(Entry &entry) = 0;
};

}  // namespace picmeta::batch

#endif
