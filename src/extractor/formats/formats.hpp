// The walkers of the containers other than JPEG and TIFF (formats/jpeg.hpp,
// formats/tiff.hpp), one file each.  Every walker reads through the one
// Reader, looks only at metadata, and puts what it finds into `found`.
#ifndef PIXMARK_FORMATS_FORMATS_HPP
#define PIXMARK_FORMATS_FORMATS_HPP

#include <string>

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail {

namespace psd {
void find(Reader &in, Found &found);
}
namespace png {
void find(Reader &in, Found &found);
// The bytes that the raw-profile text `text` ("\n" name "\n" length "\n"
// hex digits) holds, decoded as find() decodes them, appended to `out`
// (at most `limit` bytes; false past it); false when the text does not
// have that form.
bool decode_raw_profile(bytes text, std::string &out, std::size_t limit);
}  // namespace png
namespace isobmff {
// HEIF and AVIF: the items of the first top-level meta box.
void find(Reader &in, Found &found);
}  // namespace isobmff
namespace jxl {
void find(Reader &in, Found &found);
}
namespace jp2 {
void find(Reader &in, Found &found);
}
namespace cr3 {
// Canon CR3: the XMP uuid box among the top-level boxes, as in JPEG 2000.
void find(Reader &in, Found &found);
}  // namespace cr3
namespace xmp_file {
// True when the data is an XMP packet: in the encoding its first bytes
// announce, after a byte order mark, white space and at most one XML
// declaration, one of "<?xpacket", "<x:xmpmeta", "<x:xapmeta", "<rdf:RDF",
// starting within the first xmp_file_limit bytes.
bool recognise(Reader &in);
// The whole file is the packet, when it is at most xmp_file_limit bytes.
void find(Reader &in, Found &found);
}  // namespace xmp_file
namespace gif {
void find(Reader &in, Found &found);
}
namespace webp {
void find(Reader &in, Found &found);
}

}  // namespace pixmark::detail

#endif
