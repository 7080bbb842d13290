// XMP packets to the nineteen fields (IPTC Core).
//
// A packet is parsed by pugixml into a tree that lies in a copy of the
// packet; one walk over the tree makes the checks of well-formedness that
// pugixml leaves out (names, namespaces, references, duplicate attributes,
// characters, what lies outside the root element) and maps the properties.
// A packet that is not well-formed, holds a DOCTYPE declaration, nests
// elements deeper than 100 levels, does not decode in its encoding, whose
// markup could need more than 28 MB of the parser's memory or holds list
// items past scan_list_limit is refused as a whole and gives no property at
// all.
//
// Not installed; the library, its tests, fuzz targets and benchmarks
// include it from the source tree.
#ifndef PICMETA_XMP_HPP
#define PICMETA_XMP_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "picmeta/metadata.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class TPicMetaData;

namespace xmp {
class Model;
}

namespace detail {

// The encodings that the first bytes of a packet can announce.
enum class PacketEncoding { utf8, utf16be, utf16le, utf32be, utf32le };

PICMETA_EXPORT PacketEncoding packet_encoding(std::span<const unsigned char> packet);

// The text of a packet as UTF-8: in the encoding of its first bytes, cut at
// the first zero code unit and after the "?>" that closes the first
// "<?xpacket end=", decoded strictly, without a leading byte order mark.
// Returns false (and leaves `out` unspecified) when what is left does not
// decode.  A UTF-8 packet is not copied: `text` then views `packet`, else
// it views `out`.
PICMETA_EXPORT bool packet_text(std::span<const unsigned char> packet, std::string &out,
                                std::string_view &text);

}  // namespace detail

// Reads the XMP of one file: its main packet, then, optionally, the
// extended packet that the main one names.  One reader serves any number of
// files one after the other (the parser's document and the buffers are kept,
// and a table of up to 512 names met, with their prefixes, that later packets
// look up); use one reader per thread.
class PICMETA_EXPORT XmpReader {
 public:
  XmpReader();
  ~XmpReader();
  XmpReader(const XmpReader &) = delete;
  XmpReader &operator=(const XmpReader &) = delete;

  // Forgets everything read before and reads the main packet.  Returns
  // false when the packet is refused; it then gives no fields and no GUID.
  bool read_main(std::span<const unsigned char> packet);

  // The value of xmpNote:HasExtendedXMP in the main packet (empty when it
  // has none): the GUID of the extended packet that belongs to it.
  const std::string &extended_guid() const { return extended_guid_; }

  // Reads the extended packet after the main one, as if its properties came
  // later in the same packet: a property it holds replaces the main
  // packet's.  A refused extended packet adds nothing and changes nothing;
  // false is returned then.
  bool read_extended(std::span<const unsigned char> packet);

  // True when the last read_main refused its packet.
  bool refused() const { return refused_; }
  // Why the last packet read (main or extended) was refused; none when it
  // was read.
  XmpRefusal refusal() const;

  // From now on, every read also builds `model` (cleared by read_main, the
  // extended packet's properties added after the main packet's) from the
  // same parse, keeping the top-level properties for which `wanted` (given
  // the name's place in iptc::xmp_names) is true, with all they hold.  A
  // refused packet adds nothing.  Null stops it.
  void keep_model(xmp::Model *model, bool (*wanted)(std::int16_t key));

  // The file's packets (since read_main) were refused because the items of
  // their list and text properties passed scan_list_limit, as IIM lists do
  // (each item counts its bytes and a little more, so empty ones count).
  bool lists_too_large() const;
  // A packet of the file was refused because parsing it could need more
  // memory than the parser may hold (28 MB: the copy of the packet, the
  // tree, counted from the packet's '<' and '=' before it is parsed).
  bool memory_refused() const;

  // Clears `record` and fills it with the fields that the packets read so
  // far give.
  void fields(TPicMetaData &record) const;
  // Forgets the values read (fields() then gives none until the next
  // read_main), giving back the room of long ones: for a caller that took
  // its fields and goes on with them while the reader waits.
  void release_large_values();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string extended_guid_;
  bool refused_ = false;
};

}  // namespace picmeta

#endif
