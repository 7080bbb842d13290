// The whole path from a JPEG in memory to the fields a user sees: the
// extractor, the record scanner filling a TPicMetaData, and the listing
// that turns every text into characters.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <QLocale>
#include <QStringList>

#include "check.hpp"
#include "picmeta/TPicMeta.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/listing.hpp"
#include "pixmark/pixmark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto iptc = std::make_unique<unsigned char[]>(picmeta::TPicMeta::sidecar_limit);
  // One record for the whole run, as a window reuses its component: what a
  // read leaves behind must not break the next one.
  static picmeta::TPicMetaData record;

  std::size_t length = 0;
  const std::int32_t status =
      pixmark_extract_memory(data, size, iptc.get(), picmeta::TPicMeta::sidecar_limit, &length);
  FUZZ_CHECK(status == PIXMARK_OK || status == PIXMARK_NOT_JPEG || status == PIXMARK_NO_IPTC);

  record.ClearFields();
  picmeta::Scan(iptc.get(), length, record);
  QStringList lines;
  picmeta::ListFields(record, lines, QLocale::c());
  FUZZ_CHECK(!lines.isEmpty());
  if (length == 0) FUZZ_CHECK(lines.size() == 1);
  return 0;
}
