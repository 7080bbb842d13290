// Where the IPTC bytes go, and the parser of Photoshop image resource
// blocks, which carry them (id 0x0404) in JPEG APP13 segments and in other
// containers' resource sections alike.
#ifndef PIXMARK_RESOURCES_HPP
#define PIXMARK_RESOURCES_HPP

#include <cstddef>
#include <cstdint>

#include "reader.hpp"

namespace pixmark::detail {

// Bytes appended up to a fixed capacity; whatever does not fit is dropped.
class Sink {
 public:
  Sink(unsigned char *out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void append(bytes b);
  bool full() const { return size_ == capacity_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }

 private:
  unsigned char *out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Photoshop image resource blocks, fed piece by piece in file order as the
// pieces arrive.  A block may start in one piece and end in a later one,
// so the parser keeps its place between pieces instead of joining them:
// its memory does not depend on how many pieces or bytes there are.
class ResourceStream {
 public:
  explicit ResourceStream(Sink &iptc) : iptc_(iptc) {}
  void feed(bytes piece);

 private:
  enum class Step { signature, id, name_length, name, data_size, data, pad, done };

  // Gathers a header field of `width` bytes across pieces; true when complete.
  bool gather(bytes &piece, std::size_t width);
  // Passes over up to left_ bytes; true when none are left.
  bool pass(bytes &piece);

  Sink &iptc_;
  Step step_ = Step::signature;
  unsigned char field_[4] = {};
  std::size_t have_ = 0;    // bytes of field_ gathered so far
  std::uint64_t left_ = 0;  // bytes of the name, data or pad still to come
  bool is_8bim_ = false;
  bool odd_size_ = false;
  bool contributes_ = false;  // an 8BIM block with id 0x0404
  unsigned id_ = 0;
};

}  // namespace pixmark::detail

#endif
