// The component that reads the IPTC fields of a JPEG file.
#ifndef PICMETA_TPICMETA_HPP
#define PICMETA_TPICMETA_HPP

#include <cstdint>
#include <functional>
#include <string>

#include <QObject>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/io_error.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

// The system calls that a read makes, replaceable so that tests can stand in
// a fake extractor or make opening, reading or closing the sidecar file fail
// (also where the tests run as root and file modes stop nothing).  An empty
// member uses the real call.
struct ReadSeams {
  std::function<std::int32_t(const char *name, std::int32_t size)> extract;
  std::function<int(const char *path, int flags)> open;
  std::function<long(int fd, void *buffer, unsigned long count)> read;
  std::function<int(int fd)> close;
};

class PICMETA_EXPORT TPicMeta : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::string Filename READ Filename WRITE setFilename)
  Q_PROPERTY(qint32 JPEGQuality READ JPEGQuality WRITE setJPEGQuality)
  Q_PROPERTY(picmeta::TPicMetaData *IPTCData READ IPTCData WRITE setIPTCData)

 public:
  // The sidecar file is read up to this many bytes.
  static constexpr std::size_t sidecar_limit = 65536;

  // `owner` becomes the QObject parent and frees the component.
  explicit TPicMeta(QObject *owner = nullptr);
  ~TPicMeta() override;

  const std::string &Filename() const { return filename_; }
  void setFilename(std::string name) { filename_ = std::move(name); }

  std::int32_t JPEGQuality() const { return jpeg_quality_; }
  // 1..100 are kept; anything else, 0 and negatives included, becomes 100.
  void setJPEGQuality(std::int32_t quality);

  TPicMetaData *IPTCData() const { return iptc_data_; }
  // Makes `record` the one that reads fill and takes it as a child; the
  // record held before stays a child and is freed with the component.
  // A null record is refused.
  void setIPTCData(TPicMetaData *record);

  // Clears IPTCData and fills it from the file named by Filename.  A missing
  // file, a file that is no JPEG or has no IPTC data ends quietly with the
  // cleared record.  Throws IOError when the sidecar file cannot be opened,
  // read or closed, or when its name is already taken by another file.
  void ReadIPTC();

  // The sidecar file's name for a JPEG name: the name up to its first '.',
  // followed by ".tag" (".tag" alone when there is no '.').
  static std::string SidecarName(const std::string &filename);

  void setSeams(ReadSeams seams) { seams_ = std::move(seams); }

 private:
  std::size_t read_sidecar(const std::string &path, unsigned char *buffer) const;

  std::string filename_;
  TPicMetaData *iptc_data_;
  std::int32_t jpeg_quality_;
  ReadSeams seams_;
};

}  // namespace picmeta

#endif
