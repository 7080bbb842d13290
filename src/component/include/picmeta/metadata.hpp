// Reading the IPTC fields of an image in any container the extractor knows,
// from IIM, from XMP, or from both reconciled: what the picmeta tool and the
// Python package print.  (TPicMeta::ReadIPTC reads JPEG APP13 through its
// sidecar file, as it always has; this reads in memory and writes nothing.)
#ifndef PICMETA_METADATA_HPP
#define PICMETA_METADATA_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "picmeta/picmeta_export.h"
#include "pixmark/pixmark.h"

namespace pixmark {
class Finder;
}

namespace picmeta {

class TPicMetaData;
class FieldViews;
class IptcValues;
class MetadataReader;
struct CheckFinding;

// For the writer, which rewrites what a read found: the extractor's
// findings of the last read (its container, IIM and XMP bytes), the GUID
// of the extended XMP packet that the main packet names (empty for none),
// and whether the first extended packet of that GUID was read (the XMP
// reader took it).
namespace detail {
const pixmark::Finder &finder_of(const MetadataReader &reader);
const std::string &extended_guid(const MetadataReader &reader);
bool extended_taken(const MetadataReader &reader);
// The findings of the checks made while the packets were read
// (set_checks): values of the wrong type, languages without x-default,
// fields their structure lacks.
const std::vector<CheckFinding> &xmp_findings(const MetadataReader &reader);
}  // namespace detail

// Which fields a read gives.
enum class ReadMode {
  merged,  // IIM and XMP reconciled field by field: the reading rule of the
           // Metadata Working Group, with the IPTC digest (the default)
  iim,     // IIM at the container's standard place only
  xmp,     // XMP only
};

// How the stored IPTC digest (image resource 0x0425) relates to the IIM
// block that it was taken of.
enum class DigestState {
  none,      // no digest is stored
  match,     // the stored digest is the MD5 of the IIM block
  mismatch,  // a digest is stored (of any length) and differs
};

// Where the fields of a read came from.
struct Sources {
  bool iim = false;  // the file has IIM at its container's standard place
  bool xmp = false;  // the file has an XMP packet, and it was read (not refused)
  DigestState digest = DigestState::none;
};

// What became of the XMP sidecar file asked to be read with an image.
// Only a used one gives fields; every other state counts as no sidecar.
enum class SidecarUse {
  none,     // no sidecar was asked for (or the image could not be read)
  used,     // read: its fields are laid over the image's
  absent,   // no such name, or not a regular file: a folder, a FIFO, a
            // device, a symbolic link (to anything), a name too long
  refused,  // a regular file, but no XMP packet file (container "xmp") of
            // at most PIXMARK_XMP_FILE_LIMIT bytes, its packet refused, or
            // reading it failed
};
// The bounds of the work for one file that a read can reach.  Past one,
// the rest of what it bounds is passed over and what was found before
// stands; real files stay far inside them.
enum class Limit : unsigned {
  inflate = 1,  // what the file's compressed data may decompress to, all
                // streams together (PIXMARK_INFLATE_BUDGET, _STREAMS)
  xml = 2,      // the XML parser's memory for a packet: the packet was
                // refused, as if it were not there
  values = 4,   // the values that a file gives the standard's properties:
                // 65,536 XMP nodes (the rest of the packet was passed over
                // for them; the nineteen fields are read whole), IIM list
                // items up to scan_list_limit
  exif = 8,     // the file's EXIF (merged mode): a value, a block or a
                // directory cut at the extractor's bounds (PIXMARK_LIMIT_EXIF)
};
inline constexpr Limit all_limits[] = {Limit::inflate, Limit::xml, Limit::values, Limit::exif};

// Why an XMP packet was refused (it then gives nothing, as if it were not
// there).
enum class XmpRefusal : std::uint8_t {
  none,
  not_well_formed,  // not well-formed XML
  doctype,          // it holds a DOCTYPE declaration
  too_deep,         // elements nested deeper than 100 levels
  nul_byte,         // cut short by a NUL byte, the rest not well-formed
  encoding,         // not valid in its encoding
  memory,           // past the parser's memory (Limit::xml)
  lists,            // its list items past scan_list_limit (the read fails)
};

// Why a read failed; a read that succeeded gives one that is false.
struct ReadError {
  std::int32_t status = PIXMARK_OK;  // a pixmark_status, or PIXMARK_OK
  int os_error = 0;                  // errno of the failed system call, or 0
  std::string message;               // e.g. "cannot open file: No such file or directory"

  explicit operator bool() const { return !message.empty(); }
};

// Reads images one after the other, keeping its buffers, records and XML
// parser from file to file: use one per thread.  A file of no known
// container, or one without IPTC, reads without error and gives no fields.
class PICMETA_EXPORT MetadataReader {
 public:
  explicit MetadataReader(ReadMode mode = ReadMode::merged);
  ~MetadataReader();
  MetadataReader(const MetadataReader &) = delete;
  MetadataReader &operator=(const MetadataReader &) = delete;

  ReadMode mode() const;

  // Reads the file at `path` (checked to be a regular file before it is
  // opened, so a FIFO or a device is never opened).
  ReadError read_file(const char *path);
  // Reads the file `name` in the folder open as `dirfd` (AT_FDCWD: the
  // current folder).  `regular`: the caller saw a regular file there (a
  // folder listing's type), so it is opened without a stat first.
  ReadError read_at(int dirfd, const char *name, bool regular);
  // Reads the open file `fd` (a regular file; it stays the caller's, open
  // and unmoved).
  ReadError read_descriptor(int fd);
  // Reads an image held in memory.
  ReadError read_memory(std::span<const unsigned char> data);

  // The same reads together with the image's XMP sidecar file `sidecar`
  // (see sidecars.hpp for which one belongs to an image): a path, relative
  // to the current folder for read_file and to `dirfd` for read_at; null
  // reads without one.  The sidecar is opened without following a
  // symbolic link and without blocking, and read only when it is a regular
  // file (fstat).  A field the sidecar has (an empty text is no field)
  // comes from it, in the xmp and the merged mode alike (the sidecar is the
  // managing program's latest word; the IPTC digest vouches only for the
  // image's own copies); a field it lacks comes from the image's own
  // reading.  The iim mode reads the sidecar too, so that sidecar() tells
  // the same in every mode, but takes none of its fields.  A sidecar that
  // cannot be used never fails the read: sidecar() tells why.
  ReadError read_file(const char *path, const char *sidecar);
  ReadError read_at(int dirfd, const char *name, bool regular, const char *sidecar);
  // read_at() for a regular file whose first bytes `head` were read ahead
  // (by a caller that reads the first bytes of many files at once), when
  // it was `file_size` bytes long (PIXMARK_SIZE_UNKNOWN when only known to
  // be at least as long as `head`): the file is opened only when its
  // container needs more than those bytes, or its unknown size.
  ReadError read_head(int dirfd, const char *name, bool regular,
                      std::span<const unsigned char> head, std::uint64_t file_size,
                      const char *sidecar);
  // How many bytes of the next file a read ahead should take: the
  // extractor's next first read (as far as the files before needed).
  std::size_t first_read() const;
  // What became of the sidecar of the last read.
  SidecarUse sidecar() const;
  bool sidecar_used() const { return sidecar() == SidecarUse::used; }

  // What the last read found; after a failed read, nothing.
  // "jpeg", "tiff", "png", ... or "other".
  std::string_view container() const;
  // The fields of the reader's mode.
  const TPicMetaData &fields() const;
  // In merged mode, the two readings that fields() reconciles: the IIM at
  // the container's standard place, and the XMP.  (In the other modes, the
  // one read; the other is empty.)
  const TPicMetaData &iim_fields() const;
  const TPicMetaData &xmp_fields() const;
  // IIM found at places other than the standard one (not in xmp mode), by
  // location, such as "APP1-Exif/IFD0/33723"; only places with fields.
  std::size_t elsewhere_count() const;
  std::string_view elsewhere_location(std::size_t i) const;
  const TPicMetaData &elsewhere_fields(std::size_t i) const;

  // Off by default.  On, a read in the iim mode leaves the fields as views
  // into the bytes read (no text copied, no record cleared or filled):
  // views() and elsewhere_views() give them, and fields() and
  // elsewhere_fields() are empty.  A file whose texts the views cannot
  // give as they are (see FieldViews::needs_record) is read into the
  // records as before, and views() is null.  The views last until the
  // next read.
  void set_views(bool on);
  const FieldViews *views() const;
  const FieldViews &elsewhere_views(std::size_t i) const;
  // Where the fields came from (in merged mode; the other modes fill what
  // they read).
  const Sources &sources() const;
  // The whole IPTC Photo Metadata Standard as the mode reads it
  // (picmeta/iptc.hpp): merged, the XMP (the sidecar's properties over
  // the image's packet), the IIM and the EXIF reconciled property by
  // property; iim, the IIM alone; xmp, the XMP alone.  Valid until the
  // next read.
  const IptcValues &iptc() const;
  // Each source's values before they were reconciled (the modes that read
  // the source; empty otherwise): the image's XMP packet, the sidecar's,
  // the IIM at the standard place, the EXIF (merged mode).
  enum class Source { xmp, sidecar, iim, exif };
  const IptcValues &iptc_of(Source source) const;
  // Off by default.  On, each read also checks the XMP packets it reads
  // against the standard (picmeta/check.hpp: check_reading); nothing else
  // of the reading changes.
  void set_checks(bool on);
  // What the last read could not use and says rather than hiding: an XMP
  // packet (the image's, its extended packet, the sidecar) refused, with
  // the reason ("XMP packet refused: cut short by a NUL byte").  Empty for
  // most files.
  const std::vector<std::string> &warnings() const;
  // The bounds that the last read reached: Limit bits, 0 for none.
  unsigned limits() const;
  bool reached(Limit limit) const { return (limits() & static_cast<unsigned>(limit)) != 0; }

 private:
  friend const pixmark::Finder &detail::finder_of(const MetadataReader &reader);
  friend const std::string &detail::extended_guid(const MetadataReader &reader);
  friend bool detail::extended_taken(const MetadataReader &reader);
  friend const std::vector<CheckFinding> &detail::xmp_findings(const MetadataReader &reader);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "none", "match" or "mismatch".
PICMETA_EXPORT const char *digest_name(DigestState digest);
// "none", "used", "absent" or "refused".
PICMETA_EXPORT const char *sidecar_use_name(SidecarUse use);
// "inflate", "xml", "values" or "exif": the names that the tool's JSON line gives.
PICMETA_EXPORT const char *limit_name(Limit limit);

}  // namespace picmeta

#endif
