// PNG: the chunks from the signature to IEND.  IIM sits in the text chunks
// that ImageMagick and others write as "Raw profile type ..." (hex digits,
// often zlib-compressed), XMP in an "XML:com.adobe.xmp" text chunk (or, as
// ImageMagick writes it, a "Raw profile type xmp" one), EXIF in an eXIf
// chunk.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "formats/cursor.hpp"
#include "formats/formats.hpp"
#include "formats/tiff.hpp"
#include "inflate.hpp"

namespace pixmark::detail::png {
namespace {

constexpr std::uint64_t signature_size = 8;

// Where decoded profile bytes go.
class Consumer {
 public:
  virtual ~Consumer() = default;
  // The text has the raw-profile form: bytes will follow.  False when the
  // place it would fill is taken.
  virtual bool begin() = 0;
  virtual void take(bytes b) = 0;
  // Nothing more is needed.
  virtual bool satisfied() const { return false; }
};

// ImageMagick's raw-profile text: "\n" name "\n" spaces length "\n", then hex
// digits.  Whitespace between digits is skipped, the first other character
// that is no hex digit ends the data, an odd last digit is dropped, and the
// stated length is not checked (writers get it wrong).
class RawProfile {
 public:
  explicit RawProfile(Consumer &out) : out_(out) {}

  // Feeds the next piece of the text; false once nothing more is wanted.
  bool feed(bytes piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const unsigned char c = piece[i];
      switch (state_) {
        case State::start: state_ = c == '\n' ? State::name : State::bad; break;
        case State::name:
          if (c == '\n') state_ = State::spaces;
          break;
        case State::spaces:
          if (c == ' ') break;
          state_ = State::digits;
          [[fallthrough]];
        case State::digits:
          if (c >= '0' && c <= '9') {
            digits_ = true;
          } else if (c == '\n' && digits_) {
            state_ = out_.begin() ? State::hex : State::done;
          } else {
            state_ = State::bad;
          }
          break;
        case State::hex: return hex(piece.subspan(i));
        case State::done:
        case State::bad: return false;
      }
    }
    return state_ != State::bad && state_ != State::done;
  }

  // The end of the text: what is decoded goes out (an odd digit is dropped).
  void finish() {
    if (state_ == State::hex) {
      flush();
      state_ = State::done;
    } else if (state_ != State::done) {
      state_ = State::bad;  // the text ended inside its header
    }
  }
  bool had_form() const { return state_ == State::hex || state_ == State::done; }

 private:
  enum class State { start, name, spaces, digits, hex, done, bad };

  // Per byte: its value as a hex digit, `space` for white space, `other`
  // for anything else.
  static constexpr unsigned char space = 16, other = 17;
  static constexpr std::array<unsigned char, 256> digit_table = [] {
    std::array<unsigned char, 256> t{};
    t.fill(other);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) {
      t['a' + c] = static_cast<unsigned char>(10 + c);
      t['A' + c] = static_cast<unsigned char>(10 + c);
    }
    for (unsigned char c : {' ', '\n', '\r', '\t', '\v', '\f'}) t[c] = space;
    return t;
  }();

  // The hex digits: the bulk of a profile, decoded in a loop of its own,
  // with the state in locals (stores to buffer_ could alias the members).
  bool hex(bytes piece) {
    int high = high_;
    std::size_t filled = filled_;
    bool more = true;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      // Between two bytes, the digits that follow are decoded in runs
      // (writers put 64 or 72 digits on a line).
      if (high < 0) {
        const std::size_t run =
            hex_run(piece.subspan(i), buffer_ + filled, sizeof buffer_ - filled);
        filled += run / 2;
        i += run;
        if (i == piece.size()) break;
      }
      const unsigned char c = piece[i];
      const unsigned char v = digit_table[c];
      if (v == space) continue;
      if (v < 16) {
        if (high < 0) {
          high = v;
          continue;
        }
        buffer_[filled++] = static_cast<unsigned char>(high << 4 | v);
        high = -1;
        if (filled < sizeof buffer_) continue;
        filled_ = filled;
        flush();
        filled = 0;
        if (!out_.satisfied()) continue;
      } else {
        filled_ = filled;
        flush();
        filled = 0;
      }
      state_ = State::done;
      more = false;
      break;
    }
    high_ = high;
    filled_ = filled;
    return more;
  }
  // Decodes the longest even run of hex digits at the start of `in` into
  // `out` (room for `room` bytes), sixteen digits at a time while a whole
  // sixteen are digits; returns the number of digits decoded.  It leaves at
  // least a byte of the room free, so that the loop above, which takes
  // what is left one character at a time, is the one that fills it.
  static std::size_t hex_run(bytes in, unsigned char *out, std::size_t room) {
    std::size_t done = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    while (in.size() - done >= 16 && room > 8) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in.data() + done));
      // Digit values 0-9 from '0'-'9', 10-15 from 'a'-'f' and 'A'-'F'.
      const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
      const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i is_d =
          _mm_andnot_si128(_mm_cmplt_epi8(d, zero), _mm_cmplt_epi8(d, _mm_set1_epi8(10)));
      const __m128i is_l =
          _mm_andnot_si128(_mm_cmplt_epi8(l, zero), _mm_cmplt_epi8(l, _mm_set1_epi8(6)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_d, is_l)));
      // Digits before the first byte that is none, in whole pairs.
      const unsigned n = mask == 0xFFFF ? 16 : std::countr_one(mask) & ~1u;
      if (n == 0) break;
      const __m128i v = _mm_or_si128(_mm_and_si128(is_d, d),
                                     _mm_and_si128(is_l, _mm_add_epi8(l, _mm_set1_epi8(10))));
      // Each 16-bit lane holds a pair: the high digit in its low byte.
      const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), 4),
                                         _mm_srli_epi16(v, 8));
      alignas(16) unsigned char decoded[16];
      _mm_store_si128(reinterpret_cast<__m128i *>(decoded), _mm_packus_epi16(pairs, zero));
      std::memcpy(out, decoded, 8);
      out += n / 2;
      room -= n / 2;
      done += n;
      if (n < 16) break;
    }
#else
    (void)in, (void)out, (void)room;
#endif
    return done;
  }

  void flush() {
    out_.take({buffer_, filled_});
    filled_ = 0;
  }

  Consumer &out_;
  State state_ = State::start;
  bool digits_ = false;
  int high_ = -1;
  unsigned char buffer_[4096];
  std::size_t filled_ = 0;
};

// "Raw profile type iptc": raw IIM (first byte 1C), else resource blocks
// whose 0x0404 data is the IIM.  The standard place.
class IptcProfile final : public Consumer {
 public:
  explicit IptcProfile(Found &found)
      : found_(found),
        extras_{&found.iim_block, &found.digest, nullptr},
        stream_(found.iim.sink, &extras_) {}
  bool begin() override { return true; }
  void take(bytes b) override {
    if (b.empty()) return;
    if (!decided_) {
      decided_ = true;
      raw_ = b[0] == 0x1C;
      if (raw_) found_.iim_block.present = true;
    }
    if (raw_) {
      found_.iim.sink.append(b);
      found_.iim_block.sink.append(b);
    } else {
      stream_.feed(b);
    }
  }
  bool satisfied() const override {
    return decided_ && (raw_ ? found_.iim_block.sink.full() : stream_.done());
  }

 private:
  Found &found_;
  ResourceExtras extras_;
  ResourceStream stream_;
  bool decided_ = false;
  bool raw_ = false;
};

// "Raw profile type 8bim": resource blocks, their 0x0404 data IIM elsewhere.
class ResourceProfile final : public Consumer {
 public:
  explicit ResourceProfile(Found &found)
      : found_(found), extras_{nullptr, &found.digest, nullptr} {}
  bool begin() override {
    Slot *place = found_.elsewhere("PNG-8bim/8BIM-0404");
    if (!place) return false;
    stream_.emplace(place->sink, &extras_);
    return true;
  }
  void take(bytes b) override { stream_->feed(b); }
  bool satisfied() const override { return stream_->done(); }

 private:
  Found &found_;
  ResourceExtras extras_;
  std::optional<ResourceStream> stream_;
};

// "Raw profile type exif" and "Raw profile type APP1": an EXIF block, held
// to be walked once decoded.
class ExifProfile final : public Consumer {
 public:
  explicit ExifProfile(Found &found) : found_(found) {}
  bool begin() override {
    found_.scratch.clear();
    return true;
  }
  void take(bytes b) override {
    const std::size_t n = std::min(b.size(), exif_limit - found_.scratch.size());
    found_.scratch.insert(found_.scratch.end(), b.begin(),
                          b.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool satisfied() const override { return cut(); }
  // The block reached exif_limit: what lies beyond is not there.
  bool cut() const { return found_.scratch.size() == exif_limit; }

 private:
  Found &found_;
};

// "Raw profile type xmp": the XMP packet, decoded into the XMP slot but
// handed out only when no "XML:com.adobe.xmp" chunk can be read.
class XmpProfile final : public Consumer {
 public:
  explicit XmpProfile(Found &found) : found_(found) {}
  bool begin() override {
    found_.xmp.sink.clear();
    return true;
  }
  void take(bytes b) override { found_.xmp.sink.append(b); }
  bool satisfied() const override { return found_.xmp.sink.dropped(); }

 private:
  Found &found_;
};

enum class Kind { none, iptc, resources, exif, app1, xmp, raw_xmp };

Kind kind_of(std::string_view keyword) {
  if (keyword == "Raw profile type iptc") return Kind::iptc;
  if (keyword == "Raw profile type 8bim") return Kind::resources;
  if (keyword == "Raw profile type exif") return Kind::exif;
  if (keyword == "Raw profile type APP1") return Kind::app1;
  if (keyword == "XML:com.adobe.xmp") return Kind::xmp;
  if (keyword == "Raw profile type xmp") return Kind::raw_xmp;
  return Kind::none;
}

class Walk {
 public:
  Walk(Reader &in, Found &found) : in_(in), found_(found) {}

  void text_chunk(std::uint32_t type, std::uint64_t pos, std::uint64_t end);
  void exif_chunk(std::uint64_t pos, std::uint64_t end) {
    if (exif_chunk_done_) return;
    exif_chunk_done_ = true;
    tiff::find_exif(in_, pos, end, found_, "PNG-eXIf/IFD0/33723");
  }
  // After the walk: the raw-profile XMP, when no XMP chunk was read.
  void finish() {
    if (raw_xmp_done_ && !found_.xmp.present) found_.xmp.present = true;
  }

 private:
  bool wanted(Kind k) const {
    switch (k) {
      case Kind::iptc: return found_.want_iim && !iptc_done_;
      case Kind::resources: return found_.want_iim && !resources_done_;
      case Kind::exif: return (found_.want_iim || found_.exif_open()) && !exif_done_;
      case Kind::app1: return found_.want_iim && !app1_done_;
      case Kind::xmp: return found_.want_xmp && !found_.xmp.present;
      case Kind::raw_xmp: return found_.want_xmp && !found_.xmp.present && !raw_xmp_done_;
      case Kind::none: break;
    }
    return false;
  }
  // Decodes the raw profile text in [pos, end) of `text`; true when it had
  // the raw-profile form.
  bool profile(Kind kind, Reader &text, std::uint64_t pos, std::uint64_t end);

  Reader &in_;
  Found &found_;
  bool iptc_done_ = false, resources_done_ = false, exif_done_ = false, app1_done_ = false;
  bool exif_chunk_done_ = false;
  bool raw_xmp_done_ = false;  // its packet waits in the XMP slot
};

bool Walk::profile(Kind kind, Reader &text, std::uint64_t pos, std::uint64_t end) {
  IptcProfile iptc(found_);
  ResourceProfile resources(found_);
  ExifProfile exif(found_);
  XmpProfile xmp(found_);
  Consumer &out = kind == Kind::iptc        ? static_cast<Consumer &>(iptc)
                  : kind == Kind::resources ? static_cast<Consumer &>(resources)
                  : kind == Kind::raw_xmp   ? static_cast<Consumer &>(xmp)
                                            : static_cast<Consumer &>(exif);
  RawProfile raw(out);
  while (pos < end) {
    bytes b = text.from(pos);
    if (b.empty()) break;
    if (b.size() > end - pos) b = b.first(static_cast<std::size_t>(end - pos));
    pos += b.size();
    if (!raw.feed(b)) break;
  }
  raw.finish();
  if (!raw.had_form()) return false;
  // Only "Raw profile type exif" is a place of EXIF; both may hold IIM.
  if (kind == Kind::exif && tiff::find_exif(found_.scratch, found_, "PNG-exif/IFD0/33723") &&
      exif.cut())
    found_.limits |= PIXMARK_LIMIT_EXIF;
  if (kind == Kind::app1) tiff::find_exif(found_.scratch, found_, "PNG-APP1/IFD0/33723", false);
  return true;
}

void Walk::text_chunk(std::uint32_t type, std::uint64_t pos, std::uint64_t end) {
  // The keyword: 1 to 79 bytes and a 0.
  const bytes head =
      in_.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, 80)));
  // An empty chunk has no keyword (and its view may have no data pointer).
  if (head.empty()) return;
  const void *zero = std::memchr(head.data(), 0, head.size());
  if (!zero) return;
  const auto length =
      static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - head.data());
  const Kind kind = kind_of({reinterpret_cast<const char *>(head.data()), length});
  if (!wanted(kind)) return;
  Cursor c(in_, pos + length + 1, end);
  bool compressed = type == four_cc("zTXt");
  std::uint64_t v = 0;
  if (type == four_cc("zTXt")) {
    if (!c.u8(v) || v != 0) return;  // compression method: only zlib is defined
  } else if (type == four_cc("iTXt")) {
    std::uint64_t method = 0;
    bytes ignored;
    bool too_long = false;
    if (!c.u8(v) || !c.u8(method)) return;
    compressed = v != 0;
    if (compressed && method != 0) return;
    // Language tag and translated keyword.
    if (!c.string(ignored, too_long, 0) || !c.string(ignored, too_long, 0)) return;
  }
  if (compressed) {
    // A chunk that does not inflate is passed over, and the next one of
    // its kind may count.
    if (found_.inflate_zlib(in_, c.pos(), c.left(), found_.text, inflate_limit) !=
        InflateResult::ok)
      return;
  }
  Reader memory(found_.text.data(), found_.text.size());
  Reader &text = compressed ? memory : in_;
  const std::uint64_t from = compressed ? 0 : c.pos();
  const std::uint64_t to = compressed ? found_.text.size() : c.end();
  if (kind == Kind::xmp) {
    if (to - from > xmp_limit) return;
    found_.take_xmp();
    found_.xmp.sink.clear();  // a raw-profile packet decoded before
    copy_bytes(text, from, to - from, found_.xmp.sink);
    return;
  }
  if (!profile(kind, text, from, to)) return;
  switch (kind) {
    case Kind::iptc: iptc_done_ = true; break;
    case Kind::resources: resources_done_ = true; break;
    case Kind::exif: exif_done_ = true; break;
    case Kind::app1: app1_done_ = true; break;
    case Kind::raw_xmp: raw_xmp_done_ = true; break;
    default: break;
  }
}

}  // namespace

bool decode_raw_profile(bytes text, std::string &out, std::size_t limit) {
  class Into final : public Consumer {
   public:
    Into(std::string &out, std::size_t limit) : out_(out), limit_(limit) {}
    bool begin() override { return true; }
    void take(bytes b) override {
      if (over || b.size() > limit_ - out_.size()) {
        over = true;
        return;
      }
      out_.append(reinterpret_cast<const char *>(b.data()), b.size());
    }
    bool satisfied() const override { return over; }
    bool over = false;

   private:
    std::string &out_;
    std::size_t limit_;
  };
  if (out.size() > limit) return false;
  Into into(out, limit);
  RawProfile raw(into);
  raw.feed(text);
  raw.finish();
  return raw.had_form() && !into.over;
}

void find(Reader &in, Found &found) {
  Walk walk(in, found);
  std::size_t jump = 0;
  std::uint64_t pos = signature_size;
  std::uint64_t first_idat = 0;
  bool idat = false;
  for (std::uint64_t chunks = 0; chunks < max_units; ++chunks) {
    // Metadata behind the image data is looked for only so far.
    if (idat && pos - first_idat > image_window) break;
    const bytes h = in.view(pos, 8);
    if (h.size() < 8) break;
    const std::uint64_t length = big_endian(h.data(), 4);
    const auto type = static_cast<std::uint32_t>(big_endian(h.data() + 4, 4));
    const std::uint64_t data = pos + 8;
    // A chunk that runs past the end of the file ends the walk.
    if (length > in.size() - data) break;
    const std::uint64_t end = data + length;
    if (type == four_cc("IEND")) break;
    if (type == four_cc("IDAT")) {
      if (!idat) {
        idat = true;
        first_idat = pos;
        // Through the image data in large reads, each covering many chunks.
        jump = in.set_jump(max_view);
      }
    } else if (type == four_cc("tEXt") || type == four_cc("zTXt") || type == four_cc("iTXt")) {
      walk.text_chunk(type, data, end);
    } else if (type == four_cc("eXIf")) {
      walk.exif_chunk(data, end);
    }
    pos = end + 4;  // after the CRC, which is not checked
  }
  if (idat) in.set_jump(jump);
  walk.finish();
}

}  // namespace pixmark::detail::png
