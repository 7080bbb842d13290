// Inputs for the micro-benchmarks, made once: real IIM data, random bytes,
// and JPEGs with and without a large XMP segment.
#ifndef PICMETA_BENCH_DATA_HPP
#define PICMETA_BENCH_DATA_HPP

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pixmark/pixmark.hpp"

namespace bench {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bundled sample: a JPEG whose APP13 carries a full set of IIM records.
inline const Bytes &sample_jpeg() {
  static const Bytes jpeg = read_file(PICMETA_DATA_DIR "/sample.jpg");
  return jpeg;
}

// `size` bytes of the sample's IIM records, repeated.
inline Bytes iim_buffer(std::size_t size) {
  pixmark::Extractor extractor;
  if (extractor.memory(sample_jpeg()) != PIXMARK_OK) throw std::runtime_error("sample has no IPTC");
  const auto iptc = extractor.iptc();
  Bytes out;
  out.reserve(size);
  while (out.size() < size)
    out.insert(
        out.end(), iptc.begin(),
        iptc.begin() + static_cast<std::ptrdiff_t>(std::min(iptc.size(), size - out.size())));
  return out;
}

inline Bytes random_buffer(std::size_t size) {
  std::mt19937 rng(42);
  Bytes out(size);
  for (unsigned char &b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// The sample with an APP1 XMP segment of `xmp_size` bytes put before its
// APP13 segment, as Lightroom and Photoshop write them.
inline Bytes jpeg_with_xmp(std::size_t xmp_size) {
  const Bytes &jpeg = sample_jpeg();
  const std::string_view ns("http://ns.adobe.com/xap/1.0/\0", 29);
  std::string packet =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>";
  while (packet.size() + ns.size() + 40 < xmp_size) packet += "<rdf:li>keyword</rdf:li>\n";
  packet += "</x:xmpmeta><?xpacket end='w'?>";
  Bytes segment = {0xFF, 0xE1, 0, 0};
  segment.insert(segment.end(), ns.begin(), ns.end());
  segment.insert(segment.end(), packet.begin(), packet.end());
  const std::size_t length = segment.size() - 2;
  if (length > 0xFFFF) throw std::runtime_error("XMP segment too large");
  segment[2] = static_cast<unsigned char>(length >> 8);
  segment[3] = static_cast<unsigned char>(length);
  // After SOI and the JFIF APP0 segment.
  const std::size_t app0_end = 2 + 2 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(app0_end));
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(app0_end), jpeg.end());
  return out;
}

}  // namespace bench

#endif
