// The planner of JPEG XL files.  In the container form the first "xml " box
// (or a "brob" box holding one compressed) gets the new packet as a plain
// "xml " box where it stands, and later ones go (a second packet would
// contradict it); a file without one gets the box before the codestream, as
// encoders place metadata.  A bare codestream (FF 0A) is first put in the
// container form: the signature box, "ftyp", the "xml " box and a "jxlc"
// box holding the codestream byte for byte.  Every other box is copied as it
// is; none of them holds offsets into the file.
//
// A file transcoded from a JPEG keeps the data to rebuild that JPEG ("jbrd"),
// which takes its XMP segment from the "xml " box and knows its size: the
// new packet then takes exactly the old one's size, its padding grown or
// shrunk, or the file is refused.
#include <algorithm>
#include <string>
#include <vector>

#include "inflate.hpp"
#include "rewrite/boxes.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::jxl {
namespace {

constexpr std::string_view signature{"\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12};
constexpr std::string_view file_type{
    "\0\0\0\x14"
    "ftypjxl \0\0\0\0jxl ",
    20};

// The packet with the white space before its closing processing
// instruction made `size` bytes long in all.
std::string fit(std::string_view xmp, std::uint64_t size) {
  constexpr std::string_view closing = "<?xpacket end=";
  const std::size_t at = xmp.rfind(closing);
  if (at == std::string_view::npos)
    throw Refusal{"its XMP packet has no padding to fit the JPEG reconstruction data"};
  std::size_t core = at;
  while (core > 0 && (xmp[core - 1] == ' ' || xmp[core - 1] == '\n' || xmp[core - 1] == '\r' ||
                      xmp[core - 1] == '\t'))
    --core;
  const std::size_t least = core + (xmp.size() - at);
  if (least > size)
    throw Refusal{
        "the new XMP is larger than the old one, which the JPEG reconstruction data of the JPEG "
        "XL file needs at its size"};
  std::string out(xmp.substr(0, core));
  for (std::uint64_t pad = size - least, i = 0; i < pad; ++i) out += (i % 100 == 0) ? '\n' : ' ';
  out += xmp.substr(at);
  return out;
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  std::string xml = box_header("xml ", parts.xmp.size()) + std::string(parts.xmp);
  const bytes head = in.view(0, 12);
  if (starts_with(head, "\xFF\x0A", 2)) {
    out.put(signature);
    out.put(file_type);
    out.put(xml);
    out.put(box_header("jxlc", in.size()));
    out.copy(0, in.size());
    return;
  }
  if (!starts_with(head, signature.data(), signature.size()))
    throw Refusal{"the JPEG XL file does not start with its signature box"};

  const std::vector<TopBox> boxes = top_boxes(in, signature.size(), "JPEG XL file");
  const std::uint32_t xml_type = four_cc("xml "), brob = four_cc("brob"), jxlc = four_cc("jxlc"),
                      jxlp = four_cc("jxlp");
  const auto is_xml = [&](const TopBox &b) {
    if (b.type == xml_type) return true;
    if (b.type != brob) return false;
    const bytes inner = in.view(b.data, 4);
    return b.end - b.data >= 4 && inner.size() == 4 && big_endian(inner.data(), 4) == xml_type;
  };
  // Where a new box goes: before the codestream, else before a last box
  // that runs to the end, else at the end.
  std::size_t insert = boxes.size(), first_xml = boxes.size();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (first_xml == boxes.size() && is_xml(boxes[i])) first_xml = i;
    if (insert == boxes.size() && (boxes[i].type == jxlc || boxes[i].type == jxlp)) insert = i;
  }
  if (insert == boxes.size() && !boxes.empty() && boxes.back().to_end) insert = boxes.size() - 1;
  if (first_xml != boxes.size()) insert = first_xml;
  const bool rebuilds_jpeg = std::any_of(boxes.begin(), boxes.end(),
                                         [](const TopBox &b) { return b.type == four_cc("jbrd"); });
  if (rebuilds_jpeg && first_xml != boxes.size()) {
    const TopBox &old = boxes[first_xml];
    std::uint64_t size = old.end - old.data;
    if (old.type == brob) {
      // The size of the packet compressed in it.
      std::vector<unsigned char> packet;
      Inflater inflater;
      if (inflater.brotli(in, old.data + 4, old.end - old.data - 4, packet, xmp_limit) !=
          InflateResult::ok)
        throw Refusal{
            "its compressed XMP, whose size the JPEG reconstruction data of the JPEG XL file "
            "needs, does not decompress"};
      size = packet.size();
    }
    xml = box_header("xml ", size) + fit(parts.xmp, size);
  }

  out.copy(0, signature.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i == insert) out.put(xml);
    if (!is_xml(boxes[i])) out.copy(boxes[i].at, boxes[i].end - boxes[i].at);
  }
  if (insert == boxes.size()) out.put(xml);
}

}  // namespace pixmark::detail::rewrite::jxl
