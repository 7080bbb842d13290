// EXIF to the standard's properties: the four with a tag.  The texts come
// decoded (ExifTexts); this only places them.
#include "iptc/reading.hpp"
#include "iptc/values_of.hpp"

namespace picmeta::iptc {
namespace {

void put(IptcValues &out, std::string_view id, std::string_view text) {
  if (text.empty()) return;
  const Property &p = properties[static_cast<std::size_t>(property_index(id))];
  if (p.format == Format::alt_lang) {
    const std::uint32_t at = out.add(0, IptcKind::languages);
    out.set_key(at, p.id);
    const std::uint32_t entry = out.add(at, IptcKind::text);
    out.set_key(entry, "x-default");
    out.set_text(entry, text);
    return;
  }
  if (p.format == Format::date_time && !is_xmp_date(text)) return;
  const std::uint32_t at = out.add(0, IptcKind::text);
  out.set_key(at, p.id);
  out.set_text(at, text);
}

}  // namespace

void from_exif(const ExifTexts &exif, IptcValues &out) {
  out.clear();
  // In the standard's order: copyrightNotice, dateCreated, description,
  // digitalImageGuid.
  put(out, "copyrightNotice", exif.copyright);
  put(out, "dateCreated", exif.date_created);
  put(out, "description", exif.description);
  put(out, "digitalImageGuid", exif.image_unique_id);
}

}  // namespace picmeta::iptc
