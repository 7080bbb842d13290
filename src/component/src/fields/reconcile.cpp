/*
 * Compares the MD5 of an IIM block with a stored digest, then uses the outcome to choose, field by
 * field, which of two records supplies the merged value.
 */
#include "fields/reconcile.hpp"

#include <cstring>

#include <QByteArrayView>
#include <QCryptographicHash>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/fields.hpp"

namespace picmeta {

DigestState iim_digest_state(std::span<const unsigned char> iim_block,
                             std::optional<std::span<const unsigned char>> stored_digest) {
  if (!stored_digest) return DigestState::none;
  const QByteArray md5 = QCryptographicHash::hash(
      QByteArrayView(iim_block.data(), static_cast<qsizetype>(iim_block.size())),
      QCryptographicHash::Md5);
  // The sizes are compared first, so memcmp stays within both buffers and a digest of another
  // length is a mismatch.
  const bool same = stored_digest->size() == static_cast<std::size_t>(md5.size()) &&
                    std::memcmp(stored_digest->data(), md5.constData(), stored_digest->size()) == 0;
  return same ? DigestState::match : DigestState::mismatch;
}

void Reconcile(const TPicMetaData &iim, bool has_iim, DigestState digest, const TPicMetaData &xmp,
               TPicMetaData &merged) {
  const bool xmp_current = digest != DigestState::mismatch;
  for (const FieldInfo &f : field_table) {
    const bool from_xmp = !has_iim || (xmp_current && xmp.Has(f.field));
    // Each field is chosen and copied before the next is looked at, which lets the target be one
    // of the sources.
    merged.AssignField(f.field, from_xmp ? xmp : iim);
  }
}

}  // namespace picmeta
