// The sources of a reading reconciled property by property.
#include "iptc/reading.hpp"
#include "iptc/values_of.hpp"

namespace picmeta::iptc {
namespace {

// The property `id` of each source, looked for once: each holds its
// properties in the standard's order, so one pointer per source walks
// along.
struct Cursor {
  const IptcValues &values;
  std::uint32_t at;
  explicit Cursor(const IptcValues &v) : values(v), at(v.entry(0).first) {}
  // The entry of `id`, or 0; ids must be asked in the standard's order.
  std::uint32_t find(std::string_view id) {
    if (at && values.key_of(values.entry(at)) == id) {
      const std::uint32_t found = at;
      at = values.entry(at).next;
      return found;
    }
    return 0;
  }
};

// The IIM text as x-default, first, then the XMP's other languages.
void iim_over_languages(const IptcValues &iim, std::uint32_t iim_at, const IptcValues &xmp,
                        std::uint32_t xmp_at, IptcValues &out) {
  const IptcValues::Entry &i = iim.entry(iim_at);
  const std::uint32_t at = out.add(0, IptcKind::languages);
  out.set_key(at, iim.key_of(i));
  // The IIM's x-default text.
  for (std::uint32_t e = i.first; e; e = iim.entry(e).next) out.copy(at, iim, e);
  for (std::uint32_t e = xmp.entry(xmp_at).first; e; e = xmp.entry(e).next)
    if (xmp.key_of(xmp.entry(e)) != "x-default") out.copy(at, xmp, e);
}

}  // namespace

void reconcile(const IptcValues &embedded, const IptcValues &sidecar, const IptcValues &iim,
               bool has_iim, DigestState digest, const IptcValues &exif, IptcValues &out) {
  out.clear();
  Cursor e(embedded), s(sidecar), i(iim), x(exif);
  const bool xmp_current = digest != DigestState::mismatch;
  for (const Property &p : properties) {
    const std::uint32_t ev = e.find(p.id), sv = s.find(p.id), iv = i.find(p.id), xv = x.find(p.id);
    if (sv) {
      out.copy(0, sidecar, sv);
      continue;
    }
    if (p.iim_record == 0 || !has_iim) {
      if (ev)
        out.copy(0, embedded, ev);
      else if (xv)
        out.copy(0, exif, xv);
      continue;
    }
    if (ev && xmp_current) {
      out.copy(0, embedded, ev);
    } else if (iv) {
      if (ev && p.format == Format::alt_lang)
        iim_over_languages(iim, iv, embedded, ev, out);
      else
        out.copy(0, iim, iv);
    } else if (xv) {
      out.copy(0, exif, xv);
    }
  }
}

void overlay(const IptcValues &embedded, const IptcValues &sidecar, IptcValues &out) {
  out.clear();
  Cursor e(embedded), s(sidecar);
  for (const Property &p : properties) {
    const std::uint32_t ev = e.find(p.id), sv = s.find(p.id);
    if (sv)
      out.copy(0, sidecar, sv);
    else if (ev)
      out.copy(0, embedded, ev);
  }
}

}  // namespace picmeta::iptc
