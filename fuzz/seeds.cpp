// Writes the seed corpus of the fuzz targets into a folder of the build:
//   <out>/jpeg/        small JPEG files, each showing one feature of the format
//   <out>/iptc/        the IPTC bytes of those files and of the sample JPEGs
//   <out>/containers/  small files of every other container, each with its
//                      metadata places
//   <out>/xmp/         XMP packets, each showing one rule of the XMP reader, and
//                      the packets found in the sample files
// and beside them floods (floods.hpp): many chunks, names, items in one file.
// Usage: picmeta_fuzz_seeds OUT [SAMPLES_DIR]
// The sample files themselves are read where they are and never copied.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brotli/encode.h>

#include "container_builder.hpp"
#include "floods.hpp"
#include "jpeg_builder.hpp"
#include "pixmark/pixmark.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_jpeg;

// One IPTC block with many different datasets, shared by jpegs(), by containers() and, through
// main(), by the floods. Datasets 20 and 25 appear twice and the second 25 is empty, so repeats
// and empty items are both covered. Dataset 120 mixes a lone CR with a CRLF.
Bytes all_fields() {
  return cat(
      {iim(5, "object"),    iim(10, "5"),        iim(15, "cat"),   iim(20, "sup1"),
       iim(20, "sup2"),     iim(25, "key1"),     iim(25, ""),      iim(40, "instr"),
       iim(55, "20000104"), iim(80, "by"),       iim(85, "title"), iim(90, "city"),
       iim(95, "state"),    iim(101, "country"), iim(103, "ref"),  iim(105, "headline"),
       iim(110, "credit"),  iim(115, "source"),  iim(116, "(c)"),  iim(120, "caption\rline\r\n"),
       iim(122, "writer"),  iim(0, "v", 1)});
}

// Values that are hard to convert. Dataset 10 gets a leading space with a sign, a hexadecimal
// form, and 2147483648, which is one more than a signed 32-bit integer holds. For dataset 55,
// 20240229 is a real day, while 19000229 is not, since 1900 was no leap year. "2000-01-04" has ten
// characters where the plain form has eight.
Bytes conversions() {
  return cat({iim(10, " -17"), iim(10, "$FFFFFFFF"), iim(10, "2147483648"), iim(10, "7\0x"),
              iim(55, "20240229"), iim(55, "19000229"), iim(55, "2000-01-04"),
              iim(55, "00010101")});
}

std::vector<std::pair<std::string, Bytes>> jpegs() {
  const Bytes fields = all_fields();
  const Bytes block = resource(0x0404, fields);
  const Bytes stream = cat({resource(0x03ED, bytes("res")), block});
  const Bytes ps = photoshop_payload(stream);
  // The cut falls at a byte count, not at a resource boundary, so a reader must join both segments
  // before it parses. With an odd size the second part is one byte longer.
  const std::size_t half = ps.size() / 2;
  Bytes first(ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(half));
  // The first half already starts with the header that photoshop_payload() put on the whole
  // stream. The second half has none, so it is wrapped again to be recognised as a continuation.
  Bytes second = photoshop_payload(Bytes(ps.begin() + static_cast<std::ptrdiff_t>(half), ps.end()));
  // This payload carries its own signature and eight bytes before the resource, so it goes into
  // segment() directly. app13() is not used for it.
  Bytes old_form = cat({bytes("Adobe_Photoshop2.5:"), bytes("01234567"), block});
  // Cut seven bytes before the end of its APP13 segment.
  const Bytes whole = jpeg({app13(block)});
  // The size is counted from the front of the file, start marker plus segment less seven, so
  // whatever jpeg() puts after the segment is cut off too. The bytes that remain are unchanged, so
  // lengths stored near the front still promise the missing end.
  const Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                           soi.size() + app13(block).size() - 7));
  // Each name becomes a file name in main(), for the JPEG and for its extracted IPTC bytes alike.
  // Names must stay unique, because write() truncates a file that is already there.
  return {
      {"fields", jpeg({app13(block)})},
      {"conversions", jpeg({app13(resource(0x0404, conversions()))})},
      {"resources", jpeg({segment(0xE0, bytes("JFIF")), app13(stream)})},
      {"split-block", jpeg({segment(0xED, first), segment(0xED, second)})},
      {"old-form", jpeg({segment(0xED, old_form)})},
      {"raw-iim", jpeg({segment(0xED, fields), app13(resource(0x0404, iim(120, "first")))})},
      {"signatures", jpeg({app13(cat({resource(0x0404, iim(5, "no"), "MeSa"),
                                      resource(0x0404, iim(5, "yes"), "8BIM", "name")}))})},
      {"odd-sizes", jpeg({app13(cat({resource(0x0404, iim(5, "odd"), "8BIM", "ab"),
                                     resource(0x0404, iim(5, "x"), "8BIM", "a")}))})},
      {"fill-and-junk", cat({soi, bytes({0xFF, 0xFF, 0xD0, 0x12, 0x34, 0xFF, 0x00, 0xFF, 0x01}),
                             app13(block), sos_and_scan})},
      {"after-sos", cat({soi, sos_and_scan, app13(block)})},
      {"truncated", truncated},
      {"no-iptc", jpeg({segment(0xE1, bytes("Exif")), segment(0xED, bytes("Adobe_CM"))})},
      // Records nested densely in each other's data: the scan's bound on
      // list entries is what keeps these within the fuzzers' memory limit.
      {"dense-8k", jpeg_with_resources(resource(0x0404, dense_nested_records(8 << 10)))},
      {"dense-16k", jpeg_with_resources(resource(0x0404, dense_nested_records(16 << 10, 20)))},
      {"dense-32k", jpeg_with_resources(resource(0x0404, dense_nested_records(32 << 10)))},
      {"dense-64k", jpeg_with_resources(resource(0x0404, dense_nested_records(65520)))},
      {"dense-text", jpeg_with_resources(resource(0x0404, dense_nested_records(65520, 120)))},
  };
}

// Compresses in one call for the "jxl-brob" seed. On failure the result is empty, and the caller's
// box then holds only the four-byte type of the box it wraps.
Bytes brotli(const Bytes &data) {
  // `size` goes in as the capacity of `out` and comes back as the number of bytes written. The
  // bound holds for quality 2 and above, so lowering the 5 below that would need another way to
  // size the buffer.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data()))
    return {};
  // Drops the unused rest of the buffer, which would otherwise follow the stream as zero bytes.
  out.resize(size);
  return out;
}

// Names here are complete file names, as main() adds no extension. They share a folder with the
// names from floods::containers(), so the two sets must not overlap.
std::vector<std::pair<std::string, Bytes>> containers() {
  using namespace testing_containers;
  const Bytes fields = all_fields();
  // Gives dataset 90 a value other than the "city" in `fields`. In a seed that holds both blocks,
  // such as "png" or "jpeg-places", the result shows which one was read.
  const Bytes other = iim(90, "Ulm");
  const Bytes resources = cat({resource(0x0404, fields), resource(0x0425, Bytes(16, 0xD5)),
                               resource(0x0424, bytes("<x:xmpmeta/>"))});
  const Bytes packet = bytes(
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
      "<?xpacket end='w'?>");
  // The length 6 is given because the text holds zero bytes; without it the view would end after
  // "Exif". The JPEG XL seeds put be32(6) in front of these bytes, the offset that skips this same
  // prefix to reach the TIFF header.
  const Bytes exif = cat({bytes(std::string_view("Exif\0\0", 6)),
                          tiff({{33723, 7, other.size(), other}}, {Order::big})});
  // IFD0 with a caption, a notice and the Exif IFD's offset; the Exif IFD
  // with the original date, its sub-seconds and zone, and a unique id.
  const auto exif_ifds = [](Order order) {
    // Text entries count their closing zero byte: "25" is stored as three bytes with a count of 3.
    const auto text = [](std::uint16_t tag, std::string_view s) {
      Bytes b = cat({bytes(s), Bytes{0}});
      return Entry{tag, 2, b.size(), b};
    };
    // The pointer to the second IFD must stay the last entry, because it is filled in through
    // back() below. Its four zero bytes hold the place, so that the size measured next is already
    // the final one.
    std::vector<Entry> ifd0 = {
        text(270, "A caption"), text(33432, "(c) Someone"), {34665, 4, 1, Bytes(4, 0)}};
    // The second IFD is appended right after this block, so the size of the block is also its
    // offset. This holds only while the entries keep their sizes between this call and the one in
    // the return.
    const std::uint64_t exif_at = tiff(ifd0, {order}).size();
    ifd0.back().data.clear();
    // The offset is written in the byte order of the file, in the same four bytes that the
    // placeholder took.
    put(ifd0.back().data, exif_at, 4, order == Order::big);
    // Offsets in a TIFF count from the start of the file, so this IFD is laid out for its final
    // position. The 8 taken off is the length of the classic TIFF header. Only the tail is used,
    // since the first block brings its own header.
    const TiffParts exif_ifd =
        tiff_parts({text(36867, "2024:03:22 00:23:02"), text(36881, "+01:00"), text(37521, "25"),
                    text(42016, "0123456789abcdef0123456789abcdef")},
                   {order, false, static_cast<std::size_t>(exif_at - 8)});
    return cat({tiff(ifd0, {order}), exif_ifd.tail});
  };
  Bytes swapped = fields;
  // Rounds up to whole groups of four and fills with zeros: 5 bytes become (5 + 3) / 4 * 4 = 8.
  // Without this the reversal below would run past the end.
  swapped.resize((swapped.size() + 3) / 4 * 4, 0);
  // Reverses each group of four, so that bytes 1 2 3 4 become 4 3 2 1. "tiff-be-swapped" stores
  // the result as 32-bit numbers, with a count of size / 4.
  for (std::size_t i = 0; i < swapped.size(); i += 4)
    std::reverse(swapped.begin() + static_cast<std::ptrdiff_t>(i),
                 swapped.begin() + static_cast<std::ptrdiff_t>(i + 4));
  // The XMP item in idat, found through the idat box (method 1) or through
  // its offset in the file (method 0): idat is the last box, so the packet
  // ends the file.
  const auto heif_file = [&](std::string_view brand, int method) {
    // Builds the whole file for a given item offset, so that the offset can be found by building
    // twice.
    const auto build = [&](std::uint32_t offset) {
      const Bytes meta_body =
          cat({iinf({infe(1, "mime", "application/rdf+xml"), infe(2, "Exif")}),
               iloc({{1, method, {{offset, static_cast<std::uint32_t>(packet.size())}}}}),
               box("idat", packet)});
      return cat({heif_ftyp(brand), full_box("meta", 0, meta_body)});
    };
    // For method 1 the packet starts at 0 within idat. For method 0 a first build only measures: a
    // file of 500 bytes with a packet of 130 gives offset 370. The second build must have the same
    // size, so the offset has to take the same room whatever its value.
    return method == 1 ? build(0)
                       : build(static_cast<std::uint32_t>(build(0).size() - packet.size()));
  };
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  // One part of an extended packet: signature, GUID, full length, offset of this part, then its
  // data. The signature's 35 bytes include the closing zero. "jpeg-places" stores the part for
  // bytes 10 to 19 before the one for 0 to 9, so a reader has to order them by offset.
  const auto extension = [&guid](std::uint32_t total, std::uint32_t offset, const Bytes &data) {
    return segment(0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35)),
                              bytes(guid), be32(total), be32(offset), data}));
  };
  return {
      {"tiff-le", tiff({{700, 1, packet.size(), packet},
                        {33723, 7, fields.size(), fields},
                        {34377, 7, resources.size(), resources}})},
      {"tiff-be-swapped", tiff({{33723, 4, swapped.size() / 4, swapped}}, {Order::big})},
      {"tiff-ifd-at-end", tiff({{33723, 7, fields.size(), fields}}, {Order::little, false, 3000})},
      {"bigtiff", tiff({{33723, 7, fields.size(), fields}, {700, 7, packet.size(), packet}},
                       {Order::little, true})},
      {"psd", psd(resources)},
      {"png", png({ztxt_chunk("Raw profile type iptc", raw_profile("iptc", fields)),
                   text_chunk("Raw profile type 8bim", raw_profile("8bim", resources)),
                   chunk("eXIf", tiff({{33723, 7, other.size(), other}})),
                   itxt_chunk("Raw profile type exif", raw_profile("exif", exif), true),
                   itxt_chunk("XML:com.adobe.xmp", packet, true), chunk("IDAT", Bytes(64, 7)),
                   text_chunk("XML:com.adobe.xmp", packet)})},
      {"jp2", jp2({box("uuid", cat({exif_uuid, exif})), box("uuid", cat({iptc_uuid, fields})),
                   box("uuid", cat({xmp_uuid, packet}))})},
      {"jxl", jxl({box("Exif", cat({be32(6), exif})), box("xml ", packet)})},
      {"jxl-brob", jxl({box("brob", cat({bytes("Exif"), brotli(cat({be32(6), exif}))})),
                        box("brob", cat({bytes("xml "), brotli(packet)}))})},
      {"heif", heif_file("heic", 1)},
      {"avif", heif_file("avif", 0)},
      {"webp", webp({riff_chunk("EXIF", exif), riff_chunk("XMP ", packet)})},
      {"gif", gif({gif_image(), cat({bytes({0x21, 0xFE}), sub_blocks(bytes("comment"))}),
                   gif_xmp(packet)})},
      {"cr3",
       cr3({box("moov", box("uuid", Bytes(16, 0x85))), box("uuid", cat({xmp_uuid, packet}))})},
      {"xmp", cat({bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), packet})},
      {"xmp-utf16", encoded("\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", 2, false, true)},
      {"png-raw-xmp", png({ztxt_chunk("Raw profile type xmp", raw_profile("xmp", packet))})},
      {"exif-jpeg", jpeg({segment(0xE1, cat({bytes(std::string_view("Exif\0\0", 6)),
                                             exif_ifds(Order::little)}))})},
      {"exif-tiff", exif_ifds(Order::big)},
      {"exif-psd", psd(resource(0x0422, exif_ifds(Order::little)))},
      {"jpeg-places",
       jpeg({segment(0xE1, exif),
             segment(0xE1,
                     cat({bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), packet})),
             extension(20, 10, Bytes(10, 'b')), extension(20, 0, Bytes(10, 'a')),
             app13(resources)})},
  };
}

// A packet with the usual namespaces declared on its description.
std::string xmp_packet(std::string_view body, std::string_view attributes = "") {
  // `attributes` lands inside the start tag of rdf:Description and `body` between its tags.
  // Neither is escaped or checked; "not-well-formed" relies on this to leave an element open.
  return std::string(
             "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
             "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
             "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
             "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" ") +
         std::string(attributes) + ">" + std::string(body) +
         "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// `text` (ASCII) in UTF-16 or UTF-32, with a byte order mark.
Bytes wide(std::string_view text, int width, bool big_endian) {
  Bytes out;
  auto put = [&](std::uint32_t u) {
    // Big-endian output starts with the highest byte, little-endian with the lowest. With width 2,
    // 0xFEFF becomes FE FF or FF FE; with width 4 and big-endian it becomes 00 00 FE FF.
    for (int i = 0; i < width; ++i)
      out.push_back(static_cast<unsigned char>(u >> (big_endian ? 8 * (width - 1 - i) : 8 * i)));
  };
  put(0xFEFF);
  // The cast comes first because plain char may be signed, and a byte above 0x7F would then widen
  // to a huge number.
  for (char c : text) put(static_cast<unsigned char>(c));
  return out;
}

std::vector<std::pair<std::string, Bytes>> xmp_packets() {
  // Gives some properties as elements and others as attributes, the two forms RDF allows. The
  // description lists "de" before "x-default", so taking simply the first alternative would yield
  // the wrong text. The keywords mix plain, empty and structured items, and the City holds a
  // structure where text is expected.
  const std::string all = xmp_packet(
      "<dc:description><rdf:Alt><rdf:li xml:lang=\"de\">de</rdf:li><rdf:li "
      "xml:lang=\"x-default\">caption</rdf:li></rdf:Alt></dc:description>"
      "<dc:creator><rdf:Seq><rdf:li>A</rdf:li><rdf:li>B</rdf:li></rdf:Seq></dc:creator>"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">title</rdf:li></rdf:Alt></dc:title>"
      "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">rights</rdf:li></rdf:Alt></dc:rights>"
      "<photoshop:Headline><![CDATA[head & line]]></photoshop:Headline>"
      "<photoshop:CaptionWriter>w</photoshop:CaptionWriter>"
      "<photoshop:Instructions>i</photoshop:Instructions>"
      "<photoshop:AuthorsPosition>p</photoshop:AuthorsPosition>"
      "<photoshop:Source rdf:resource=\"http://example.com/\"/>"
      "<photoshop:TransmissionReference>t</photoshop:TransmissionReference>"
      "<photoshop:Category>c</photoshop:Category>"
      "<photoshop:SupplementalCategories><rdf:Bag><rdf:li>s</rdf:li></rdf:Bag>"
      "</photoshop:SupplementalCategories>"
      "<dc:subject><rdf:Bag><rdf:li>k1</rdf:li><rdf:li/><rdf:li rdf:parseType=\"Resource\"/>"
      "<rdf:li>k<b/></rdf:li></rdf:Bag></dc:subject>"
      "<photoshop:City xmlns:e=\"http://e/\"><e:x>structure</e:x></photoshop:City>",
      "photoshop:Credit=\"cr&#xD;&amp;\" photoshop:Urgency=\" $A\" "
      "photoshop:DateCreated=\"2021-03-04T05:06\" photoshop:State=\"st\" "
      "photoshop:Country=\"co\" xmpNote:HasExtendedXMP=\"0123456789ABCDEF0123456789ABCDEF\"");
  // The 150 elements sit inside x:xmpmeta, rdf:RDF and rdf:Description, so the deepest one is at
  // level 153.
  std::string opening, closing;
  for (int i = 0; i < 150; ++i) opening += "<a>", closing += "</a>";
  const std::string deep = xmp_packet(opening + closing);
  // Entity a is ten letters, and each of b to j is ten references to the one before. So b stands
  // for 100 letters, c for 1000, and the single &j; in the headline for 10,000,000,000, all from a
  // very small file.
  std::string laughs = "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c)
    laughs += std::string("<!ENTITY ") + c + " \"" + [&] {
      std::string refs;
      // `c - 1` is the preceding letter, so for 'b' this gives "&a;" ten times. The subtraction
      // yields an int, hence the cast back to char.
      for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
      return refs;
    }() + "\">";
  laughs += "]>" + xmp_packet("<photoshop:Headline>&j;</photoshop:Headline>");
  // A minimal packet that the encoding seeds share, so they differ only in their bytes.
  // "declared-utf16" keeps it in single bytes under a declaration that says UTF-16, and "zero-cut"
  // adds a zero and two more bytes behind it.
  const std::string headline = xmp_packet("<photoshop:Headline>h</photoshop:Headline>");
  return {
      {"all-fields", bytes(all)},
      {"utf16le", wide(headline, 2, false)},
      {"utf16be", wide(headline, 2, true)},
      {"utf32le", wide(headline, 4, false)},
      {"utf32be", wide(headline, 4, true)},
      {"declared-utf16", bytes("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + headline)},
      {"deep-150", bytes(deep)},
      {"doctype-entity", bytes("<!DOCTYPE x:xmpmeta [<!ENTITY who \"Injected\">]>" +
                               xmp_packet("<dc:creator>&who;</dc:creator>"))},
      {"billion-laughs", bytes(laughs)},
      {"not-well-formed", bytes(xmp_packet("<photoshop:Headline>open"))},
      {"zero-cut", cat({bytes(headline), bytes({0, 0xFF, 0xD8})})},
  };
}

// The XMP packets in a file, found by their start: every "<?xpacket
// begin", or else "<x:xmpmeta" or "<rdf:RDF", up to its trailer or end tag.
std::vector<std::string> packets_in(const std::string &file) {
  std::vector<std::string> found;
  // The starts go from the outermost wrapper to the innermost. A later one is tried only if those
  // before it gave nothing, so a wrapped packet is not stored again as its own inner element.
  for (const std::string_view start : {"<?xpacket begin", "<x:xmpmeta", "<rdf:RDF"}) {
    // The search resumes one byte after the last start, not after the last end. Two starts before
    // a single trailer therefore give two overlapping pieces.
    for (std::size_t at = file.find(start); at != std::string::npos;
         at = file.find(start, at + 1)) {
      std::size_t end = file.find("<?xpacket end=", at);
      // With a trailer, the end is its closing "?>"; without one, it is the end tag of x:xmpmeta.
      // If that search fails as well, the end tag of rdf:RDF is tried.
      end = end == std::string::npos ? file.find("</x:xmpmeta>", at) : file.find("?>", end);
      if (end == std::string::npos) end = file.find("</rdf:RDF>", at);
      // A start with no end is skipped, but later starts in the file are still looked at.
      if (end == std::string::npos) continue;
      // The 12 is the length of "</x:xmpmeta>". The other two endings are shorter, so after them
      // the piece can take in a few following bytes. substr() stops at the end of the file, and no
      // piece is longer than 140000 bytes.
      found.push_back(file.substr(at, std::min<std::size_t>(end + 12 - at, 140000)));
    }
    if (!found.empty()) break;
  }
  return found;
}

// Replaces any file at `path`. A failure is reported here and returned, so that the caller can go
// on with the other seeds.
bool write(const fs::path &path, const unsigned char *data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so an error such as a full disk may only show now. The stream is
  // therefore tested after this call.
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

// Exits with 0 when each write succeeded, 1 when one failed and 2 on wrong usage.
int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT [SAMPLES_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path out(argv[1]);
  // Folders that already exist are fine, and what they hold stays: a seed whose name is no longer
  // produced remains from an earlier run. A folder that cannot be made throws and ends the
  // program.
  fs::create_directories(out / "jpeg");
  fs::create_directories(out / "iptc");
  fs::create_directories(out / "containers");
  fs::create_directories(out / "xmp");
  // One buffer serves each extraction below. Its content counts only up to `length` and only until
  // the next call, so it is written out at once.
  auto iptc = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  std::size_t length = 0;
  bool ok = true;
  std::size_t count = 0;

  for (const auto &[name, file] : jpegs()) {
    // write() stands before `&& ok` on purpose. The other way round, the first failure would keep
    // the later files from being written.
    ok = write(out / "jpeg" / (name + ".jpg"), file.data(), file.size()) && ok;
    ++count;
    // Any other result just means no .iim seed for this JPEG; it does not affect the exit code.
    if (pixmark_extract_memory(file.data(), file.size(), iptc.get(), PIXMARK_IPTC_LIMIT, &length) ==
        PIXMARK_OK) {
      ok = write(out / "iptc" / (name + ".iim"), iptc.get(), length) && ok;
      ++count;
    }
  }

  for (const auto &[name, file] : containers()) {
    ok = write(out / "containers" / name, file.data(), file.size()) && ok;
    ++count;
  }
  for (const auto &[name, file] : floods::containers(all_fields())) {
    ok = write(out / "containers" / name, file.data(), file.size()) && ok;
    ++count;
  }

  for (const auto &[name, packet] : xmp_packets()) {
    ok = write(out / "xmp" / (name + ".xmp"), packet.data(), packet.size()) && ok;
    ++count;
  }
  // The lambda hands the packet builder of this file to the floods, so their packets get the same
  // wrapper and namespaces as those above.
  for (const auto &[name, packet] :
       floods::packets([](std::string_view body, std::string_view attributes) {
         return xmp_packet(body, attributes);
       })) {
    ok = write(out / "xmp" / (name + ".xmp"), packet.data(), packet.size()) && ok;
    ++count;
  }

  // A samples folder that does not exist is not an error: the message below is printed and the
  // exit code still depends on the writes alone.
  if (argc == 3 && fs::is_directory(argv[2])) {
    // Packets and IPTC blocks are numbered apart, since one sample can give several packets or
    // none. The numbers follow the directory walk, whose order is unspecified, so a sample may get
    // another number on another system.
    std::size_t n = 0, x = 0;
    for (const auto &entry : fs::recursive_directory_iterator(argv[2])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The whole file is read into memory and searched as raw bytes, so a compressed packet or
      // one in UTF-16 is not found. A file that cannot be opened gives an empty string and no
      // packets.
      const std::string file{std::istreambuf_iterator<char>(in), {}};
      for (const std::string &packet : packets_in(file)) {
        ok = write(out / "xmp" / ("sample-" + std::to_string(++x) + ".xmp"),
                   reinterpret_cast<const unsigned char *>(packet.data()), packet.size()) &&
             ok;
        ++count;
      }
      // This comes after the packets, because the `continue` would otherwise skip them for each
      // sample without readable IPTC.
      if (pixmark_extract_file(entry.path().c_str(), iptc.get(), PIXMARK_IPTC_LIMIT, &length,
                               nullptr) != PIXMARK_OK)
        continue;
      ok = write(out / "iptc" / ("sample-" + std::to_string(++n) + ".iim"), iptc.get(), length) &&
           ok;
      ++count;
    }
  } else if (argc == 3) {
    std::printf("samples folder %s absent: seeds from generated files only\n", argv[2]);
  }
  std::printf("wrote %zu seed file(s) to %s\n", count, out.c_str());
  return ok ? 0 : 1;
}
