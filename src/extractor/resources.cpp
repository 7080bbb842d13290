#include "resources.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pixmark::detail {
namespace {

std::uint32_t big_endian(const unsigned char *p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

bool known_signature(const unsigned char *sig) {
  static constexpr const char *signatures[] = {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"};
  return std::any_of(std::begin(signatures), std::end(signatures),
                     [sig](const char *s) { return std::memcmp(sig, s, 4) == 0; });
}

}  // namespace

void Sink::append(bytes b) {
  const std::size_t n = std::min(b.size(), capacity_ - size_);
  if (n == 0) return;
  std::memcpy(out_ + size_, b.data(), n);
  size_ += n;
}

bool ResourceStream::gather(bytes &piece, std::size_t width) {
  const std::size_t n = std::min(width - have_, piece.size());
  std::memcpy(field_ + have_, piece.data(), n);
  have_ += n;
  piece = piece.subspan(n);
  if (have_ < width) return false;
  have_ = 0;
  return true;
}

bool ResourceStream::pass(bytes &piece) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size()));
  if (step_ == Step::data && contributes_) iptc_.append(piece.first(n));
  piece = piece.subspan(n);
  left_ -= n;
  return left_ == 0;
}

void ResourceStream::feed(bytes piece) {
  while (!piece.empty()) {
    switch (step_) {
      case Step::signature:
        if (!gather(piece, 4)) return;
        if (!known_signature(field_)) {
          step_ = Step::done;
          return;
        }
        is_8bim_ = std::memcmp(field_, "8BIM", 4) == 0;
        step_ = Step::id;
        break;
      case Step::id:
        if (!gather(piece, 2)) return;
        id_ = big_endian(field_, 2);
        step_ = Step::name_length;
        break;
      case Step::name_length:
        if (!gather(piece, 1)) return;
        // The name field, length byte included, is padded to an even size.
        left_ = field_[0] + ((field_[0] % 2 == 0) ? 1u : 0u);
        step_ = Step::name;
        break;
      case Step::name:
        if (!pass(piece)) return;
        step_ = Step::data_size;
        break;
      case Step::data_size:
        if (!gather(piece, 4)) return;
        left_ = big_endian(field_, 4);
        odd_size_ = left_ % 2 != 0;
        contributes_ = is_8bim_ && id_ == 0x0404;
        step_ = Step::data;
        break;
      case Step::data:
        if (!pass(piece)) return;
        left_ = odd_size_ ? 1 : 0;
        step_ = Step::pad;
        break;
      case Step::pad:
        if (!pass(piece)) return;
        step_ = Step::signature;
        break;
      case Step::done: return;
    }
  }
}

}  // namespace pixmark::detail
