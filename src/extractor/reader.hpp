// The one way the extractor gets at the bytes of an image: a bounded reader
// over data in memory or over an open file.  Every container format walks
// its structure through views that this reader hands out; each view is
// checked against the size of the data, so a length or offset taken from a
// file can never reach past its end.
//
// A file is read in blocks: the first read fetches the start of the file
// (where nearly every container keeps its metadata) and later reads happen
// only when a view lies beyond the bytes at hand.  Bytes that are read are
// not bytes that are examined: a block may reach into image data, but the
// format code decides what it looks at.
#ifndef PIXMARK_READER_HPP
#define PIXMARK_READER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace pixmark::detail {

using bytes = std::span<const unsigned char>;

// Largest view that can be asked for at once, and the size of a file
// reader's buffer: a JPEG segment is at most 65535 bytes long.
inline constexpr std::size_t max_view = 65536;

// How much each read of a file asks for.  A read that continues the bytes
// at hand reads `next`, and each further one twice as much as the one
// before, up to `largest`; one that starts past a stretch that was skipped (a large segment
// of no interest) reads only `jump`, since what follows a large segment is
// often another one to skip.  Every read asks for at least the view that
// needs it and at most max_view bytes.
//
// The first read is 16 KiB: the IPTC of most files ends within it (of the
// sample files, 78% within 16 KiB, 93% within 32 KiB, 99% within 64 KiB),
// and on the virtual machines measured a read costs about as much as
// copying 40 KiB out of the page cache, so reading 64 KiB at once would cost
// more than the second read that a few files need.
//
// `max_reads` bounds the read calls of one file: past it the data reads as
// ended there.  The walks of other containers than JPEG, through many small
// chunks or boxes, could otherwise cost a read per chunk of a file of any
// size; the JPEG walk of extract() keeps its own behaviour (no bound).
struct ReadPlan {
  std::size_t first = 16384;
  std::size_t next = 16384;
  std::size_t jump = 4096;
  std::size_t largest = max_view;
  unsigned max_reads = ~0u;
};

class Reader;

// The size of a file whose first bytes were read ahead when it was not
// measured: it holds at least those bytes, and its size is taken when it is
// opened, which happens only once a walk needs bytes beyond them or asks
// for the size.
inline constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

// Opens the file behind a reader that started from bytes read ahead, when
// its walk needs bytes beyond them: the descriptor and the file's size
// (from fstat()), or -1 with `error`.
class MoreBytes {
 public:
  virtual int open(int &error, std::uint64_t &size) = 0;

 protected:
  ~MoreBytes() = default;
};

// The first read for the file after one that `last` read: as far as the
// walk of that file had to read, when that lay within one buffer (at
// least the plan's usual first read).  Files read one after another mostly
// come from the same camera or program and keep their metadata in the same
// place; a camera JPEG whose EXIF pushes the IPTC past the first 16 KiB, a
// PNG walked to IEND or a small TIFF with its IFD at the end then costs one
// read instead of two.  A walk that read further (a large file's metadata
// behind its image data) would not have been helped by a larger first read.
// A walk that had to take the size of a file read ahead (see unknown_size)
// asks for the whole of a file as long, where that fits in one buffer: the
// read ahead of the next one then gives its size.
std::size_t first_read_after(const Reader &last);

class Reader {
 public:
  // Over `size` bytes in memory: views point into them, nothing is copied.
  Reader(const unsigned char *data, std::size_t size);
  // Over the open regular file `fd` of `size` bytes (as fstat() gave it),
  // read with pread() into `buffer` of max_view bytes.  The descriptor and
  // the buffer stay the caller's and must outlive the reader.
  Reader(int fd, std::uint64_t size, unsigned char *buffer, ReadPlan plan = {});
  // Over a regular file of `size` bytes (or unknown_size) whose first
  // `head_size` bytes were read ahead into `head`: they count as the first
  // read.  Only when a view lies beyond them, or the unknown size is asked
  // for, is the file opened through `more` and read as above.
  // `head`, `more` and `buffer` stay the caller's and must outlive the reader.
  Reader(const unsigned char *head, std::size_t head_size, std::uint64_t size, MoreBytes &more,
         unsigned char *buffer, ReadPlan plan = {});

  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Size of the data.  For a file, what fstat() said, or less once a read
  // found the file shorter (it shrank while being read); bytes past the
  // size given are never read, whether or not the file grew since.  An
  // unknown size is taken now (see unknown_size); where the file cannot be
  // opened, error() tells and the data ends after the bytes at hand.
  std::uint64_t size() {
    if (!size_known_) measure();
    return size_;
  }

  // True when the data holds the `len` bytes at `offset`.  Unlike a test
  // against size(), it leaves an unknown size unknown while they lie within
  // the bytes read ahead.
  bool holds(std::uint64_t offset, std::uint64_t len) {
    if (!size_known_ && offset <= filled_ && len <= filled_ - offset) return true;
    const std::uint64_t end = size();
    return offset <= end && len <= end - offset;
  }

  // The `len` (<= max_view) bytes at `offset`, or fewer where the data
  // ends; empty past the end and when a read fails (error() tells).  The
  // view stays valid until the next call.
  bytes view(std::uint64_t offset, std::size_t len);

  // The bytes from `offset` on that are at hand, reading a block first if
  // there are none: at least one byte unless the data ends at `offset` or
  // a read fails.  For scanning up to something whose place is unknown.
  bytes from(std::uint64_t offset);

  // errno of the read that failed, 0 if none failed.
  int error() const { return error_; }
  // Number of read calls made so far (none for memory).
  unsigned reads() const { return reads_; }
  // Offset of the byte after the furthest one read so far (0 for memory).
  std::uint64_t read_to() const { return read_to_; }
  // True once a view was refused because the plan's reads were used up.
  bool exhausted() const { return exhausted_; }
  // True when the size was unknown and had to be taken.
  bool measured() const { return measured_; }

  // The size of a read that does not continue the bytes at hand, from now
  // on; returns the one before.  A walk through a run of chunks of image
  // data (PNG IDAT, 8 KiB each as libpng writes them) reads large blocks,
  // so that one read covers many chunk headers.
  std::size_t set_jump(std::size_t size) {
    const std::size_t before = plan_.jump;
    plan_.jump = size;
    return before;
  }

 private:
  friend std::size_t first_read_after(const Reader &last);

  bool at_hand(std::uint64_t offset, std::size_t len) const {
    return offset >= base_ && offset - base_ <= filled_ && len <= filled_ - (offset - base_);
  }
  // Makes the buffer start at `offset` holding at least `len` bytes, or as
  // many as the file still has; false when a read fails.
  bool fill(std::uint64_t offset, std::size_t len);
  // Opens the file behind a head through more_: false with error() set
  // where it cannot be opened.
  bool open_more(std::uint64_t &size);
  // Opens the file of a head whose size is unknown, taking its size.
  void measure();

  int fd_ = -1;
  MoreBytes *more_ = nullptr;  // opens fd_ on the first read past the head
  std::uint64_t size_;
  bool size_known_ = true;
  unsigned char *buffer_ = nullptr;
  const unsigned char *data_;  // the bytes at hand: memory, or the buffer
  std::uint64_t base_ = 0;     // offset of data_[0]
  std::size_t filled_ = 0;     // bytes at hand from base_
  ReadPlan plan_;
  std::size_t next_ = 0;  // size of the next continuing read
  unsigned reads_ = 0;
  std::uint64_t read_to_ = 0;
  int error_ = 0;
  bool exhausted_ = false;
  bool measured_ = false;
};

}  // namespace pixmark::detail

#endif
