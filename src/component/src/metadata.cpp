#include "picmeta/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "fields/reconcile.hpp"
#include "iptc/exif_values.hpp"
#include "iptc/reading.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/check.hpp"
#include "picmeta/field_views.hpp"
#include "picmeta/iptc.hpp"
#include "pixmark/pixmark.hpp"
#include "xmp.hpp"
#include "xmp/model.hpp"

namespace picmeta {
namespace {

unsigned wanted(ReadMode mode) {
  switch (mode) {
    case ReadMode::iim: return PIXMARK_WANT_IIM;
    case ReadMode::xmp: return PIXMARK_WANT_XMP;
    case ReadMode::merged: break;
  }
  return PIXMARK_WANT_IIM | PIXMARK_WANT_XMP | PIXMARK_WANT_EXIF;
}

const char *refusal_reason(XmpRefusal r) {
  switch (r) {
    case XmpRefusal::doctype: return "it holds a DOCTYPE declaration";
    case XmpRefusal::too_deep: return "elements nested deeper than 100 levels";
    case XmpRefusal::nul_byte: return "cut short by a NUL byte";
    case XmpRefusal::encoding: return "not valid in its encoding";
    case XmpRefusal::not_well_formed: return "not well-formed XML";
    // Said by limits, or failing the read.
    case XmpRefusal::memory:
    case XmpRefusal::lists:
    case XmpRefusal::none: break;
  }
  return nullptr;
}

}  // namespace

struct MetadataReader::Impl {
  explicit Impl(ReadMode m) : mode(m), finder(wanted(m)) {
    if (mode != ReadMode::iim) xmp_reader.keep_model(&model, iptc::is_top_level_key);
  }

  // A packet refused: said in warnings (`what`: "XMP packet", ...).
  void warn_refused(const char *what);
  // The EXIF's values of the standard's properties (merged mode).
  void read_exif() {
    const detail::ExifValues e = detail::read_exif_values(finder.get());
    iptc::from_exif({e.description, e.copyright, e.image_unique_id, e.date_created}, iptc_exif);
  }
  // iptc from the sources read.
  void combine_iptc();

  ReadError finish(pixmark_status status);
  ReadError read_iim();
  // read_iim() into views; false when the file needs the records.
  bool read_iim_views(ReadError &error);
  ReadError read_xmp();
  void clear();
  // After a successful read of the image: the sidecar `name` in `dirfd`.
  void read_sidecar(int dirfd, const char *name);
  SidecarUse sidecar_fields(int dirfd, const char *name);

  ReadMode mode;
  pixmark::Finder finder;
  bool found = false;  // the last read succeeded
  TPicMetaData iim, xmp, merged;
  XmpReader xmp_reader;
  std::string extended_guid;    // that the image's main packet names
  bool extended_taken = false;  // its extended packet was read
  // Records of the other IIM places, kept from file to file; the first
  // `elsewhere` of them hold the last file's places that have fields.
  std::vector<std::unique_ptr<TPicMetaData>> elsewhere_records;
  std::vector<std::string_view> elsewhere;  // their locations (in the finder)
  Sources sources;
  // The views of the iim mode (set_views): the standard place's, and the
  // other places' kept from file to file like their records.
  bool use_views = false;
  bool viewed = false;  // the last read's fields are in the views
  FieldViews views;
  std::vector<std::unique_ptr<FieldViews>> elsewhere_views;
  // The records hold something: clear() empties them only then, so that a
  // batch read through views never pays for clearing them.
  bool records_used = true;
  // The sidecar's reading: its own finder, so that the image's stays as
  // it was read; made when first needed.
  std::unique_ptr<pixmark::Finder> sidecar_finder;
  TPicMetaData sidecar_record;
  SidecarUse sidecar = SidecarUse::none;
  unsigned limits = 0;
  // The standard's properties: the XMP model of the last packet read, and
  // the values of each source.
  xmp::Model model;
  IptcValues iptc_xmp, iptc_sidecar, iptc_iim, iptc_exif, iptc;
  std::vector<std::string> warnings;
  // set_checks: the findings in the packets' models.
  bool checks = false;
  std::vector<CheckFinding> xmp_findings;
};

void MetadataReader::Impl::warn_refused(const char *what) {
  if (const char *reason = refusal_reason(xmp_reader.refusal()))
    warnings.push_back(std::string(what) + " refused: " + reason);
}

void MetadataReader::Impl::combine_iptc() {
  switch (mode) {
    case ReadMode::iim: break;  // iptc_iim is shown
    case ReadMode::xmp: iptc::overlay(iptc_xmp, iptc_sidecar, iptc); break;
    case ReadMode::merged:
      iptc::reconcile(iptc_xmp, iptc_sidecar, iptc_iim, sources.iim, sources.digest, iptc_exif,
                      iptc);
      break;
  }
}

SidecarUse MetadataReader::Impl::sidecar_fields(int dirfd, const char *name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SidecarUse::absent;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SidecarUse::absent;
  // A larger file gives no packet: not worth a read.
  if (st.st_size > static_cast<off_t>(PIXMARK_XMP_FILE_LIMIT)) return SidecarUse::refused;
  if (!sidecar_finder) sidecar_finder = std::make_unique<pixmark::Finder>(PIXMARK_WANT_XMP);
  pixmark::Finder &f = *sidecar_finder;
  SidecarUse use = SidecarUse::refused;
  // A sidecar past the parser's memory or the list bound counts as refused:
  // the image's own reading stands.
  if (f.descriptor(fd) == PIXMARK_OK && f.container() == "xmp" && f.has_xmp()) {
    if (xmp_reader.read_main(f.xmp()) && !xmp_reader.memory_refused() &&
        !xmp_reader.lists_too_large()) {
      xmp_reader.fields(sidecar_record);
      if (mode != ReadMode::iim) {
        if (checks) iptc::check_model(model, "XMP sidecar", xmp_findings);
        iptc::from_xmp(model, iptc_sidecar);
        if (model.truncated()) limits |= static_cast<unsigned>(Limit::values);
      }
      use = SidecarUse::used;
    } else {
      warn_refused("XMP sidecar");
    }
  }
  model.release();
  xmp_reader.release_large_values();
  // Gives back what a large packet made the finder hold.
  f.memory({});
  return use;
}

void MetadataReader::Impl::read_sidecar(int dirfd, const char *name) {
  sidecar = sidecar_fields(dirfd, name);
  if (sidecar != SidecarUse::used) return;
  // A field the sidecar has wins; one it lacks stays the image's.
  const auto overlay = [this](TPicMetaData &record) {
    Reconcile(record, true, DigestState::none, sidecar_record, record);
  };
  if (mode != ReadMode::iim) overlay(xmp);
  if (mode == ReadMode::merged) overlay(merged);
  combine_iptc();
}

void MetadataReader::Impl::clear() {
  found = false;
  if (records_used) {
    iim.ClearFields();
    xmp.ClearFields();
    merged.ClearFields();
    records_used = false;
  }
  viewed = false;
  elsewhere.clear();
  sources = {};
  extended_guid.clear();
  extended_taken = false;
  sidecar = SidecarUse::none;
  limits = 0;
  iptc_xmp.clear();
  iptc_sidecar.clear();
  iptc_iim.clear();
  iptc_exif.clear();
  iptc.clear();
  warnings.clear();
  xmp_findings.clear();
}

namespace {

ReadError too_large() {
  return ReadError{PIXMARK_OK, 0,
                   "IPTC data too large: its keywords and categories exceed " +
                       std::to_string(scan_list_limit >> 20) + " MiB"};
}

}  // namespace

// Only records nested in each other's data can pass the list bound; a part
// of them would pass for the file's content, so the file is an error.
ReadError MetadataReader::Impl::read_iim() {
  if (use_views && mode == ReadMode::iim) {
    ReadError error;
    if (read_iim_views(error)) return error;
    elsewhere.clear();
  }
  records_used = true;
  const auto bytes = finder.iim();
  if (!Scan(bytes.data(), bytes.size(), iim)) return too_large();
  if (!iptc::from_iim(bytes.data(), bytes.size(), iptc_iim))
    limits |= static_cast<unsigned>(Limit::values);
  sources.iim = finder.has_iim_block();
  for (std::size_t i = 0; i < finder.elsewhere_count(); ++i) {
    if (elsewhere_records.size() <= elsewhere.size())
      elsewhere_records.push_back(std::make_unique<TPicMetaData>());
    TPicMetaData &record = *elsewhere_records[elsewhere.size()];
    record.ClearFields();
    const auto place = finder.elsewhere(i);
    if (!Scan(place.data(), place.size(), record)) return too_large();
    // A place whose bytes hold none of the fields is not shown.
    if (record.HasFields()) elsewhere.push_back(finder.elsewhere_location(i));
  }
  return {};
}

bool MetadataReader::Impl::read_iim_views(ReadError &error) {
  views.clear();
  const auto bytes = finder.iim();
  if (!ScanViews(bytes.data(), bytes.size(), views)) {
    error = too_large();
    return true;
  }
  if (views.needs_record()) return false;
  if (!iptc::from_iim(bytes.data(), bytes.size(), iptc_iim))
    limits |= static_cast<unsigned>(Limit::values);
  sources.iim = finder.has_iim_block();
  for (std::size_t i = 0; i < finder.elsewhere_count(); ++i) {
    if (elsewhere_views.size() <= elsewhere.size())
      elsewhere_views.push_back(std::make_unique<FieldViews>());
    FieldViews &place_views = *elsewhere_views[elsewhere.size()];
    place_views.clear();
    const auto place = finder.elsewhere(i);
    if (!ScanViews(place.data(), place.size(), place_views)) {
      error = too_large();
      return true;
    }
    if (place_views.needs_record()) return false;
    if (place_views.HasFields()) elsewhere.push_back(finder.elsewhere_location(i));
  }
  viewed = true;
  return true;
}

// XMP lists past the same bound are the same error: only a crafted packet
// holds that many items.
ReadError MetadataReader::Impl::read_xmp() {
  if (!finder.has_xmp()) return {};
  sources.xmp = xmp_reader.read_main(finder.xmp());
  if (sources.xmp) {
    // Only the extended packet that the main one names belongs to it.
    const std::string &guid = extended_guid = xmp_reader.extended_guid();
    for (std::size_t i = 0; !guid.empty() && i < finder.extended_xmp_count(); ++i) {
      if (finder.extended_xmp_guid(i) == guid) {
        extended_taken = xmp_reader.read_extended(finder.extended_xmp(i));
        if (!extended_taken) warn_refused("extended XMP packet");
        break;
      }
    }
  } else {
    warn_refused("XMP packet");
  }
  if (xmp_reader.memory_refused()) limits |= static_cast<unsigned>(Limit::xml);
  if (xmp_reader.lists_too_large()) return too_large();
  if (sources.xmp) {
    xmp_reader.fields(xmp);
    if (checks) iptc::check_model(model, "XMP", xmp_findings);
    iptc::from_xmp(model, iptc_xmp);
    if (model.truncated()) limits |= static_cast<unsigned>(Limit::values);
  }
  model.release();
  // A text of megabytes is not held twice while the caller writes it out.
  xmp_reader.release_large_values();
  return {};
}

ReadError MetadataReader::Impl::finish(pixmark_status status) {
  clear();
  if (status != PIXMARK_OK) {
    ReadError error{status, finder.os_error(), pixmark_strerror(status)};
    // The extractor refuses what is not a regular file (a FIFO, a device)
    // with ENODEV, so as not to block on it; say what that means.
    if (status == PIXMARK_CANNOT_OPEN && error.os_error == ENODEV)
      error.message += ": not a regular file";
    else if (error.os_error != 0)
      error.message += ": " + std::generic_category().message(error.os_error);
    return error;
  }
  if (finder.limits() & PIXMARK_LIMIT_INFLATE) limits |= static_cast<unsigned>(Limit::inflate);
  if (finder.limits() & PIXMARK_LIMIT_EXIF) limits |= static_cast<unsigned>(Limit::exif);
  if (mode != ReadMode::xmp) {
    if (ReadError error = read_iim()) {
      clear();
      return error;
    }
  }
  if (mode != ReadMode::iim) {
    records_used = true;
    if (ReadError error = read_xmp()) {
      clear();
      return error;
    }
  }
  if (mode == ReadMode::merged) {
    std::optional<std::span<const unsigned char>> stored;
    if (finder.has_stored_digest()) stored = finder.stored_digest();
    sources.digest = iim_digest_state(finder.iim_block(), stored);
    Reconcile(iim, sources.iim, sources.digest, xmp, merged);
    read_exif();
  }
  combine_iptc();
  found = true;
  return {};
}

MetadataReader::MetadataReader(ReadMode mode) : impl_(std::make_unique<Impl>(mode)) {}
MetadataReader::~MetadataReader() = default;

ReadMode MetadataReader::mode() const { return impl_->mode; }

ReadError MetadataReader::read_file(const char *path) {
  return impl_->finish(impl_->finder.file(path));
}

ReadError MetadataReader::read_at(int dirfd, const char *name, bool regular) {
  return impl_->finish(
      impl_->finder.at(dirfd, name, regular ? PIXMARK_AT_REGULAR : PIXMARK_AT_CHECKED));
}

ReadError MetadataReader::read_head(int dirfd, const char *name, bool regular,
                                    std::span<const unsigned char> head, std::uint64_t file_size,
                                    const char *sidecar) {
  ReadError error = impl_->finish(impl_->finder.head(
      head, file_size, dirfd, name, regular ? PIXMARK_AT_REGULAR : PIXMARK_AT_CHECKED));
  if (!error && sidecar) impl_->read_sidecar(dirfd, sidecar);
  return error;
}

std::size_t MetadataReader::first_read() const { return impl_->finder.first_read(); }

ReadError MetadataReader::read_descriptor(int fd) {
  return impl_->finish(impl_->finder.descriptor(fd));
}

ReadError MetadataReader::read_memory(std::span<const unsigned char> data) {
  return impl_->finish(impl_->finder.memory(data));
}

ReadError MetadataReader::read_file(const char *path, const char *sidecar) {
  ReadError error = read_file(path);
  if (!error && sidecar) impl_->read_sidecar(AT_FDCWD, sidecar);
  return error;
}

ReadError MetadataReader::read_at(int dirfd, const char *name, bool regular, const char *sidecar) {
  ReadError error = read_at(dirfd, name, regular);
  if (!error && sidecar) impl_->read_sidecar(dirfd, sidecar);
  return error;
}

SidecarUse MetadataReader::sidecar() const { return impl_->sidecar; }

std::string_view MetadataReader::container() const {
  return impl_->found ? impl_->finder.container() : std::string_view();
}

const TPicMetaData &MetadataReader::fields() const {
  switch (impl_->mode) {
    case ReadMode::iim: return impl_->iim;
    case ReadMode::xmp: return impl_->xmp;
    case ReadMode::merged: break;
  }
  return impl_->merged;
}

const TPicMetaData &MetadataReader::iim_fields() const { return impl_->iim; }
const TPicMetaData &MetadataReader::xmp_fields() const { return impl_->xmp; }

std::size_t MetadataReader::elsewhere_count() const { return impl_->elsewhere.size(); }

std::string_view MetadataReader::elsewhere_location(std::size_t i) const {
  return impl_->elsewhere.at(i);
}

const TPicMetaData &MetadataReader::elsewhere_fields(std::size_t i) const {
  impl_->elsewhere.at(i);  // range check
  if (impl_->viewed) {
    static const TPicMetaData empty;
    return empty;
  }
  return *impl_->elsewhere_records[i];
}

void MetadataReader::set_views(bool on) { impl_->use_views = on; }

const FieldViews *MetadataReader::views() const { return impl_->viewed ? &impl_->views : nullptr; }

const FieldViews &MetadataReader::elsewhere_views(std::size_t i) const {
  impl_->elsewhere.at(i);  // range check
  if (!impl_->viewed) {
    static const FieldViews empty;
    return empty;
  }
  return *impl_->elsewhere_views[i];
}

const Sources &MetadataReader::sources() const { return impl_->sources; }

const IptcValues &MetadataReader::iptc_of(Source source) const {
  switch (source) {
    case Source::xmp: return impl_->iptc_xmp;
    case Source::sidecar: return impl_->iptc_sidecar;
    case Source::iim: return impl_->iptc_iim;
    case Source::exif: break;
  }
  return impl_->iptc_exif;
}

void MetadataReader::set_checks(bool on) { impl_->checks = on; }

const std::vector<CheckFinding> &detail::xmp_findings(const MetadataReader &reader) {
  return reader.impl_->xmp_findings;
}

const IptcValues &MetadataReader::iptc() const {
  return impl_->mode == ReadMode::iim ? impl_->iptc_iim : impl_->iptc;
}

const std::vector<std::string> &MetadataReader::warnings() const { return impl_->warnings; }

const pixmark::Finder &detail::finder_of(const MetadataReader &reader) {
  return reader.impl_->finder;
}

const std::string &detail::extended_guid(const MetadataReader &reader) {
  return reader.impl_->extended_guid;
}

bool detail::extended_taken(const MetadataReader &reader) { return reader.impl_->extended_taken; }

unsigned MetadataReader::limits() const { return impl_->limits; }

const char *digest_name(DigestState digest) {
  switch (digest) {
    case DigestState::match: return "match";
    case DigestState::mismatch: return "mismatch";
    case DigestState::none: break;
  }
  return "none";
}

const char *sidecar_use_name(SidecarUse use) {
  switch (use) {
    case SidecarUse::used: return "used";
    case SidecarUse::absent: return "absent";
    case SidecarUse::refused: return "refused";
    case SidecarUse::none: break;
  }
  return "none";
}

const char *limit_name(Limit limit) {
  switch (limit) {
    case Limit::inflate: return "inflate";
    case Limit::values: return "values";
    case Limit::exif: return "exif";
    case Limit::xml: break;
  }
  return "xml";
}

}  // namespace picmeta
