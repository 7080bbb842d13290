// The whole IPTC Photo Metadata Standard read from each source, and the
// sources reconciled property by property:
//   xmp_mapping.cpp  the XMP model (xmp/model.hpp) to the properties
//   iim.cpp          IIM record 2 to the 20 properties that have a dataset
//   exif.cpp         EXIF texts to the 4 properties that have a tag
//   reconcile.cpp    sidecar over embedded XMP, IIM by the digest rule,
//                    EXIF for what is left
// Each source's values are written into an IptcValues with its properties
// in the standard's order.  Not installed.
#ifndef PICMETA_IPTC_READING_HPP
#define PICMETA_IPTC_READING_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {
struct CheckFinding;
}

namespace picmeta::xmp {
class Model;
}

namespace picmeta::iptc {

// True for the place in xmp_names of a top-level property's XMP name: the
// properties an XMP model is built of.
PICMETA_EXPORT bool is_top_level_key(std::int16_t key);

// The properties that the model's packets give (a property met twice: its
// last occurrence), in the standard's order, into `out` (cleared first).
PICMETA_EXPORT void from_xmp(const xmp::Model &model, IptcValues &out);

// The properties that IIM record 2 in `data` (the bytes that the nineteen
// fields are read from) gives, into `out` (cleared first).  False when the
// lists' items passed scan_list_limit: the items after were passed over.
PICMETA_EXPORT bool from_iim(const unsigned char *data, std::size_t size, IptcValues &out);

// The texts the EXIF of a file gives for the standard's properties (empty:
// none), decoded already: ImageDescription, Copyright, ImageUniqueID, and
// DateTimeOriginal with its sub-seconds and offset as an XMP date.
struct ExifTexts {
  std::string_view description;
  std::string_view copyright;
  std::string_view image_unique_id;
  std::string_view date_created;
};
PICMETA_EXPORT void from_exif(const ExifTexts &exif, IptcValues &out);

// The properties of a merged reading: the XMP's (the sidecar's where it
// has the property, else the embedded packet's), an IIM-mapped property by
// the digest rule between the IIM and the embedded XMP (where IIM wins
// over a text in several languages, the XMP's other languages are kept
// after the IIM text as x-default), then EXIF for what has no value yet.
// `sidecar` and `exif` may be empty.
PICMETA_EXPORT void reconcile(const IptcValues &embedded, const IptcValues &sidecar,
                              const IptcValues &iim, bool has_iim, DigestState digest,
                              const IptcValues &exif, IptcValues &out);

// The checks of a packet's model against the standard (values of the wrong
// type, languages without x-default, fields a structure lacks), appended to
// `out`; `source` names the packet in the messages ("XMP").
PICMETA_EXPORT void check_model(const xmp::Model &model, std::string_view source,
                                std::vector<CheckFinding> &out);

// XMP alone: the sidecar's property where it has one, else the embedded
// packet's.
PICMETA_EXPORT void overlay(const IptcValues &embedded, const IptcValues &sidecar, IptcValues &out);

}  // namespace picmeta::iptc

#endif
