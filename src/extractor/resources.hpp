// Where the IPTC bytes go, and the parser of Photoshop image resource
// blocks, which carry them (id 0x0404) in JPEG APP13 segments and in other
// containers' resource sections alike: PSD files, TIFF tag 34377 and the
// "Raw profile type 8bim" text of PNG files.
#ifndef PIXMARK_RESOURCES_HPP
#define PIXMARK_RESOURCES_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pixmark/pixmark.h"
#include "reader.hpp"

namespace pixmark::detail {

// The Photoshop image resource blocks at the start of `data`, in order, as
// pixmark_resource_layout() describes them, without a limit on their
// number; `end` gets where the blocks end.  False when a block runs past
// the end of the data.
bool resource_blocks(bytes data, std::vector<pixmark_resource> &blocks, std::size_t &end);

// Bytes appended up to a fixed capacity; whatever does not fit is dropped.
// Either into the caller's memory, or into a vector that grows as bytes
// come (and keeps its memory from one file to the next).
class Sink {
 public:
  Sink(unsigned char *out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  Sink(std::vector<unsigned char> &store, std::size_t capacity)
      : store_(&store), capacity_(capacity) {}
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  void append(bytes b);
  bool full() const { return size_ == capacity_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  std::size_t capacity() const { return capacity_; }
  // A new capacity, for a sink that holds nothing yet.
  void set_capacity(std::size_t capacity) {
    if (size_ == 0) capacity_ = capacity;
  }
  // True when bytes were offered that did not fit.
  bool dropped() const { return dropped_; }
  bytes view() const { return {data(), size_}; }
  // The bytes appended so far, to be changed in place.
  unsigned char *data() const { return store_ ? store_->data() : out_; }
  void clear();

 private:
  unsigned char *out_ = nullptr;
  std::vector<unsigned char> *store_ = nullptr;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool dropped_ = false;
};

// A place that a walk may find: whether it was found, and its bytes.
struct Slot {
  explicit Slot(std::size_t capacity) : sink(store, capacity) {}
  Slot(const Slot &) = delete;
  Slot &operator=(const Slot &) = delete;
  void clear() {
    present = false;
    sink.clear();
  }

  std::vector<unsigned char> store;  // before sink, which refers to it
  Sink sink;
  bool present = false;
};

// What else a resource stream hands out besides the 0x0404 data, each only
// where it is given: the data of the first 8BIM 0x0404 block (the IIM block
// that a digest is taken of), of the last 8BIM 0x0425 block (the stored
// digest), of the first 8BIM 0x0424 block (XMP, in PSD files) and of the
// first 8BIM 0x0422 block (EXIF, in PSD files).
struct ResourceExtras {
  Slot *first_iim = nullptr;
  Slot *digest = nullptr;
  Slot *xmp = nullptr;
  Slot *exif = nullptr;
};

// Photoshop image resource blocks, fed piece by piece in file order as the
// pieces arrive.  A block may start in one piece and end in a later one,
// so the parser keeps its place between pieces instead of joining them:
// its memory does not depend on how many pieces or bytes there are.
class ResourceStream {
 public:
  explicit ResourceStream(Sink &iptc, const ResourceExtras *extras = nullptr)
      : iptc_(iptc), extras_(extras) {}
  void feed(bytes piece);

  // Bytes just ahead that nothing is taken from (a name, data that is not
  // kept, a pad byte): a caller reading from a file may skip() them
  // instead of reading them.
  std::uint64_t skippable() const;
  void skip(std::uint64_t n);

  // True once a signature that is none of Photoshop's ended the stream.
  bool done() const { return step_ == Step::done; }
  // Blocks begun so far.
  std::uint64_t blocks() const { return blocks_; }

 private:
  enum class Step { signature, id, name_length, name, data_size, data, pad, done };

  // Gathers a header field of `width` bytes across pieces; true when complete.
  bool gather(bytes &piece, std::size_t width);
  // Passes over up to left_ bytes; true when none are left.
  bool pass(bytes &piece);
  // Chooses the slots that the data of the block now starting goes to.
  void open_block();
  // The step after the name, data or pad whose bytes have all passed.
  void after_pass();
  bool keeps_data() const { return contributes_ || targets_ > 0; }

  Sink &iptc_;
  const ResourceExtras *extras_;
  Step step_ = Step::signature;
  unsigned char field_[4] = {};
  std::size_t have_ = 0;    // bytes of field_ gathered so far
  std::uint64_t left_ = 0;  // bytes of the name, data or pad still to come
  bool is_8bim_ = false;
  bool odd_size_ = false;
  bool contributes_ = false;  // an 8BIM block with id 0x0404
  unsigned id_ = 0;
  Sink *target_[4] = {};  // the extra slots the current block's data goes to
  std::size_t targets_ = 0;
  std::uint64_t blocks_ = 0;
};

// Appends the `size` bytes at `pos` of `in` to `sink`, as far as they are
// there and fit (bytes that do not fit show in sink.dropped()).
void copy_bytes(Reader &in, std::uint64_t pos, std::uint64_t size, Sink &sink);

// Feeds the resource blocks in [pos, end) of `in` to `stream`, reading only
// the headers and the data that the stream keeps: the data of other
// blocks (thumbnails, paths, print settings) is skipped unread.  Walks at
// most `max_blocks` blocks.
void walk_resources(Reader &in, std::uint64_t pos, std::uint64_t end, ResourceStream &stream,
                    std::uint64_t max_blocks);

}  // namespace pixmark::detail

#endif
