// Flood-shaped seeds, made when the seed corpus is written rather than kept
// in the tree: files and packets of many of one thing (compressed chunks,
// extended-XMP chunks, list items, distinct names, attributes, namespace
// bindings), each within the fuzz targets' -max_len, so that mutations
// start next to the bounds of the work for one file.
#ifndef PICMETA_FUZZ_FLOODS_HPP
#define PICMETA_FUZZ_FLOODS_HPP

#include <string>
#include <utility>
#include <vector>

#include "container_builder.hpp"
#include "jpeg_builder.hpp"
#include "pixmark/pixmark.h"

namespace floods {

using testing_jpeg::Bytes;

// `n` times what `one(i)` gives, joined.
template <typename F>
std::string repeat(int n, F one) {
  std::string out;
  for (int i = 0; i < n; ++i) out += one(i);
  return out;
}

inline Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Containers, each under 300 KB.
inline std::vector<std::pair<std::string, Bytes>> containers(const Bytes &fields) {
  using namespace testing_containers;
  using testing_jpeg::bytes;
  using testing_jpeg::cat;
  using testing_jpeg::segment;
  // A text that inflates to just past the limit of one stream.
  const Bytes past_limit = ztxt_chunk("Raw profile type iptc", Bytes(PIXMARK_XMP_LIMIT + 1, '0'));
  const Bytes good_profile = ztxt_chunk("Raw profile type iptc", raw_profile("iptc", fields));
  // A compressed XMP text that is no zlib stream.
  const Bytes broken_xmp =
      chunk("iTXt", cat({keyword("XML:com.adobe.xmp"), bytes({1, 0}), keyword("en"), keyword(""),
                         bytes("no zlib stream")}));

  Bytes inflating = png_signature;
  for (int i = 0; i < 24; ++i) inflating = cat({inflating, past_limit});
  inflating = cat({inflating, good_profile, chunk("IEND", {})});

  Bytes xmp_streams = png_signature;
  for (int i = 0; i < 600; ++i) xmp_streams = cat({xmp_streams, broken_xmp});
  xmp_streams = cat({xmp_streams, good_profile});

  Bytes texts = png_signature;
  for (int i = 0; i < 7000; ++i)
    texts = cat({texts, text_chunk("Raw profile type iptc", bytes("x"))});
  texts = cat({texts, good_profile});

  Bytes extended = testing_jpeg::soi;
  for (int i = 0; i < 3000; ++i) {
    std::string guid = std::to_string(i);
    guid.insert(0, 32 - guid.size(), 'G');
    extended =
        cat({extended,
             segment(0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35)),
                                bytes(guid), be32(16), be32(0), Bytes(8, 'x')}))});
  }
  extended = cat({extended, testing_jpeg::sos_and_scan});

  return {{"flood-png-inflating-streams", inflating},
          {"flood-png-xmp-streams", xmp_streams},
          {"flood-png-text-chunks", texts},
          {"flood-jpeg-extended-xmp", extended}};
}

// XMP packets, each under 300 KB.  `packet(body, attributes)` wraps them.
template <typename Packet>
std::vector<std::pair<std::string, Bytes>> packets(Packet packet) {
  const std::string items = "<dc:subject><rdf:Bag>" +
                            repeat(33000, [](int) { return "<rdf:li/>"; }) +
                            "</rdf:Bag></dc:subject>";
  const std::string names = "<dc:source>" +
                            repeat(20000, [](int i) { return "<n" + std::to_string(i) + "/>"; }) +
                            "</dc:source>";
  const std::string attributes =
      repeat(18000, [](int i) { return " dc:a" + std::to_string(i) + "=\"\""; });
  const std::string bindings = repeat(9000, [](int i) {
    return " xmlns:n" + std::to_string(i) + "=\"u:" + std::to_string(i) + "\"";
  });
  const std::string text =
      "<photoshop:Headline>" + std::string(250000, 'h') + "</photoshop:Headline>";
  return {{"flood-list-items", to_bytes(packet(items, ""))},
          {"flood-element-names", to_bytes(packet(names, ""))},
          {"flood-attributes", to_bytes(packet("", attributes))},
          {"flood-namespace-bindings", to_bytes(packet("", bindings))},
          {"flood-long-text", to_bytes(packet(text, ""))}};
}

}  // namespace floods

#endif
