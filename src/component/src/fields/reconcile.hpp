// The nineteen fields of IIM and of XMP reconciled, and the digest that
// tells whether the XMP was written after the IIM.  Not installed.
#ifndef PICMETA_FIELDS_RECONCILE_HPP
#define PICMETA_FIELDS_RECONCILE_HPP

#include <optional>
#include <span>

#include "picmeta/metadata.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class TPicMetaData;

// The digest state of an IIM block and a stored digest (the data of the
// last 0x0425 resource, absent when there is none).
PICMETA_EXPORT DigestState
iim_digest_state(std::span<const unsigned char> iim_block,
                 std::optional<std::span<const unsigned char>> stored_digest);

// Fills `merged` field by field from the IIM fields and the XMP fields
// (the Metadata Working Group's reading rule): without IIM a field comes
// from XMP; otherwise from XMP when XMP has it and the stored digest is
// absent or matches; otherwise from IIM (absent when IIM lacks it).  A
// field is had as it is written out: text not empty, list not empty,
// Priority not 0, DateCreated not 0.  `merged` may be `iim` or `xmp`.
PICMETA_EXPORT void Reconcile(const TPicMetaData &iim, bool has_iim, DigestState digest,
                              const TPicMetaData &xmp, TPicMetaData &merged);

}  // namespace picmeta

#endif
