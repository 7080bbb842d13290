/* pixmark: finds the IPTC (IIM) bytes inside a JPEG file.
 *
 * The library walks the marker segments of a JPEG from SOI up to the start
 * of scan and collects the IPTC data that APP13 segments carry, either inside
 * Photoshop image resource blocks (id 0x0404) or as bare IIM records.  Nothing
 * past the SOS marker is ever examined.  A file is read in blocks: one read
 * of its first 64 KiB, and more only while segments go on past what was
 * read, so a 200 MB JPEG costs what a 50 KB one does.
 *
 * No function keeps state between calls, none reports through a global:
 * every call returns its status.  All functions are safe to call from
 * several threads at once on different buffers.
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
  PIXMARK_NUM_STATUS          /* number of codes above; not a result */
} pixmark_status;

/* The IPTC data that readers look at is at most this long; the sidecar file
 * written by extractmarks() holds at most this many bytes. */
#define PIXMARK_IPTC_LIMIT 65536u

/* A sentence for a status code, e.g. "not a JPEG file".  Never null. */
PIXMARK_EXPORT const char *pixmark_strerror(int32_t status);

/* The sidecar file's name for the image `name`: `name` up to its first '.'
 * (searched from the start, so a '.' in a folder name counts), followed by
 * ".tag"; a name without '.' gives ".tag".  Writes at most `capacity` bytes
 * to `out`, a terminating 0 included when capacity > 0, and returns the
 * length of the whole name without its terminating 0, as snprintf does. */
PIXMARK_EXPORT size_t pixmark_sidecar_name(const char *name, char *out, size_t capacity);

/* Extracts the IPTC data of the JPEG file `name` and writes it to the
 * sidecar file: `name` up to its first '.', followed by ".tag" (a name
 * without '.' gives ".tag" in the current directory).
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

#ifdef __cplusplus
}
#endif

#endif /* PIXMARK_PIXMARK_H */
