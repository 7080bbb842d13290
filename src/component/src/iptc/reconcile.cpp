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

// Where reconcile takes a property from.
enum class Take : std::uint8_t { none, embedded, sidecar, iim, iim_languages, exif };

void reconcile(const IptcValues &embedded, const IptcValues &sidecar, const IptcValues &iim,
               bool has_iim, DigestState digest, const IptcValues &exif, IptcValues &out) {
  const bool xmp_current = digest != DigestState::mismatch;
  const auto take = [&](const Property &p, std::uint32_t ev, std::uint32_t sv, std::uint32_t iv,
                        std::uint32_t xv) {
    if (sv) return Take::sidecar;
    if (p.iim_record == 0 || !has_iim) return ev ? Take::embedded : xv ? Take::exif : Take::none;
    if (ev && xmp_current) return Take::embedded;
    if (iv) return ev && p.format == Format::alt_lang ? Take::iim_languages : Take::iim;
    return xv ? Take::exif : Take::none;
  };
  // Where the embedded XMP gives every property read (the common case of
  // a file whose XMP is current), the result is its values as they are.
  {
    Cursor e(embedded), s(sidecar), i(iim), x(exif);
    std::size_t from_embedded = 0;
    bool only_embedded = true;
    for (const Property &p : properties) {
      const std::uint32_t ev = e.find(p.id), sv = s.find(p.id), iv = i.find(p.id),
                          xv = x.find(p.id);
      const Take t = take(p, ev, sv, iv, xv);
      if (t == Take::embedded) {
        ++from_embedded;
      } else if (t != Take::none) {
        only_embedded = false;
        break;
      }
    }
    if (only_embedded && from_embedded == embedded.size()) {
      out = embedded;
      return;
    }
  }
  out.clear();
  Cursor e(embedded), s(sidecar), i(iim), x(exif);
  for (const Property &p : properties) {
    const std::uint32_t ev = e.find(p.id), sv = s.find(p.id), iv = i.find(p.id), xv = x.find(p.id);
    switch (take(p, ev, sv, iv, xv)) {
      case Take::none: break;
      case Take::embedded: out.copy(0, embedded, ev); break;
      case Take::sidecar: out.copy(0, sidecar, sv); break;
      case Take::iim: out.copy(0, iim, iv); break;
      case Take::iim_languages: iim_over_languages(iim, iv, embedded, ev, out); break;
      case Take::exif: out.copy(0, exif, xv); break;
    }
  }
}

void overlay(const IptcValues &embedded, const IptcValues &sidecar, IptcValues &out) {
  if (sidecar.empty()) {
    out = embedded;
    return;
  }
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
