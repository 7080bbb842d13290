#include "picmeta/TPicMeta.hpp"

#include <cerrno>
#include <limits>
#include <memory>

#include <unistd.h>

#include "pixmark/pixmark.h"
#include "read_seams.hpp"
#include "sidecar_file.hpp"

namespace picmeta {

namespace detail {
void register_string_conversions();
}

TPicMeta::TPicMeta(QObject *owner)
    : QObject(owner),
      iptc_data_(new TPicMetaData(this)),
      jpeg_quality_(60),
      seams_(std::make_unique<detail::ReadSeams>()) {
  detail::register_string_conversions();
}

// The record is a child and goes with the component.
TPicMeta::~TPicMeta() = default;

void TPicMeta::setJPEGQuality(std::int32_t quality) {
  jpeg_quality_ = (quality > 100 || quality <= 0) ? 100 : quality;
}

void TPicMeta::setIPTCData(TPicMetaData *record) {
  if (!record || record == iptc_data_) return;
  // Taking a record that has an owner would leave that owner pointing at a
  // record this component frees (a.setIPTCData(b.IPTCData())).
  if (record->parent() && record->parent() != this) {
    iptc_data_->Assign(*record);
    return;
  }
  record->setParent(this);
  iptc_data_ = record;
}

std::string TPicMeta::SidecarName(const std::string &filename) {
  // The extractor names the file it writes; ask it rather than repeat the rule.
  std::string name(pixmark_sidecar_name(filename.c_str(), nullptr, 0), '\0');
  pixmark_sidecar_name(filename.c_str(), name.data(), name.size() + 1);
  return name;
}

namespace detail {
void set_read_seams(TPicMeta &meta, const ReadSeams &seams) { *meta.seams_ = seams; }
}  // namespace detail

std::size_t TPicMeta::read_sidecar(const std::string &path, unsigned char *buffer) const {
  detail::SidecarFile file(path, *seams_);
  const std::size_t n = file.read(buffer, sidecar_limit);
  file.close();
  return n;
}

void TPicMeta::ReadIPTC() {
  iptc_data_->ClearFields();
  if (!detail::file_exists(filename_) ||
      filename_.size() >= std::size_t{std::numeric_limits<std::int32_t>::max()})
    return;

  const auto size = static_cast<std::int32_t>(filename_.size() + 1);
  int os_error = 0;
  const std::int32_t status = seams_->extract
                                  ? seams_->extract(filename_.c_str(), size)
                                  : pixmark_extract_sidecar(filename_.c_str(), &os_error);
  const std::string sidecar = SidecarName(filename_);
  // When the image's data could not be handed over, answering "no IPTC"
  // would hide that it was not read: the extractor leaves a file that
  // already has the sidecar's name alone, and cannot create one in a folder
  // without write access, on read-only media or on a full disk.
  if (status == PIXMARK_SIDECAR_EXISTS)
    throw IOError(EEXIST, "cannot create sidecar file", sidecar);
  if (status == PIXMARK_WRITE_FAILED)
    throw IOError(os_error != 0 ? os_error : EIO, "cannot write sidecar file", sidecar);
  if (status != PIXMARK_OK || !detail::entry_exists(sidecar)) return;

  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(sidecar_limit);
  const std::size_t n = read_sidecar(sidecar, buffer.get());
  ::unlink(sidecar.c_str());
  if (n > 0) Scan(buffer.get(), n, *iptc_data_);
}

}  // namespace picmeta
