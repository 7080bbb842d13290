// Writing the nineteen fields into an XMP packet: the packet is parsed into
// a document tree (pugixml), the properties of the fields to change are
// replaced or removed, and everything else (other properties, namespaces,
// structures, other descriptions) is serialised again as it was.
//
// Not installed.
#ifndef PICMETA_XMP_WRITE_HPP
#define PICMETA_XMP_WRITE_HPP

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <QJsonValue>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class TPicMetaData;

namespace detail {

using FieldSet = std::array<bool, field_count>;

// A packet being changed.  The parser checks less than XML asks (names,
// namespaces, references, attributes given twice, characters): only text
// that XmpReader reads without refusing it is to be loaded.  A DOCTYPE
// declaration and what the parser finds malformed are refused still.
class PICMETA_EXPORT XmpDocument {
 public:
  XmpDocument();
  ~XmpDocument();
  XmpDocument(const XmpDocument &) = delete;
  XmpDocument &operator=(const XmpDocument &) = delete;

  // Parses the packet text (UTF-8, as packet_text gives it), or, for an
  // empty text, starts a new packet.  Returns an error sentence, or empty.
  std::string load(std::string_view text);

  // Whether the packet holds any of the properties of `fields`.
  bool holds_any(const FieldSet &fields) const;

  // Makes every property of `fields` hold the value that `values` has for
  // it, or removes it where `values` lacks the field.  A property that
  // occurs as an element keeps its place (its first occurrence is
  // replaced); others are added to the first description.  With
  // `add = false` the properties are only removed.
  void set(const FieldSet &fields, const TPicMetaData &values, bool add = true);

  // Whether the packet holds the standard's property `p`.
  bool holds(const iptc::Property &p) const;
  // Makes the standard's property `p` hold `value` (the reading's JSON
  // form), written as the standard defines it: in its namespace, a list as
  // rdf:Bag or rdf:Seq, a text in languages as rdf:Alt with x-default
  // first, a structure as rdf:parseType="Resource".  Undefined removes it.
  // Where it occurs as an element it keeps its place; else it is added to
  // the first description.  `was` is the value it read as before: what its
  // structures held that the standard does not define is kept.
  void set_property(const iptc::Property &p, const QJsonValue &value,
                    const QJsonValue &was = QJsonValue());

  // Sets (or, for an empty value, removes) xmpNote:HasExtendedXMP.
  void set_extended_guid(std::string_view guid);

  // The top-level properties (children of the descriptions) of the main
  // packet other than xmpNote:HasExtendedXMP, largest serialised size first,
  // moved to `to` until this packet serialises in at most `limit` bytes.
  // Returns false when even that is not enough.
  bool move_largest(XmpDocument &to, std::size_t limit);

  // The packet serialised: the XML tree wrapped in <?xpacket?> processing
  // instructions with `padding` bytes of white space before the trailer
  // (none with `wrap` false).
  std::string serialise(std::size_t padding, bool wrap = true) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace picmeta

#endif
