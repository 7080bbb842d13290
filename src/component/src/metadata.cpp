#include "picmeta/metadata.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "picmeta/TPicMetaData.hpp"
#include "pixmark/pixmark.hpp"
#include "xmp.hpp"

namespace picmeta {
namespace {

unsigned wanted(ReadMode mode) {
  switch (mode) {
    case ReadMode::iim: return PIXMARK_WANT_IIM;
    case ReadMode::xmp: return PIXMARK_WANT_XMP;
    case ReadMode::merged: break;
  }
  return PIXMARK_WANT_IIM | PIXMARK_WANT_XMP;
}

}  // namespace

struct MetadataReader::Impl {
  explicit Impl(ReadMode m) : mode(m), finder(wanted(m)) {}

  ReadError finish(pixmark_status status);
  ReadError read_iim();
  void read_xmp();
  void clear();

  ReadMode mode;
  pixmark::Finder finder;
  bool found = false;  // the last read succeeded
  TPicMetaData iim, xmp, merged;
  XmpReader xmp_reader;
  // Records of the other IIM places, kept from file to file; the first
  // `elsewhere` of them hold the last file's places that have fields.
  std::vector<std::unique_ptr<TPicMetaData>> elsewhere_records;
  std::vector<std::string_view> elsewhere;  // their locations (in the finder)
  Sources sources;
};

void MetadataReader::Impl::clear() {
  found = false;
  iim.ClearFields();
  xmp.ClearFields();
  merged.ClearFields();
  elsewhere.clear();
  sources = {};
}

// Only records nested in each other's data can pass the list bound; a part
// of them would pass for the file's content, so the file is an error.
ReadError MetadataReader::Impl::read_iim() {
  const auto too_large = [] {
    return ReadError{PIXMARK_OK, 0,
                     "IPTC data too large: its keywords and categories exceed " +
                         std::to_string(scan_list_limit >> 20) + " MiB"};
  };
  const auto bytes = finder.iim();
  if (!Scan(bytes.data(), bytes.size(), iim)) return too_large();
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

void MetadataReader::Impl::read_xmp() {
  if (!finder.has_xmp()) return;
  sources.xmp = xmp_reader.read_main(finder.xmp());
  if (!sources.xmp) return;
  // Only the extended packet that the main one names belongs to it.
  const std::string &guid = xmp_reader.extended_guid();
  for (std::size_t i = 0; !guid.empty() && i < finder.extended_xmp_count(); ++i) {
    if (finder.extended_xmp_guid(i) == guid) {
      xmp_reader.read_extended(finder.extended_xmp(i));
      break;
    }
  }
  xmp_reader.fields(xmp);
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
  if (mode != ReadMode::xmp) {
    if (ReadError error = read_iim()) {
      clear();
      return error;
    }
  }
  if (mode != ReadMode::iim) read_xmp();
  if (mode == ReadMode::merged) {
    std::optional<std::span<const unsigned char>> stored;
    if (finder.has_stored_digest()) stored = finder.stored_digest();
    sources.digest = iim_digest_state(finder.iim_block(), stored);
    Reconcile(iim, sources.iim, sources.digest, xmp, merged);
  }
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

ReadError MetadataReader::read_memory(std::span<const unsigned char> data) {
  return impl_->finish(impl_->finder.memory(data));
}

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
  return *impl_->elsewhere_records[i];
}

const Sources &MetadataReader::sources() const { return impl_->sources; }

const char *digest_name(DigestState digest) {
  switch (digest) {
    case DigestState::match: return "match";
    case DigestState::mismatch: return "mismatch";
    case DigestState::none: break;
  }
  return "none";
}

}  // namespace picmeta
