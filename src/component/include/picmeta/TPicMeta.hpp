// The component that reads the IPTC fields of a JPEG file.
#ifndef PICMETA_TPICMETA_HPP
#define PICMETA_TPICMETA_HPP

#include <cstdint>
#include <memory>
#include <string>

#include <QObject>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/io_error.hpp"
#include "picmeta/picmeta_export.h"
#include "pixmark/pixmark.h"

namespace picmeta {

class TPicMeta;

namespace detail {
// Stand-ins for the system calls of a read, for tests (src/read_seams.hpp).
struct ReadSeams;
PICMETA_EXPORT void set_read_seams(TPicMeta &meta, const ReadSeams &seams);
}  // namespace detail

class PICMETA_EXPORT TPicMeta : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::string Filename READ Filename WRITE setFilename)
  Q_PROPERTY(qint32 JPEGQuality READ JPEGQuality WRITE setJPEGQuality)
  Q_PROPERTY(picmeta::TPicMetaData *IPTCData READ IPTCData WRITE setIPTCData)

 public:
  // The sidecar file is read up to this many bytes: all that the extractor
  // ever writes into it.
  static constexpr std::size_t sidecar_limit = PIXMARK_IPTC_LIMIT;

  // `owner` becomes the QObject parent and frees the component.
  explicit TPicMeta(QObject *owner = nullptr);
  ~TPicMeta() override;

  const std::string &Filename() const { return filename_; }
  void setFilename(std::string name) { filename_ = std::move(name); }

  std::int32_t JPEGQuality() const { return jpeg_quality_; }
  // 1..100 are kept; anything else, 0 and negatives included, becomes 100.
  void setJPEGQuality(std::int32_t quality);

  TPicMetaData *IPTCData() const { return iptc_data_; }
  // A record without a parent becomes the one that reads fill, as a child
  // of the component; the record held before stays a child and is freed
  // with it.  A record that has a parent already (another component's, for
  // one) is not taken: its fields are copied into the record held, so no
  // record ever has two owners.  A null record is refused.
  void setIPTCData(TPicMetaData *record);

  // Clears IPTCData and fills it from the file named by Filename.  A missing
  // file, a file that is no JPEG or has no IPTC data ends quietly with the
  // cleared record.  Throws IOError when the sidecar file cannot be opened,
  // read or closed, when its name is already taken by another file, or when
  // it cannot be created or written (no write access to its folder,
  // read-only media, a full disk), with the errno of the failing call.
  void ReadIPTC();

  // The sidecar file's name for a JPEG name, in the image's folder: the
  // file name up to its first '.', followed by ".tag" (a file name without
  // '.' gives the folder's ".tag"); a '.' in a folder name does not count.
  static std::string SidecarName(const std::string &filename);

 private:
  std::size_t read_sidecar(const std::string &path, unsigned char *buffer) const;

  std::string filename_;
  TPicMetaData *iptc_data_;
  std::int32_t jpeg_quality_;
  // Stand-ins for the system calls of a read, set by tests only.
  std::unique_ptr<detail::ReadSeams> seams_;
  friend void detail::set_read_seams(TPicMeta &, const detail::ReadSeams &);
};

}  // namespace picmeta

#endif
