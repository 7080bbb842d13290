/* pixmark: finds the IPTC (IIM) bytes and the XMP packet inside image files.
 *
 * Two sets of entries:
 *
 * - extractmarks() and pixmark_extract_*() read JPEG files only: they walk
 *   the marker segments from SOI up to the start of scan and collect the
 *   IPTC data that APP13 segments carry, either inside Photoshop image
 *   resource blocks (id 0x0404) or as bare IIM records.
 * - pixmark_find_*() read JPEG, TIFF (and the raw formats built on it),
 *   BigTIFF, JPEG XR, PSD/PSB, PNG, WebP, HEIF, AVIF, JPEG XL, JPEG 2000 and
 *   GIF files, told apart by their first bytes, and hand out through a
 *   reusable pixmark_found context the IIM at the container's standard
 *   place, the IIM found at other places, the bytes an IPTC digest is taken
 *   of and the stored digest, and the XMP packet with its extended parts.
 *
 * Nothing but metadata is ever examined: nothing past the SOS marker of a
 * JPEG, no strips or tiles, no codestream.  A file is read in blocks: one
 * read of its first 16 KiB, and more only where the metadata lies beyond,
 * so a 2 GB file costs what a 200 KB one does.  Every buffer is bounded.
 *
 * No function reports through a global: every call returns its status.
 * All functions are safe to call from several threads at once on different
 * buffers and contexts.
 */
#ifndef PIXMARK_PIXMARK_H
#define PIXMARK_PIXMARK_H

#include <stddef.h>
#include <stdint.h>

#include "pixmark/pixmark_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every call.  0 is success; each failure has its own code. */
typedef enum pixmark_status {
  PIXMARK_OK = 0,
  PIXMARK_BAD_ARGUMENT = 1,   /* null pointer, or a size that does not match the name */
  PIXMARK_CANNOT_OPEN = 2,    /* no such regular file, or it could not be opened */
  PIXMARK_READ_FAILED = 3,    /* the file was opened but reading it failed */
  PIXMARK_NOT_JPEG = 4,       /* the data does not start with the SOI marker FF D8 */
  PIXMARK_NO_IPTC = 5,        /* a JPEG, but it carries no IPTC data */
  PIXMARK_SIDECAR_EXISTS = 6, /* something already exists at the sidecar file's name */
  PIXMARK_WRITE_FAILED = 7,   /* the sidecar file could not be created or written */
  PIXMARK_NO_MEMORY = 8,      /* a working buffer could not be allocated */
  PIXMARK_TRUNCATED = 9,      /* the data ends before the part asked for is complete */
  PIXMARK_BAD_LAYOUT = 10,    /* the structure cannot be taken apart to be rewritten */
  PIXMARK_NOT_REWRITTEN = 11, /* a container whose metadata is not rewritten here */
  PIXMARK_NUM_STATUS          /* number of codes above; not a result */
} pixmark_status;

/* The IPTC data that readers look at is at most this long; the sidecar file
 * written by extractmarks() holds at most this many bytes. */
#define PIXMARK_IPTC_LIMIT 65536u

/* A sentence for a status code, e.g. "not a JPEG file".  Never null. */
PIXMARK_EXPORT const char *pixmark_strerror(int32_t status);

/* The sidecar file's name for the image `name`, in the image's own folder:
 * the folder part of `name` (up to its last '/'), then the file name up to
 * its first '.', then ".tag" (photos.2000/pic.jpg gives photos.2000/pic.tag;
 * a file name without '.' gives the folder's ".tag").  Writes at most `capacity` bytes
 * to `out`, a terminating 0 included when capacity > 0, and returns the
 * length of the whole name without its terminating 0, as snprintf does. */
PIXMARK_EXPORT size_t pixmark_sidecar_name(const char *name, char *out, size_t capacity);

/* Extracts the IPTC data of the JPEG file `name` and writes it to the
 * sidecar file beside it, named by pixmark_sidecar_name (photos/pic.jpg
 * gives photos/pic.tag).
 *
 * `size` must be strlen(name) + 1.  Returns PIXMARK_OK when the sidecar file
 * was written and may be read; any other value means there is nothing to
 * read.  The sidecar file is created exclusively: if anything exists at its
 * name (a file, a directory, a symbolic link) it is left untouched and the
 * call returns PIXMARK_SIDECAR_EXISTS.  A sidecar file whose writing failed
 * is removed again. */
PIXMARK_EXPORT int32_t extractmarks(const char *name, int32_t size);

/* extractmarks() for a name that is a C string, handing out why it failed:
 * on PIXMARK_CANNOT_OPEN, PIXMARK_READ_FAILED, PIXMARK_SIDECAR_EXISTS and
 * PIXMARK_WRITE_FAILED, `*os_error` (if not null) receives the errno of the
 * call that failed (for a sidecar that cannot be written: EACCES in a folder
 * without write access, EROFS on read-only media, ENOSPC on a full disk,
 * ENAMETOOLONG, ...); otherwise 0. */
PIXMARK_EXPORT int32_t pixmark_extract_sidecar(const char *name, int *os_error);

/* Extracts the IPTC data of the JPEG file at `path` into `out`, which holds
 * `capacity` bytes, and stores the number of bytes written in `*length`.
 * Data beyond `capacity` is dropped.  On PIXMARK_CANNOT_OPEN and
 * PIXMARK_READ_FAILED, `*os_error` (if not null) receives the errno of the
 * failed system call; otherwise 0.  Only regular files are read: a FIFO or a
 * device is refused without blocking.  Nothing is written to disk. */
PIXMARK_EXPORT int32_t pixmark_extract_file(const char *path, unsigned char *out, size_t capacity,
                                            size_t *length, int *os_error);

/* How pixmark_extract_at() opens a name.  PIXMARK_AT_CHECKED: it is checked
 * with stat() first, and only a regular file is opened.  PIXMARK_AT_REGULAR:
 * the caller saw a regular file there (readdir's DT_REG, or its own stat),
 * and it is opened at once, without a stat; a symbolic link found at the
 * name instead is checked first as with PIXMARK_AT_CHECKED. */
#define PIXMARK_AT_CHECKED 0
#define PIXMARK_AT_REGULAR 1

/* The same extraction from the file `name`, relative to the folder open as
 * `dirfd` (or to the current folder for AT_FDCWD, as openat() takes it).
 * `flags` is PIXMARK_AT_CHECKED or PIXMARK_AT_REGULAR.  Either way only a
 * regular file is read: what was opened is checked with fstat(), without
 * blocking, and anything else gives PIXMARK_CANNOT_OPEN with ENODEV (EISDIR
 * for a folder).  pixmark_extract_file(path, ...) is
 * pixmark_extract_at(AT_FDCWD, path, PIXMARK_AT_CHECKED, ...). */
PIXMARK_EXPORT int32_t pixmark_extract_at(int dirfd, const char *name, int flags,
                                          unsigned char *out, size_t capacity, size_t *length,
                                          int *os_error);

/* The same extraction from a file the caller has open for reading.  The
 * descriptor stays the caller's: it is neither closed nor moved (the file
 * is read with pread()).  It must be a regular file; anything else gives
 * PIXMARK_CANNOT_OPEN with ENODEV (EISDIR for a folder), a descriptor that
 * is not open PIXMARK_CANNOT_OPEN with EBADF. */
PIXMARK_EXPORT int32_t pixmark_extract_fd(int fd, unsigned char *out, size_t capacity,
                                          size_t *length, int *os_error);

/* The same extraction from a JPEG held in memory. */
PIXMARK_EXPORT int32_t pixmark_extract_memory(const unsigned char *jpeg, size_t size,
                                              unsigned char *out, size_t capacity, size_t *length);

/* --- Metadata in any container ------------------------------------------
 *
 * A context holds what the last pixmark_find_*() call found, until the next
 * call on it or pixmark_found_free(); the pointers that the pixmark_found_*()
 * accessors hand out point into it and stay valid that long.  A context is
 * meant to be reused for a whole batch (one per thread): it allocates its
 * buffers once, and gives back what one large file made it hold.
 *
 * Bounds: the IIM of each place is cut at PIXMARK_IPTC_LIMIT bytes (only
 * that much is ever looked at), the IIM block at 1 MiB, the stored digest at
 * 256 bytes; the XMP packet and the extended XMP together are at most
 * PIXMARK_XMP_LIMIT bytes (a packet that does not fit is dropped, an
 * extended set that does not fit is not handed out); compressed data
 * inflates to at most PIXMARK_XMP_LIMIT bytes, and a stream that would give
 * more counts as unreadable.  A file that is an XMP packet (container
 * "xmp", an XMP sidecar file) is handed out whole as its packet when it is
 * at most PIXMARK_XMP_FILE_LIMIT bytes long; a larger one is still
 * recognised as "xmp" but gives no packet. */

typedef struct pixmark_found pixmark_found;

#define PIXMARK_XMP_LIMIT (8u << 20)
#define PIXMARK_XMP_FILE_LIMIT (16u << 20)

/* What one find may decompress in all: PIXMARK_INFLATE_BUDGET bytes of
 * output, from at most PIXMARK_INFLATE_STREAMS compressed streams, whatever
 * their kind and whether or not they turn out usable.  Past that, the
 * compressed data left in the file is passed over. */
#define PIXMARK_INFLATE_BUDGET (64u << 20)
#define PIXMARK_INFLATE_STREAMS 256u

/* A new context, looking for IIM and XMP; null when out of memory. */
PIXMARK_EXPORT pixmark_found *pixmark_found_new(void);
/* Frees a context and all it holds; null is allowed. */
PIXMARK_EXPORT void pixmark_found_free(pixmark_found *found);

/* What the following finds look for: PIXMARK_WANT_IIM (the IIM places, the
 * IIM block and the stored digest), PIXMARK_WANT_XMP, PIXMARK_WANT_EXIF (the
 * EXIF tags of pixmark_found_exif_tag()), any of them together; the default
 * is PIXMARK_WANT_IIM | PIXMARK_WANT_XMP.  Looking for less reads less: an
 * IIM-only find copies no XMP, and without PIXMARK_WANT_EXIF no EXIF value
 * is looked at.  Returns PIXMARK_BAD_ARGUMENT for no context or no known
 * bit. */
#define PIXMARK_WANT_IIM 1u
#define PIXMARK_WANT_XMP 2u
#define PIXMARK_WANT_EXIF 4u
PIXMARK_EXPORT int32_t pixmark_found_want(pixmark_found *found, unsigned what);

/* Finds the metadata of the file at `path`, opened and checked as by
 * pixmark_extract_file().  Returns PIXMARK_OK when the file was read,
 * whatever it held (a file of no known container reads as "other", with
 * nothing found); PIXMARK_CANNOT_OPEN or PIXMARK_READ_FAILED with the errno
 * in `*os_error` (if not null) when it could not be; PIXMARK_NO_MEMORY.
 * After a failure the context holds nothing. */
PIXMARK_EXPORT int32_t pixmark_find_file(pixmark_found *found, const char *path, int *os_error);
/* The same for the name `name` in the folder open as `dirfd`, `flags` as
 * for pixmark_extract_at(). */
PIXMARK_EXPORT int32_t pixmark_find_at(pixmark_found *found, int dirfd, const char *name, int flags,
                                       int *os_error);
/* The same for the regular file `name` in the folder open as `dirfd`
 * (`flags` as for pixmark_extract_at()) whose first `head_size` bytes the
 * caller has read already into `head`, and whose size was `file_size` when
 * they were read (a caller that reads many files at once reads their first
 * bytes together).  Those bytes stand for the file's first read; the file
 * is opened as pixmark_find_at() opens it only when its container needs
 * bytes beyond them.  Fewer than `file_size` bytes in `head` are fine: the
 * rest is read from the file.  For the fewest reads, `head_size` should be
 * at least pixmark_found_first_read() (or the whole file when shorter).
 * `file_size` may be PIXMARK_SIZE_UNKNOWN when the caller did not measure
 * the file (a read that filled `head` says only that the file is at least
 * that long): the size is then taken when the file is opened, which a JPEG
 * whose metadata lies within `head` never needs. */
#define PIXMARK_SIZE_UNKNOWN UINT64_MAX
PIXMARK_EXPORT int32_t pixmark_find_head(pixmark_found *found, const unsigned char *head,
                                         size_t head_size, uint64_t file_size, int dirfd,
                                         const char *name, int flags, int *os_error);
/* How many bytes the next file's first read takes (16 KiB to 64 KiB): what
 * the files found before needed, as a file of the same kind likely does. */
PIXMARK_EXPORT size_t pixmark_found_first_read(const pixmark_found *found);
/* The same for a file the caller has open; it stays open and unmoved. */
PIXMARK_EXPORT int32_t pixmark_find_fd(pixmark_found *found, int fd, int *os_error);
/* The same for a file held in memory. */
PIXMARK_EXPORT int32_t pixmark_find_memory(pixmark_found *found, const unsigned char *data,
                                           size_t size);

/* The container that the first bytes said: "jpeg", "tiff" (also DNG, NEF,
 * CR2 and other raw formats built on TIFF), "bigtiff", "jxr", "psd", "png",
 * "webp", "avif", "heif", "jxl", "jp2", "gif", "cr3" (Canon's ISO-based raw
 * format), "xmp" (a file that is an XMP packet: in UTF-8, UTF-16 or UTF-32,
 * after a byte order mark, white space and at most one XML declaration,
 * one of "<?xpacket", "<x:xmpmeta", "<x:xapmeta" or "<rdf:RDF", starting
 * within the first PIXMARK_XMP_FILE_LIMIT bytes), or "other".  Never null. */
PIXMARK_EXPORT const char *pixmark_found_container(const pixmark_found *found);

/* The bounds of the work for one file that the last find reached: past
 * them the rest of what they bound was passed over, and what was found
 * before stands.  0, or PIXMARK_LIMIT_* bits. */
#define PIXMARK_LIMIT_INFLATE 1u /* PIXMARK_INFLATE_BUDGET or _STREAMS */
#define PIXMARK_LIMIT_EXIF 2u    /* an EXIF value, block or directory cut (see below) */
PIXMARK_EXPORT unsigned pixmark_found_limits(const pixmark_found *found);

/* The accessors below return 1 and set `*data` and `*size` when the part
 * is there, else 0 with `*data` null and `*size` 0. */

/* The IIM at the container's standard place: JPEG APP13 (as
 * pixmark_extract_*() give it), IFD0 tag 33723 of TIFF, BigTIFF and JPEG XR
 * (byte-swapped words put right), the 0x0404 resources of a PSD, the
 * "Raw profile type iptc" text of a PNG, the IPTC uuid box of JPEG 2000.
 * Present when it has at least one byte. */
PIXMARK_EXPORT int pixmark_found_iim(const pixmark_found *found, const unsigned char **data,
                                     size_t *size);
/* The IIM found at other places, each named by its location, for example
 * "APP1-Exif/IFD0/33723" (IFD0 of the EXIF segment of a JPEG) or
 * "IFD0/34377/8BIM-0404" (the Photoshop resources of a TIFF), in the order
 * found.  Only places with at least one byte are counted. */
PIXMARK_EXPORT size_t pixmark_found_elsewhere_count(const pixmark_found *found);
PIXMARK_EXPORT int pixmark_found_elsewhere(const pixmark_found *found, size_t i,
                                           const char **location, const unsigned char **data,
                                           size_t *size);
/* The IIM block that a current IPTC digest is taken of: the data of the
 * first 8BIM 0x0404 resource (JPEG, PSD, PNG resource form; present even
 * when empty), the bytes of tag 33723 as stored (TIFF), the raw IIM
 * (a JPEG without 0x0404 resource, a PNG raw form), the IPTC box (JPEG 2000).
 * The file has IIM exactly when this is present. */
PIXMARK_EXPORT int pixmark_found_iim_block(const pixmark_found *found, const unsigned char **data,
                                           size_t *size);
/* The stored digest: the data of the last 8BIM 0x0425 resource of the
 * container's resource streams, of any length. */
PIXMARK_EXPORT int pixmark_found_stored_digest(const pixmark_found *found,
                                               const unsigned char **data, size_t *size);
/* The XMP packet at the container's standard place, its bytes as stored
 * (the caller finds its encoding and its end). */
PIXMARK_EXPORT int pixmark_found_xmp(const pixmark_found *found, const unsigned char **data,
                                     size_t *size);
/* The complete extended XMP sets of a JPEG, one per GUID, in the order of
 * each GUID's first chunk: chunks joined by their offsets, from 0 to exactly
 * the total length (a later chunk at the same offset replaces an earlier
 * one; a set with a gap, an overlap or a missing chunk is not handed out).
 * Which set belongs to the packet its xmpNote:HasExtendedXMP names is the
 * caller's to tell.  `*guid` gets the GUID's 32 characters, 0-terminated. */
PIXMARK_EXPORT size_t pixmark_found_extended_xmp_count(const pixmark_found *found);
PIXMARK_EXPORT int pixmark_found_extended_xmp(const pixmark_found *found, size_t i,
                                              const char **guid, const unsigned char **data,
                                              size_t *size);

/* The EXIF of a find with PIXMARK_WANT_EXIF: the first EXIF block the file
 * carries (JPEG: the first APP1 segment starting "Exif\0"; TIFF, BigTIFF,
 * JPEG XR and the raw formats built on TIFF: the file's own IFD0; PSD: the
 * first 8BIM resource 0x0422; PNG: the first eXIf chunk or "Raw profile
 * type exif" text; WebP: the EXIF chunk; HEIF and AVIF: the Exif item; JPEG
 * XL: the first Exif box, also Brotli-compressed; JPEG 2000: the uuid box
 * "JpgTiffExif->JP2"), and in it IFD0 and the Exif IFD that IFD0's tag
 * 34665 points to; no other IFD is followed.  A tag is handed out from the
 * first entry of its IFD that has it and whose value lies within the
 * block, when that entry's type is BYTE, ASCII or UNDEFINED: the value's
 * bytes as stored (count times the type's size, a trailing 0 included),
 * possibly none.
 *
 * Bounds: a value is cut at PIXMARK_EXIF_VALUE_LIMIT bytes; an EXIF block
 * that has to be held to be walked (PSD, PNG text, HEIF item, compressed
 * JPEG XL box) is cut at 1 MiB; an IFD is walked for at most 65536
 * entries.  Each sets PIXMARK_LIMIT_EXIF. */
#define PIXMARK_EXIF_VALUE_LIMIT 65536u

/* The tags handed out, and where they are read: IFD0 or the Exif IFD. */
#define PIXMARK_EXIF_IMAGE_DESCRIPTION 270u       /* IFD0 ImageDescription */
#define PIXMARK_EXIF_COPYRIGHT 33432u             /* IFD0 Copyright */
#define PIXMARK_EXIF_DATE_TIME_ORIGINAL 36867u    /* Exif IFD DateTimeOriginal */
#define PIXMARK_EXIF_OFFSET_TIME_ORIGINAL 36881u  /* Exif IFD OffsetTimeOriginal */
#define PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL 37521u /* Exif IFD SubSecTimeOriginal */
#define PIXMARK_EXIF_IMAGE_UNIQUE_ID 42016u       /* Exif IFD ImageUniqueID */

/* The value of the EXIF tag `tag`, one of the PIXMARK_EXIF_* tags above.
 * Returns 1 and sets `*data` and `*size` (which may be 0) when the file's
 * EXIF has it, else 0 with `*data` null and `*size` 0 (also for a tag not
 * handed out, and after a find without PIXMARK_WANT_EXIF). */
PIXMARK_EXPORT int pixmark_found_exif_tag(const pixmark_found *found, unsigned tag,
                                          const unsigned char **data, size_t *size);

/* --- The layout of a file, for writers ---------------------------------
 *
 * A writer that replaces some metadata of a file and keeps every other
 * byte asks here where the parts lie; it composes the new parts itself and
 * copies the rest. */

/* What a JPEG marker segment is. */
#define PIXMARK_SEGMENT_OTHER 0
#define PIXMARK_SEGMENT_APP0 1         /* APP0 (JFIF, JFXX) */
#define PIXMARK_SEGMENT_EXIF 2         /* the first APP1 starting with "Exif\0" */
#define PIXMARK_SEGMENT_XMP 3          /* the first APP1 holding an XMP packet */
#define PIXMARK_SEGMENT_XMP_EXTENDED 4 /* an APP1 holding a chunk of extended XMP */
#define PIXMARK_SEGMENT_PHOTOSHOP 5    /* APP13 "Photoshop 3.0\0" and resource blocks */
#define PIXMARK_SEGMENT_IIM_OTHER 6    /* APP13 with IIM in an older form */
#define PIXMARK_SEGMENT_MPF 7          /* APP2 "MPF\0": the multi-picture index */

typedef struct pixmark_segment {
  uint64_t offset; /* of the marker's FF byte */
  uint64_t size;   /* the marker, the length field and the payload */
  uint8_t marker;  /* the marker code: 0xE1 for APP1, ... */
  uint8_t kind;    /* PIXMARK_SEGMENT_* */
} pixmark_segment;

/* The marker segments of the JPEG in `data` (the file, or its first `size`
 * bytes) from SOI to the start of scan, in file order.  Bytes between two
 * segments (fill bytes, markers without a length) belong to none.  Stores
 * at most `capacity` segments in `segments` and their number in `*count`,
 * and in `*scan` the offset of the SOS marker's FF byte, where the image
 * data starts.  Returns PIXMARK_OK when the walk reached SOS;
 * PIXMARK_NOT_JPEG; PIXMARK_TRUNCATED when the data ended first (a longer
 * prefix of the file may do); PIXMARK_BAD_LAYOUT for an impossible length,
 * an EOI before any SOS, or more than `capacity` segments. */
PIXMARK_EXPORT int32_t pixmark_jpeg_layout(const unsigned char *data, size_t size,
                                           pixmark_segment *segments, size_t capacity,
                                           size_t *count, uint64_t *scan);

typedef struct pixmark_resource {
  uint64_t offset;    /* of the block's signature */
  uint64_t size;      /* the whole block, its pad bytes included */
  uint64_t data;      /* offset of the block's data */
  uint64_t data_size; /* as the block states it (without the pad byte) */
  uint16_t id;        /* 0x0404: IIM, 0x0425: IPTC digest, ... */
  char signature[4];  /* "8BIM", or another of Photoshop's signatures */
} pixmark_resource;

/* The Photoshop image resource blocks in `data`, in order.  The walk ends
 * at the end of the data or at the first signature that is none of
 * Photoshop's; `*end` gets where (bytes from there on are no block).
 * Stores at most `capacity` blocks, their number in `*count`.  Returns
 * PIXMARK_OK, or PIXMARK_BAD_LAYOUT when a block runs past the end of the
 * data or there are more than `capacity` blocks. */
PIXMARK_EXPORT int32_t pixmark_resource_layout(const unsigned char *data, size_t size,
                                               pixmark_resource *blocks, size_t capacity,
                                               size_t *count, size_t *end);

/* Photoshop image resources (`data`, a stream of resource blocks) with a
 * new IIM block and its digest: the first 8BIM 0x0404 block's data
 * replaced by `iim` (its name kept), later 0x0404 blocks dropped, every
 * 0x0425 block's data replaced by the 16 bytes of `digest` (one added
 * after the IIM when there is none), a 0x0404 block added at the end when
 * there is none; every other block, and any bytes after the last block,
 * byte for byte.  Writes at most `capacity` bytes to `out` and the length
 * of the whole result to `*length` (a capacity of size + iim_size + 64
 * always suffices).  Returns PIXMARK_OK, PIXMARK_BAD_LAYOUT when the
 * blocks cannot be taken apart or the result does not fit in `capacity`,
 * PIXMARK_BAD_ARGUMENT. */
PIXMARK_EXPORT int32_t pixmark_resources_with_iim(const unsigned char *data, size_t size,
                                                  const unsigned char *iim, size_t iim_size,
                                                  const unsigned char *digest, unsigned char *out,
                                                  size_t capacity, size_t *length);

/* Moves the images that the MPF index in `payload` (an APP2 segment's
 * payload, after its length field, starting "MPF\0") points to by `delta`
 * bytes: every MP entry's offset other than 0 (the first image's) gets
 * `delta` added, in the index's byte order.  Returns PIXMARK_OK (also for
 * an index without entries), or PIXMARK_BAD_LAYOUT when the index cannot be
 * read or an offset would leave 32 bits; `payload` is then unchanged. */
PIXMARK_EXPORT int32_t pixmark_mpf_shift(unsigned char *payload, size_t size, int64_t delta);

/* --- Rewriting a file's metadata -----------------------------------------
 * A plan for a new file that carries new metadata and keeps every other
 * byte of an old one: pieces, each either a stretch of the old file copied
 * as it is or new bytes that the plan holds, to be written one after the
 * other.  Nothing is written here; the caller writes the new file, checks
 * it and replaces the old one.  Nothing that the old file's structures
 * point to moves unless every pointer to it is updated; where that cannot
 * be done safely the plan is refused with a sentence saying why. */

typedef struct pixmark_plan pixmark_plan;

typedef struct pixmark_piece {
  uint64_t offset;           /* in the old file, for a copied piece; 0 otherwise */
  uint64_t size;             /* bytes of the piece */
  const unsigned char *data; /* the new bytes, or null for a piece copied from the old file */
} pixmark_piece;

typedef struct pixmark_new_metadata {
  /* The new XMP packet, UTF-8 with its xpacket wrapper: always written. */
  const unsigned char *xmp;
  size_t xmp_size;
  /* The new IIM block as the container stores it (a TIFF's padded to whole
   * LONGs), and the 16 bytes of its MD5 for the Photoshop IPTC digest
   * (resource 0x0425).  With `iim` null, the file's IIM, its Photoshop
   * resources and its digest stay as they are. */
  const unsigned char *iim;
  size_t iim_size;
  const unsigned char *digest;
} pixmark_new_metadata;

/* A new plan, or null when out of memory; pixmark_plan_free() frees it
 * (null is allowed). */
PIXMARK_EXPORT pixmark_plan *pixmark_plan_new(void);
PIXMARK_EXPORT void pixmark_plan_free(pixmark_plan *plan);

/* Plans the new file for the file open as `fd` (a regular file; it stays
 * open and unmoved) with the metadata `parts`.  Returns PIXMARK_OK;
 * PIXMARK_NOT_REWRITTEN for a container that is not rewritten here (JPEG,
 * whose segments pixmark_jpeg_layout() gives; raw formats; unknown ones);
 * PIXMARK_BAD_LAYOUT when the file cannot be rewritten safely
 * (pixmark_plan_reason() says why); PIXMARK_CANNOT_OPEN or
 * PIXMARK_READ_FAILED with the errno in `*os_error` (if not null);
 * PIXMARK_NO_MEMORY.  After a failure the plan has no pieces. */
PIXMARK_EXPORT int32_t pixmark_plan_rewrite(pixmark_plan *plan, int fd,
                                            const pixmark_new_metadata *parts, int *os_error);
/* The same plan for the TIFF structure of a JPEG's EXIF segment (`tiff`,
 * the segment's payload after "Exif\0\0"), held in memory: only its IIM
 * (IFD0 tag 33723, and the Photoshop resources of tag 34377 where it has
 * them) is rewritten, never XMP, and the pieces' offsets count from the
 * start of `tiff`.  `parts->iim` must be given; `parts->xmp` is ignored. */
PIXMARK_EXPORT int32_t pixmark_plan_rewrite_exif(pixmark_plan *plan, const unsigned char *tiff,
                                                 size_t size, const pixmark_new_metadata *parts);

/* The container of the last planned file, as pixmark_found_container()
 * names it. */
PIXMARK_EXPORT const char *pixmark_plan_container(const pixmark_plan *plan);
/* The pieces of the new file, in order, and their number; valid until the
 * next call on the plan. */
PIXMARK_EXPORT size_t pixmark_plan_count(const pixmark_plan *plan);
PIXMARK_EXPORT const pixmark_piece *pixmark_plan_pieces(const pixmark_plan *plan);
/* Why the last plan was refused, a sentence without a final full stop
 * ("a chunk runs past the end of the file"); empty after a success.
 * Never null. */
PIXMARK_EXPORT const char *pixmark_plan_reason(const pixmark_plan *plan);

#ifdef __cplusplus
}
#endif

#endif /* PIXMARK_PIXMARK_H */
