// Which XMP sidecar file belongs to which image.  Raw workflows keep an
// image's metadata beside it: darktable and digiKam as NAME.EXT.xmp (the
// image's whole name plus ".xmp"), Lightroom, Bridge, Capture One and
// RawTherapee as NAME.xmp (the extension replaced).  For an image NAME.EXT:
//
// - NAME.EXT.xmp, if that is a regular file;
// - else NAME.xmp, if that is a regular file and either the image is a raw
//   file (is_raw_name) or no other image file of the folder is named NAME
//   with another extension (so the NAME.xmp of a RAW+JPEG pair belongs to
//   the raw file only).
//
// ".xmp" matches in any case; NAME and EXT match exactly.  Of two sidecar
// names that differ only in the case of ".xmp" the first in byte order
// counts.  Anything that is not a regular file (a folder, a FIFO, a device,
// a symbolic link, even to a regular file) is no sidecar.
#ifndef PICMETA_SIDECARS_HPP
#define PICMETA_SIDECARS_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/picmeta_export.h"

namespace picmeta {

// A name that ends in the extension of an image format that a folder walk
// takes, in any case: JPEG; TIFF and the raw formats built on it; BigTIFF;
// JPEG XR; PSD and PSB; PNG; JPEG 2000; WebP; HEIF and AVIF; JPEG XL; GIF;
// CR3 and RAF: .jpg .jpeg .jpe .tif .tiff .dng .nef .nrw .cr2 .arw .srf
// .sr2 .orf .rw2 .pef .srw .btf .jxr .wdp .psd .psb .png .jp2 .jpx .webp
// .heic .heif .hif .avif .jxl .gif .cr3 .raf.  (".xmp" is none.)
PICMETA_EXPORT bool is_image_name(std::string_view name);
// A name with the extension of a raw format, in any case: .dng .nef .nrw
// .cr2 .cr3 .arw .srf .sr2 .orf .rw2 .raf .pef .srw.  Every one is also an
// image name.
PICMETA_EXPORT bool is_raw_name(std::string_view name);
// A name that ends in ".xmp", in any case.
PICMETA_EXPORT bool is_sidecar_name(std::string_view name);

// One name of a folder listing, and what the listing says it is.
enum class ListedKind : unsigned char {
  regular,  // a regular file
  other,    // a symbolic link, FIFO, device, socket, or of unknown type
  folder,
};
struct ListedName {
  std::string_view name;
  ListedKind kind = ListedKind::regular;
};

// The pairing of one folder's listing.
struct SidecarPairs {
  static constexpr std::size_t none = SIZE_MAX;
  // Per listed name: for an image file, the index of its sidecar in the
  // listing, else none.
  std::vector<std::size_t> sidecar;
  // Per listed name: true for a sidecar that belongs to at least one image
  // of the listing (a walk does not read it as a file of its own).
  std::vector<bool> consumed;
};

// Pairs the images of one folder's listing (in any order; the walk's sorted
// one gives the byte order above) with their sidecars, from the names and
// kinds alone: no system call.  Time O(n log n), memory O(n), for n names.
// `out` is reused from call to call.
PICMETA_EXPORT void pair_sidecars(std::span<const ListedName> listing, SidecarPairs &out);

// The sidecar of the one image `path` (relative to the folder open as
// `dirfd`, or to the current folder for AT_FDCWD), found by looking at
// candidate names: `path` with its file name replaced by the sidecar's, or
// empty when it has none (or `path` is no image name, is_image_name).  A
// bounded number of lookups (fstatat), and no
// folder listing: eight case forms of ".xmp" for each of NAME.EXT.xmp and
// NAME.xmp, and, for NAME.xmp of an image that is not raw, the known image
// extensions (is_image_name) in lower and in upper case after NAME, to see
// whether another image shares NAME (an image whose extension mixes cases,
// such as NAME.Jpg, is not seen by this check; a folder listing sees it).
PICMETA_EXPORT std::string find_sidecar_at(int dirfd, std::string_view path);

}  // namespace picmeta

#endif
