/*
 * Parses runs of signature-tagged resource blocks, either whole in memory or piece by piece, and
 * copies chosen block data into bounded sinks. resource_blocks() needs all the bytes at hand and
 * lists each block's place, while ResourceStream is a state machine that can stop and resume at
 * any byte. In the stream, gather() collects the header fields, open_block() picks the sinks once
 * id and size are known, and pass() hands them the data. walk_resources() drives a stream from a
 * Reader, calling skip() where skippable() allows it and feed() elsewhere.
 */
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

// Compares four bytes, so the caller must have that many at `sig`.
bool known_signature(const unsigned char *sig) {
  static constexpr const char *signatures[] = {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"};
  return std::any_of(std::begin(signatures), std::end(signatures),
                     [sig](const char *s) { return std::memcmp(sig, s, 4) == 0; });
}

}  // namespace

// On false, `blocks` still holds the blocks before the broken one and `end` stays 0.
bool resource_blocks(bytes data, std::vector<pixmark_resource> &blocks, std::size_t &end) {
  blocks.clear();
  end = 0;
  const unsigned char *p = data.data();
  const std::size_t size = data.size();
  std::size_t pos = 0;
  // `pos` never passes `size`, since each step is checked against what is left, so the subtraction
  // cannot wrap.
  while (size - pos >= 4 && known_signature(p + pos)) {
    // Signature, id, the name (a length byte, padded to an even size), the
    // data size, the data (padded to an even size).
    if (size - pos < 7) return false;
    const std::size_t name = 1 + std::size_t{p[pos + 6]};
    // With a length byte of 0, name is 1 and after_name 8; with 3, name is 4 and after_name 10.
    const std::size_t after_name = 6 + name + (name & 1);
    if (size - pos < after_name + 4) return false;
    const std::uint64_t data_size = big_endian(p + pos + after_name, 4);
    // Summed in 64 bits, so a data size near 0xFFFFFFFF cannot wrap and slip past the check below.
    const std::uint64_t whole = after_name + 4 + data_size + (data_size & 1);
    if (whole > size - pos) return false;
    pixmark_resource &b = blocks.emplace_back();
    b.offset = pos;
    b.size = whole;
    b.data = pos + after_name + 4;
    b.data_size = data_size;
    b.id = static_cast<std::uint16_t>(big_endian(p + pos + 4, 2));
    std::memcpy(b.signature, p + pos, 4);
    pos += static_cast<std::size_t>(whole);
  }
  end = pos;
  return true;
}

// Keeps the part that fits: with room for 3, an append of 5 stores 3 and sets dropped_.
void Sink::append(bytes b) {
  const std::size_t n = std::min(b.size(), capacity_ - size_);
  if (n < b.size()) dropped_ = true;
  if (n == 0) return;
  if (store_) {
    store_->insert(store_->end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    std::memcpy(out_ + size_, b.data(), n);
  }
  size_ += n;
}

void Sink::clear() {
  if (store_) store_->clear();
  size_ = 0;
  dropped_ = false;
}

// A field cut off by the end of a piece stays in field_, with have_ marking the place, until the
// next call completes it.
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
  if (step_ == Step::data) {
    if (contributes_) iptc_.append(piece.first(n));
    for (std::size_t i = 0; i < targets_; ++i) target_[i]->append(piece.first(n));
  }
  piece = piece.subspan(n);
  left_ -= n;
  return left_ == 0;
}

// Needs is_8bim_ and id_ of the current block. A 0x0404 block can go both to iptc_ and to the
// first_iim slot. A slot counts as present from here on, even if its data is empty or never
// arrives in full.
void ResourceStream::open_block() {
  contributes_ = is_8bim_ && id_ == 0x0404;
  targets_ = 0;
  if (!extras_ || !is_8bim_) return;
  const auto take = [this](Slot *slot) {
    slot->present = true;
    target_[targets_++] = &slot->sink;
  };
  switch (id_) {
    case 0x0404:
      if (extras_->first_iim && !extras_->first_iim->present) take(extras_->first_iim);
      break;
    case 0x0425:
      // Only the last digest block counts.
      if (extras_->digest) {
        extras_->digest->clear();
        take(extras_->digest);
      }
      break;
    case 0x0424:
      if (extras_->xmp && !extras_->xmp->present) take(extras_->xmp);
      break;
    case 0x0422:
      if (extras_->exif && !extras_->exif->present) take(extras_->exif);
      break;
    default: break;
  }
}

// Makes for skip() the same moves that feed() makes after pass(), so the two must be changed
// together.
void ResourceStream::after_pass() {
  switch (step_) {
    case Step::name: step_ = Step::data_size; break;
    case Step::data:
      left_ = odd_size_ ? 1 : 0;
      step_ = Step::pad;
      if (left_ == 0) step_ = Step::signature;
      break;
    case Step::pad: step_ = Step::signature; break;
    default: break;
  }
}

std::uint64_t ResourceStream::skippable() const {
  switch (step_) {
    case Step::name:
    case Step::pad: return left_;
    // Kept data reports 0, which forces the caller to feed it.
    case Step::data: return keeps_data() ? 0 : left_;
    default: return 0;
  }
}

void ResourceStream::skip(std::uint64_t n) {
  n = std::min(n, skippable());
  left_ -= n;
  // Zero-length data is not advanced here; feed() moves past it when the next bytes come.
  if (n > 0 && left_ == 0) after_pass();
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
        ++blocks_;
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
        // Remembered now because left_ has counted down to 0 by the time the pad is due.
        odd_size_ = left_ % 2 != 0;
        open_block();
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

void copy_bytes(Reader &in, std::uint64_t pos, std::uint64_t size, Sink &sink) {
  // One byte more than there is room for, so that a value too large shows.
  std::uint64_t left = std::min<std::uint64_t>(size, sink.room() + std::uint64_t{1});
  while (left > 0) {
    const bytes b = in.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(left, max_view)));
    if (b.empty()) return;
    sink.append(b);
    pos += b.size();
    left -= b.size();
  }
}

void walk_resources(Reader &in, std::uint64_t pos, std::uint64_t end, ResourceStream &stream,
                    std::uint64_t max_blocks) {
  while (pos < end && !stream.done() && stream.blocks() <= max_blocks) {
    if (const std::uint64_t n = std::min(stream.skippable(), end - pos); n > 0) {
      stream.skip(n);
      pos += n;
      continue;
    }
    bytes b = in.from(pos);
    if (b.empty()) return;
    // Cut at `end`, so that bytes beyond the region are not parsed as blocks.
    if (b.size() > end - pos) b = b.first(static_cast<std::size_t>(end - pos));
    stream.feed(b);
    pos += b.size();
  }
}

}  // namespace pixmark::detail
