// A file that is an XMP packet, as raw workflows keep beside their images
// (NAME.EXT.xmp, NAME.xmp): told apart by its start, read whole.
#include <cstring>

#include "formats/cursor.hpp"
#include "formats/formats.hpp"

namespace pixmark::detail::xmp_file {
namespace {

// Code units of the text, in the encoding that the first bytes announce:
// UTF-32 and UTF-16 by a byte order mark or by the zeros around a leading
// '<', else UTF-8 (single bytes: only ASCII is compared).
class Units {
 public:
  explicit Units(Reader &in) : in_(in) {
    const bytes h = in.view(0, 4);
    const auto is = [h](const char *s, std::size_t n) {
      return h.size() >= n && std::memcmp(h.data(), s, n) == 0;
    };
    if (is("\0\0\xFE\xFF", 4) || is("\0\0\0<", 4)) {
      width_ = 4;
    } else if (is("\xFF\xFE\0\0", 4) || is("<\0\0\0", 4)) {
      width_ = 4;
      big_ = false;
    } else if (is("\xFE\xFF", 2) || is("\0<", 2)) {
      width_ = 2;
    } else if (is("\xFF\xFE", 2) || is("<\0", 2)) {
      width_ = 2;
      big_ = false;
    } else if (is("\xEF\xBB\xBF", 3)) {
      pos_ = 3;  // the UTF-8 byte order mark
    }
    if (width_ > 1 && peek() == 0xFEFF) pos_ += width_;
  }

  // The code unit at the current place, or none past the end, the limit or
  // a failed read.
  std::uint32_t peek(std::size_t ahead = 0) const {
    const std::uint64_t at = pos_ + std::uint64_t{ahead} * width_;
    if (at + width_ > xmp_file_limit) return none;
    const bytes b = in_.view(at, width_);
    if (b.size() < width_) return none;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width_; ++i) v = v << 8 | b[big_ ? i : width_ - 1 - i];
    return v;
  }
  void advance(std::size_t n = 1) { pos_ += std::uint64_t{n} * width_; }

  // True when the ASCII text `s` comes next.
  bool next_is(const char *s) const {
    for (std::size_t i = 0; s[i] != 0; ++i)
      if (peek(i) != static_cast<unsigned char>(s[i])) return false;
    return true;
  }
  static bool space(std::uint32_t u) { return u == ' ' || u == '\t' || u == '\r' || u == '\n'; }
  void skip_space() {
    while (space(peek())) advance();
  }

  static constexpr std::uint32_t none = ~std::uint32_t{0};

 private:
  Reader &in_;
  std::uint64_t pos_ = 0;
  std::size_t width_ = 1;
  bool big_ = true;
};

}  // namespace

bool recognise(Reader &in) {
  Units u(in);
  u.skip_space();
  // One XML declaration: "<?xml", white space, anything up to "?>".
  if (u.next_is("<?xml") && Units::space(u.peek(5))) {
    u.advance(5);
    while (!u.next_is("?>")) {
      if (u.peek() == Units::none) return false;
      u.advance();
    }
    u.advance(2);
    u.skip_space();
  }
  return u.next_is("<?xpacket") || u.next_is("<x:xmpmeta") || u.next_is("<x:xapmeta") ||
         u.next_is("<rdf:RDF");
}

void find(Reader &in, Found &found) {
  if (in.size() > xmp_file_limit || !found.take_xmp()) return;
  found.xmp.sink.set_capacity(xmp_file_limit);
  copy_bytes(in, 0, in.size(), found.xmp.sink);
}

}  // namespace pixmark::detail::xmp_file
