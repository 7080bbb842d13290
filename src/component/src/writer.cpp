// MetadataWriter: an edit applied to what a file holds now, composed
// (XMP, IIM, the IPTC digest), written beside the file, read back and
// checked, and renamed over it.
#include "picmeta/writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zlib.h>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "iim_scan.hpp"
#include "iim_write.hpp"
#include "iptc/edit.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/sidecars.hpp"
#include "picmeta/text.hpp"
#include "pixmark/pixmark.h"
#include "pixmark/pixmark.hpp"
#include "xmp.hpp"
#include "xmp_write.hpp"

namespace picmeta {
namespace {

using Bytes = std::vector<unsigned char>;
using detail::FieldSet;

constexpr std::string_view xmp_signature{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view extension_signature{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view photoshop_signature{"Photoshop 3.0\0", 14};
// A segment's payload: at most 65535 bytes with the two length bytes.
constexpr std::size_t max_payload = 65533;
constexpr std::size_t max_packet = max_payload - xmp_signature.size();
// Bytes of extended XMP in one segment, as Adobe's writers cut it.
constexpr std::size_t extended_chunk = 65400;
// White space left in a new packet for later edits in place.
constexpr std::size_t packet_padding = 2048;
// The most bytes read before a JPEG's image data.
constexpr std::size_t max_header = std::size_t{64} << 20;
// The largest sidecar read.
constexpr std::size_t max_sidecar = std::size_t{16} << 20;
// What marks a temporary file of this writer; with a lock held on it while
// it is written, so that a later run tells a dead run's file from a live one.
// A write in place makes its temporary file a journal (see JournalFooter)
// before it touches the file itself.
constexpr std::string_view temp_suffix = ".picmeta-tmp";

WriteError os_failure(std::string what, int error = errno) {
  return {error, what + ": " + std::generic_category().message(error)};
}

WriteError failure(std::string what) { return {0, std::move(what)}; }

std::string_view view(std::span<const unsigned char> b) {
  return {reinterpret_cast<const char *>(b.data()), b.size()};
}

bool same_field(const TPicMetaData &a, const TPicMetaData &b, Field f) {
  switch (field_info(f).kind) {
    case FieldKind::text: return a.text(f) == b.text(f);
    case FieldKind::list: return *a.list(f) == *b.list(f);
    case FieldKind::date:
      return a.Has(f) == b.Has(f) && (!a.Has(f) || a.DateCreated() == b.DateCreated());
    case FieldKind::number: return a.Priority() == b.Priority();
  }
  return false;
}

// Whether XML 1.0 can hold the text: no control characters but tab, line
// feed and carriage return, no U+FFFE or U+FFFF (the texts are UTF-8).
bool xml_can_hold(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') return false;
    if (ch == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
      return false;
  }
  return true;
}

bool xml_can_hold(const TPicMetaData &d, Field f) {
  switch (field_info(f).kind) {
    case FieldKind::text: return xml_can_hold(d.text(f));
    case FieldKind::list:
      return std::ranges::all_of(*d.list(f), [](const std::string &e) { return xml_can_hold(e); });
    case FieldKind::date:
    case FieldKind::number: break;
  }
  return true;
}

// A record's texts as characters: IIM texts are bytes in UTF-8 or
// Windows-1252, as read; XMP texts are UTF-8 already.
void as_utf8(const TPicMetaData &from, TPicMetaData &to) {
  to.Assign(from);
  // Only what is not UTF-8 already is converted (the copy holds the rest).
  const auto utf8 = [](const std::string &s) { return is_utf8(s); };
  for (const FieldInfo &f : field_table) {
    if (f.kind == FieldKind::text) {
      if (const std::string &t = from.text(f.field); !utf8(t)) to.setText(f.field, to_utf8(t));
    } else if (f.kind == FieldKind::list) {
      const TStringList &items = *from.list(f.field);
      if (std::all_of(items.begin(), items.end(), utf8)) continue;
      TStringList l;
      for (const std::string &e : items) l.Add(to_utf8(e));
      to.list(f.field)->Assign(l);
    }
  }
}

// The texts of `d` as IIM's reading gives them back: a carriage return that
// no line feed follows gets one (as the reading of every file does).
void as_iim_reads(TPicMetaData &d) {
  const auto read = [](const std::string &t) {
    return detail::record_text(reinterpret_cast<const unsigned char *>(t.data()), t.size(), -1);
  };
  const auto has_cr = [](const std::string &t) { return t.find('\r') != std::string::npos; };
  for (const FieldInfo &f : field_table) {
    if (f.kind == FieldKind::text) {
      if (const std::string &t = d.text(f.field); has_cr(t)) d.setText(f.field, read(t));
    } else if (f.kind == FieldKind::list) {
      const TStringList &items = *d.list(f.field);
      if (std::none_of(items.begin(), items.end(), has_cr)) continue;
      TStringList l;
      for (const std::string &e : items) l.Add(read(e));
      d.list(f.field)->Assign(l);
    }
  }
}

// Refuses values that reading would not take back: the texts and list
// entries of the XMP count against the bound of scan_list_limit (each its
// bytes and 32 for the item), and a record past it reads as an error.  The
// field that takes the most of it is named.
WriteError fits_reading(const TPicMetaData &d) {
  constexpr std::size_t item = 32;
  std::size_t total = 0, most = 0;
  const FieldInfo *largest = nullptr;
  for (const FieldInfo &f : field_table) {
    std::size_t bytes = 0;
    if (f.kind == FieldKind::text && d.Has(f.field)) {
      bytes = d.text(f.field).size() + item;
    } else if (f.kind == FieldKind::list) {
      for (const std::string &e : *d.list(f.field)) bytes += e.size() + item;
    }
    total += bytes;
    if (bytes > most) {
      most = bytes;
      largest = &f;
    }
  }
  if (total <= scan_list_limit || !largest) return {};
  return failure(std::string(largest->name) +
                 " is too long: the texts and list entries of the "
                 "fields would pass " +
                 std::to_string(scan_list_limit >> 20) +
                 " MiB, more than reading takes; the file is left as it is");
}

// The field of `d` whose values take the most bytes, with them: what a
// refusal for a bound names.
std::string largest_field(const TPicMetaData &d) {
  std::size_t most = 0;
  const FieldInfo *largest = nullptr;
  for (const FieldInfo &f : field_table) {
    std::size_t bytes = 0;
    if (f.kind == FieldKind::text && d.Has(f.field)) {
      bytes = d.text(f.field).size();
    } else if (f.kind == FieldKind::list) {
      for (const std::string &e : *d.list(f.field)) bytes += e.size();
    }
    if (bytes > most) {
      most = bytes;
      largest = &f;
    }
  }
  if (!largest) return {};
  return " (" + std::string(largest->name) + ": " + std::to_string(most) + " bytes)";
}

// The first field where two records differ, or null.
const FieldInfo *first_difference(const TPicMetaData &a, const TPicMetaData &b) {
  for (const FieldInfo &f : field_table)
    if (!same_field(a, b, f.field)) return &f;
  return nullptr;
}

std::string md5_hex(std::string_view data) {
  return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                  QCryptographicHash::Md5)
      .toHex()
      .toUpper()
      .toStdString();
}

Bytes md5(std::string_view data) {
  const QByteArray d = QCryptographicHash::hash(
      QByteArrayView(data.data(), static_cast<qsizetype>(data.size())), QCryptographicHash::Md5);
  return Bytes(d.begin(), d.end());
}

void put16(std::string &out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string &out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string segment(unsigned char marker, std::string_view payload) {
  std::string s;
  s += '\xFF';
  s += static_cast<char>(marker);
  put16(s, payload.size() + 2);
  s += payload;
  return s;
}

bool read_all(int fd, std::uint64_t offset, unsigned char *out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      errno = EIO;  // the file became shorter
      return false;
    }
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Copies [offset, offset + n) of `from` to the end of `to`: by reference
// where the file system can (copy_file_range), else through a buffer.
bool copy_range(int from, std::uint64_t offset, std::uint64_t n, int to) {
  auto in = static_cast<off_t>(offset);
  while (n > 0) {
    const ssize_t done = ::copy_file_range(from, &in, to, nullptr, n, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    n -= static_cast<std::uint64_t>(done);
  }
  std::vector<char> buffer(std::min<std::uint64_t>(n, std::uint64_t{1} << 20));
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    if (!read_all(from, static_cast<std::uint64_t>(in),
                  reinterpret_cast<unsigned char *>(buffer.data()), step) ||
        !write_all(to, buffer.data(), step))
      return false;
    in += static_cast<off_t>(step);
    n -= step;
  }
  return true;
}

// Whether [a_at, a_at + n) of `a` and [b_at, ...) of `b` hold the same bytes.
bool same_bytes(int a, std::uint64_t a_at, int b, std::uint64_t b_at, std::uint64_t n) {
  constexpr std::size_t step = std::size_t{256} << 10;
  // Kept per thread and never zero-filled: what is compared is read first.
  thread_local std::unique_ptr<unsigned char[]> room;
  if (!room) room.reset(new unsigned char[2 * step]);
  unsigned char *x = room.get(), *y = x + step;
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, step));
    if (!read_all(a, a_at, x, k) || !read_all(b, b_at, y, k)) return false;
    if (std::memcmp(x, y, k) != 0) return false;
    a_at += k;
    b_at += k;
    n -= k;
  }
  return true;
}

// Copies the extended attributes of `from` to `to`; those the file system
// or the user's rights refuse are left out.
void copy_xattrs(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(from, names.data(), names.size());
  if (got <= 0) return;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    const char *name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
    if (n < 0) continue;
    value.resize(static_cast<std::size_t>(n));
    const ssize_t v = ::fgetxattr(from, name, value.data(), value.size());
    if (v < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(v), 0);
  }
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

bool is_dng_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".dng";
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string hidden_name(const std::string &name, std::string_view suffix) {
  const std::string stem = name.size() + 1 + suffix.size() > NAME_MAX ? md5_hex(name) : name;
  std::string t;
  t.reserve(stem.size() + 1 + suffix.size());
  t += '.';
  t += stem;
  t += suffix;
  return t;
}

std::string temp_name(const std::string &name) { return hidden_name(name, temp_suffix); }

// Copies [0, n) of `from` over the start of `to` (by reference where the
// file system can).
bool copy_over(int from, int to, std::uint64_t n) {
  loff_t in = 0, out = 0;
  while (n > 0) {
    const ssize_t done = ::copy_file_range(from, &in, to, &out, n, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    n -= static_cast<std::uint64_t>(done);
  }
  std::vector<char> buffer(std::min<std::uint64_t>(n, std::uint64_t{1} << 20));
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    if (!read_all(from, static_cast<std::uint64_t>(in),
                  reinterpret_cast<unsigned char *>(buffer.data()), step))
      return false;
    for (std::size_t k = 0; k < step;) {
      const ssize_t put = ::pwrite(to, buffer.data() + k, step - k, out);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      k += static_cast<std::size_t>(put);
      out += put;
    }
    in += static_cast<off_t>(step);
    n -= step;
  }
  return true;
}

// The CRC-32 of [0, n) of `fd`.
bool crc_of(int fd, std::uint64_t n, std::uint32_t &crc) {
  constexpr std::size_t step = std::size_t{256} << 10;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(n, step)));
  uLong c = ::crc32_z(0, nullptr, 0);
  for (std::uint64_t at = 0; at < n;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, step));
    if (!read_all(fd, at, buffer.data(), k)) return false;
    c = ::crc32_z(c, buffer.data(), k);
    at += k;
  }
  crc = static_cast<std::uint32_t>(c);
  return true;
}

// The end of a journal: a temporary file of a write in place whose new
// content is complete and flushed.  The new content is its first `size`
// bytes, the file's name follows, then this.  Written in the machine's byte
// order: a journal is read back on the machine that wrote it.
struct JournalFooter {
  char magic[8];
  std::uint64_t size;        // bytes of new content
  std::uint64_t dev, ino;    // the file being rewritten
  std::uint32_t crc;         // CRC-32 of the new content
  std::uint32_t name_size;   // bytes of the file's name
  std::int64_t times[4];     // atime, mtime (seconds, nanoseconds) to set, or -1
  std::int64_t birth[2];     // the file's birth time, or -1 where unknown
  std::uint32_t footer_crc;  // CRC-32 of the name and the fields above
  std::uint32_t unused;
};
constexpr char journal_magic[8] = {'p', 'i', 'c', 'm', 'j', 'n', 'l', '1'};

// A file's birth time (seconds, nanoseconds), or -1 where the file system
// does not keep one: with the inode number it tells a file from a later one
// that got the same number.
void birth_of(int fd, std::int64_t (&birth)[2]) {
  struct statx sx {};
  birth[0] = birth[1] = -1;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0) {
    birth[0] = sx.stx_btime.tv_sec;
    birth[1] = sx.stx_btime.tv_nsec;
  }
}

std::uint32_t footer_crc(const JournalFooter &f, std::string_view name) {
  uLong c = ::crc32_z(0, reinterpret_cast<const Bytef *>(name.data()), name.size());
  c = ::crc32_z(c, reinterpret_cast<const Bytef *>(&f), offsetof(JournalFooter, footer_crc));
  return static_cast<std::uint32_t>(c);
}

// Whether the open temporary file `fd` (of `st`) is a whole journal: its
// footer, name and content as written.
bool read_journal(int fd, const struct stat &st, JournalFooter &f, std::string &name) {
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (total < sizeof f ||
      !read_all(fd, total - sizeof f, reinterpret_cast<unsigned char *>(&f), sizeof f) ||
      std::memcmp(f.magic, journal_magic, sizeof f.magic) != 0 || f.name_size == 0 ||
      f.name_size > NAME_MAX || f.size != total - sizeof f - f.name_size)
    return false;
  name.resize(f.name_size);
  std::uint32_t crc = 0;
  return read_all(fd, f.size, reinterpret_cast<unsigned char *>(name.data()), f.name_size) &&
         footer_crc(f, name) == f.footer_crc && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != "." && name != ".." &&
         crc_of(fd, f.size, crc) && crc == f.crc;
}

// What a temporary file left in a folder came to.
enum class Leftover {
  none,      // nothing there (or removed): the name is free
  finished,  // a journal, finished: its file holds the new content now
  kept,      // a journal that could not be finished (`note` says why)
  live,      // a live writer's, or too fresh to tell
};

// Deals with the temporary file `temp` of `dirfd` that no writer holds (a
// run that was killed left it).  A journal's write in place is finished
// (its new content copied over the file, where that is still the file it
// was written for, flushed, and only then the journal removed); any other
// temporary file is removed: the file it was made for is whole.  With
// `settled`, only one unchanged for a minute is removed: a writer creates
// its temporary file and locks it a moment later, and one that another
// thread or program is about to lock must not go from under it.  `name`
// gets the name of a journal's file, `note` a sentence on what was done.
//
// A journal kept in the user's state folder (for a file whose folder the
// user may not write) lies in `dirfd`; its file is `*file` in `file_dir`.
Leftover settle_temp(int dirfd, const std::string &temp, bool settled, std::string &name,
                     std::string &note, int file_dir = -1, const std::string *file_name = nullptr) {
  Fd j(::openat(dirfd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!j) return errno == ENOENT ? Leftover::none : Leftover::live;
  struct stat js {};
  if (::fstat(j.fd, &js) != 0 || !S_ISREG(js.st_mode)) return Leftover::live;
  if (::flock(j.fd, LOCK_EX | LOCK_NB) != 0) return Leftover::live;
  // Still the same file at the name: removed.
  const auto remove = [&] {
    struct stat now {};
    if (::fstatat(dirfd, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (now.st_ino != js.st_ino || now.st_dev != js.st_dev) return false;
    return ::unlinkat(dirfd, temp.c_str(), 0) == 0;
  };
  JournalFooter f{};
  if (!read_journal(j.fd, js, f, name)) {
    if (settled) {
      timespec now{};
      if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || js.st_mtim.tv_sec > now.tv_sec - 60)
        return Leftover::live;
    }
    return remove() ? Leftover::none : Leftover::live;
  }
  if (file_name) name = *file_name;
  const std::string keep = "; its new content is kept in " + temp;
  Fd file(::openat(file_name ? file_dir : dirfd, name.c_str(),
                   O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.fd, &st) != 0) {
    note = "an interrupted write in place could not be finished (" +
           std::generic_category().message(errno) + ")" + keep;
    return Leftover::kept;
  }
  std::int64_t birth[2];
  birth_of(file.fd, birth);
  if (!S_ISREG(st.st_mode) || st.st_ino != f.ino || st.st_dev != f.dev ||
      (f.birth[0] >= 0 && birth[0] >= 0 && (f.birth[0] != birth[0] || f.birth[1] != birth[1]))) {
    note =
        "an interrupted write in place could not be finished: the file is no longer the one "
        "that was being written" +
        keep + " (remove it if it is not needed)";
    return Leftover::kept;
  }
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return Leftover::live;
  if (!(static_cast<std::uint64_t>(st.st_size) == f.size &&
        same_bytes(j.fd, 0, file.fd, 0, f.size))) {
    if (!copy_over(j.fd, file.fd, f.size) ||
        ::ftruncate(file.fd, static_cast<off_t>(f.size)) != 0 || ::fsync(file.fd) != 0) {
      note = "an interrupted write in place could not be finished (" +
             std::generic_category().message(errno) + ")" + keep;
      return Leftover::kept;
    }
  }
  if (f.times[0] >= 0) {
    const timespec times[2] = {{f.times[0], f.times[1]}, {f.times[2], f.times[3]}};
    (void)::futimens(file.fd, times);
  }
  remove();
  note = "an interrupted write in place was finished from the copy it kept (" + temp +
         "): the file holds the new content";
  return Leftover::finished;
}

// Removes the temporary files that killed runs left in the folder, and
// finishes the writes in place that they left.  Each one finished (or that
// could not be) is reported through `report(name, sentence)`.
void clean_folder(int dirfd,
                  const std::function<void(const std::string &, const std::string &)> &report) {
  const int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  DIR *dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent *e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n.size() > temp_suffix.size() + 1 && n[0] == '.' && n.ends_with(temp_suffix))
      stale.emplace_back(n);
  }
  ::closedir(dir);
  for (const std::string &n : stale) {
    std::string name, note;
    const Leftover left = settle_temp(dirfd, n, true, name, note);
    if (left == Leftover::finished || left == Leftover::kept) report(name, note);
  }
}

// The user and group of a file, by name where they have one.
std::string owner_of(const struct stat &st) {
  std::string user = std::to_string(st.st_uid), group = std::to_string(st.st_gid);
  std::vector<char> room(16384);
  passwd pw{};
  passwd *p = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, room.data(), room.size(), &p) == 0 && p) user = p->pw_name;
  struct group g {};
  struct group *q = nullptr;
  if (::getgrgid_r(st.st_gid, &g, room.data(), room.size(), &q) == 0 && q) group = q->gr_name;
  return "user " + user + " and group " + group;
}

// A reading's properties of the standard as a JSON object.
QJsonObject iptc_json(const IptcValues &values) {
  const std::string text = to_json(values);
  return QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())))
      .object();
}

QString id_of(const iptc::Property &p) {
  return QString::fromUtf8(p.id.data(), static_cast<qsizetype>(p.id.size()));
}

std::string json_of(const QJsonValue &v) {
  if (v.isUndefined()) return "null";
  const QByteArray b = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return std::string(b.constData() + 1, static_cast<std::size_t>(b.size() - 2));
}

// A field's value as JSON (null where the record lacks it).
std::string field_json(const TPicMetaData &d, const FieldInfo &f) {
  if (!d.Has(f.field)) return "null";
  QJsonValue v;
  switch (f.kind) {
    case FieldKind::text: v = QString::fromStdString(d.text(f.field)); break;
    case FieldKind::date: v = QString::fromStdString(iso_date(d.DateCreated())); break;
    case FieldKind::number: v = d.Priority(); break;
    case FieldKind::list: {
      QJsonArray a;
      for (const std::string &e : *d.list(f.field)) a.append(QString::fromStdString(e));
      v = a;
      break;
    }
  }
  return json_of(v);
}

// The field that a property of the standard is, or null.
const FieldInfo *field_of_property(const iptc::Property &p) {
  for (const FieldInfo &f : field_table)
    if (!f.standard_id.empty() && f.standard_id == p.id) return &f;
  return nullptr;
}

// The field's value that a property's value gives, as the fields' reading
// of XMP takes it: a text in languages by its x-default, a list of names
// joined, a date by its day.
void field_from_property(const FieldInfo &f, const QJsonValue &v, TPicMetaData &record) {
  // Set as read, unchecked: a value of the file's reading may hold what an
  // edit may not (a control character from IIM); where XML cannot hold it,
  // it stays out of the XMP as any such field does.
  if (f.kind == FieldKind::list) {
    TStringList *list = record.list(f.field);
    list->Clear();
    for (const QJsonValue &item : v.toArray()) list->Add(item.toString().toStdString());
  } else if (f.kind == FieldKind::date) {
    const std::string d = v.toString().toStdString();
    std::optional<TDate> day;
    if (d.size() >= 10) day = detail::iim_date(d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2));
    record.setDateCreated(day.value_or(0));
  } else if (f.kind == FieldKind::number) {
    record.setPriority(v.isDouble() ? v.toInt() : 0);
  } else if (v.isObject()) {
    const QJsonObject o = v.toObject();
    const QJsonValue x = o.contains(QStringLiteral("x-default"))
                             ? o.value(QStringLiteral("x-default"))
                             : o.begin().value();
    record.setText(f.field, x.toString().toStdString());
  } else if (v.isArray()) {
    std::string joined;
    for (const QJsonValue &item : v.toArray()) {
      if (!joined.empty()) joined += "; ";
      joined += item.toString().toStdString();
    }
    record.setText(f.field, joined);
  } else {
    record.setText(f.field, v.toString().toStdString());
  }
}

// The XMP packet of a JPEG, standard and extended, ready to be written.
struct XmpSegments {
  std::string main;                   // the APP1 payload
  std::vector<std::string> extended;  // APP1 payloads, empty when kept
  bool rewrite_extended = false;      // the old extended segments of `old_guid` go
  std::string old_guid;
};

}  // namespace

struct MetadataWriter::Impl {
  MetadataReader reader{ReadMode::merged};
  MetadataReader check{ReadMode::merged};
  // The XMP's own reading, for an edit that brings the forms in line.
  MetadataReader xmp_only{ReadMode::xmp};
  MetadataReader iim_only{ReadMode::iim};
  QJsonObject xmp_side;
  bool synced = false;
  // Where the file's IIM and its digest disagree, the reading takes IIM's
  // values; a write makes the digest current, after which XMP's would be
  // read.  The IIM-mapped properties whose XMP says otherwise are then
  // written to XMP as the reading says, when the file is written at all.
  std::vector<const iptc::Property *> iptc_align;
  bool stale_iim() const {
    return reader.sources().iim && reader.sources().digest == DigestState::mismatch;
  }
  // What the read of the file found: what is rewritten.
  const pixmark::Finder &finder = detail::finder_of(reader);
  std::unique_ptr<pixmark_plan, decltype(&pixmark_plan_free)> plan{pixmark_plan_new(),
                                                                   pixmark_plan_free};
  TPicMetaData target, before_iim, before_xmp, iim_expected, xmp_target, scratch;
  TPicMetaData got_merged, got_xmp, got_iim, merged_before;
  XmpReader side_reader;

  // Reads a sidecar's bytes: the whole file is the packet.
  bool read_sidecar(std::span<const unsigned char> bytes, TPicMetaData &out) {
    if (!side_reader.read_main(bytes)) return false;
    side_reader.fields(out);
    return true;
  }
  detail::XmpDocument main_doc, extended_doc;
  // The standard's properties before and after the edit (the reading's
  // JSON form), and those that change.
  QJsonObject iptc_before, iptc_after;
  std::vector<const iptc::Property *> iptc_touch;
  // From the reading of the file (`current`, and a sidecar's own
  // properties over it): the properties after the edit, and which change.
  WriteError prepare_iptc(const Edit &edit, QJsonObject current);
  // The fields of the touched properties set in `record` as they will read.
  void fields_from_iptc(TPicMetaData &record) const;
  // Whether the reading of the new file (`got`) has the touched properties
  // as the edit gives them and every other one as it was.
  // `cut`: the reading reached one of its bounds.
  WriteError check_iptc(const IptcValues &got, bool cut) const;
  // What would change, for --dry-run: "property: old -> new".
  std::vector<std::string> changes;
  void list_changes(const TPicMetaData &xmp_before, const TPicMetaData &xmp_after);
  bool field_property_touched(const FieldInfo &f) const;
  // The IIM datasets of the touched properties that are not written as
  // fields (or not as fields alone): one dataset per item.
  std::vector<detail::IimDatasets> iim_extra;
  // A digest that does not match, to be made current (an edit that brings
  // the forms in line).
  bool sync_digest = false;
  void iim_of_iptc();
  bool iim_written() const {
    return has_iim && (std::ranges::any_of(iim_touch, [](bool b) { return b; }) ||
                       !iim_extra.empty() || sync_digest);
  }
  // The fields that the edit changes (beside the standard's properties).
  FieldSet field_edited{};
  bool changed = false;
  bool sidecar = false;
  std::string path;
  std::set<std::pair<dev_t, ino_t>> cleaned;

  WriteError write(const std::string &path, const Edit &edit, const WriteOptions &options);
  WriteError write_jpeg(int dirfd, const std::string &name, int fd, const struct stat &st,
                        const Edit &edit, const WriteOptions &options);
  WriteError write_sidecar(int dirfd, const std::string &name, const Edit &edit,
                           const WriteOptions &options);
  WriteError write_container(int dirfd, const std::string &name, int fd, const struct stat &st,
                             const Edit &edit, const WriteOptions &options);
  WriteError compose_xmp(const FieldSet &touch, XmpSegments &out);
  // The file's XMP packet (or a new one) in main_doc, with the fields of
  // `touch` set to the edit's values.
  WriteError load_packet(const FieldSet &touch);
  // Sets the fields of `touch` in `doc` to `target`'s values, then the
  // standard's properties of the edit.  The field Date Created holds only
  // a day: where the reading's date created is that day with a time (IIM's
  // 2:60 beside 2:55), the XMP gets the date with its time, so that the
  // time is not lost from the reading.
  void set_xmp(detail::XmpDocument &doc, const FieldSet &touch, const TPicMetaData &values) const;
  // Whether this writer may replace the file `name` open as `fd`: locked
  // against other writers, writable by the user, not one of several hard
  // links (unless written in place).
  WriteError may_write(int dirfd, const std::string &name, int fd, const struct stat &st,
                       const WriteOptions &options);
  // From what `reader` read of the file: the fields before and after the
  // edit, and which of them the XMP and the IIM must change.  False when
  // nothing changes.
  bool prepare(const Edit &edit);
  // Whether what `check` read of the new file is the edit.
  WriteError check_back();
  // A JPEG's IIM in IFD0 of its EXIF segment, where it has one: the
  // fields of the edit set there as in the standard IIM (the EXIF
  // segment's replacement in `out`).
  WriteError update_exif_iim(std::span<const unsigned char> head,
                             const std::vector<pixmark_segment> &segments, const Edit &edit,
                             std::vector<std::string> &out, std::vector<bool> &replaced);
  bool exif_iim = false;
  FieldSet exif_touch{};
  bool has_iim = false;
  FieldSet xmp_touch{}, iim_touch{};
  // Writes a new file for `name` in `dirfd` (the original open as
  // `orig`, with `st`; -1 for a file that does not exist yet): `fill`
  // writes the content to the temporary file, `verify` checks it there.
  WriteError replace(int dirfd, const std::string &name, int orig, const struct stat *st,
                     const WriteOptions &options, const std::function<WriteError(int)> &fill,
                     const std::function<WriteError(int)> &verify);
  // The same written into the file itself, through a journal beside it.
  WriteError write_in_place(int dirfd, const std::string &name, int orig, const struct stat &st,
                            const WriteOptions &options, const std::function<WriteError(int)> &fill,
                            const std::function<WriteError(int)> &verify);
  // Whether the file `name` open as `orig` is still as `st` found it, and
  // at its name.
  static bool unchanged(int dirfd, const std::string &name, int orig, const struct stat &st);
  // On the first write in a folder: what killed runs left there removed or
  // finished (see clean_folder).
  void clean_once(int dirfd);
  // Creates the temporary file `temp` in `dirfd`, exclusively and locked;
  // one that a killed run left there is finished or removed first.
  // Returns -1 with `error` set where it cannot.
  // A journal in the state folder is for the file `*file_name` of `file_dir`.
  int create_temp(int dirfd, const std::string &temp, WriteError &error, int file_dir = -1,
                  const std::string *file_name = nullptr);
  // The user's state folder (where a write in place keeps its journal when
  // the file's folder may not be written), made with `make`; -1 when there
  // is none.
  int state_folder(bool make);
  int state_fd = -2;  // not looked for yet
  ~Impl() {
    if (state_fd >= 0) ::close(state_fd);
  }
  // What was done besides the write, one sentence each with its path.
  std::vector<std::string> notes;
  // The folder of the path being written, as given (empty, or ending in '/').
  std::string shown_folder;
};

void MetadataWriter::Impl::clean_once(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return;
  if (cleaned.insert({st.st_dev, st.st_ino}).second)
    clean_folder(dirfd, [&](const std::string &name, const std::string &note) {
      notes.push_back(shown_folder + name + ": " + note);
    });
}

int MetadataWriter::Impl::create_temp(int dirfd, const std::string &temp, WriteError &error,
                                      int file_dir, const std::string *file_name) {
  const auto create = [&] {
    return ::openat(dirfd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  };
  int fd = create();
  if (fd < 0 && errno == EEXIST) {
    std::string name, note;
    const Leftover left = settle_temp(dirfd, temp, false, name, note, file_dir, file_name);
    if (left == Leftover::kept) {
      error = failure(note);
      return -1;
    }
    if (left == Leftover::finished) notes.push_back(shown_folder + name + ": " + note);
    if (left != Leftover::live) fd = create();
    if (fd < 0 && (left == Leftover::live || errno == EEXIST)) {
      error = failure("the file is being written by another program");
      return -1;
    }
  }
  if (fd < 0) {
    error = os_failure("cannot create a new file beside it");
    return -1;
  }
  // Waited for: another run's cleaning may hold the lock of a file it has
  // just opened, for as long as it takes to see that it is a live one.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

int MetadataWriter::Impl::state_folder(bool make) {
  if (state_fd >= 0 || (state_fd == -1 && !make)) return state_fd;
  std::string base;
  if (const char *x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char *h = std::getenv("HOME"); h && h[0] == '/') {
    base = std::string(h) + "/.local/state";
  } else {
    return state_fd = -1;
  }
  const std::string folder = base + "/picmeta";
  state_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_fd < 0 && make) {
    // Each missing folder above it made, for this user only.
    for (std::size_t at = 1; at != std::string::npos;) {
      at = folder.find('/', at + 1);
      (void)::mkdir(folder.substr(0, at).c_str(), 0700);
    }
    state_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (state_fd < 0) state_fd = -1;
  return state_fd;
}

// The name of the journal kept in the state folder for the file of `st`.
static std::string state_journal_name(const struct stat &st) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx%s", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), temp_suffix.data());
  return name;
}

WriteError MetadataWriter::Impl::write(const std::string &given, const Edit &edit,
                                       const WriteOptions &options) {
  changed = false;
  sidecar = false;
  changes.clear();
  iptc_touch.clear();
  path.clear();
  notes.clear();
  // A symbolic link is written through: its target is the file.
  char *resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) return os_failure("cannot open file");
  const std::string real = resolved;
  std::free(resolved);
  const std::size_t slash = real.rfind('/');
  const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
  const std::string name = real.substr(slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_failure("cannot open folder");
  path = given;
  const std::size_t given_slash = given.rfind('/');
  shown_folder =
      given_slash == std::string::npos ? std::string() : given.substr(0, given_slash + 1);
  // What an interrupted run left in the folder (a write in place of this
  // very file, say) is dealt with before the file is read.
  clean_once(dir.fd);
  // A raw file's edit goes to its sidecar.  A DNG is written in place,
  // unless it has a sidecar already: reading takes the sidecar's fields
  // first, so that is where an edit must go to be read.
  if (is_raw_name(name) && (!is_dng_name(name) || !find_sidecar_at(dir.fd, name).empty()))
    return write_sidecar(dir.fd, name, edit, options);

  // A write in place of this file, interrupted, whose journal is in the
  // state folder: finished first.
  if (const int state = state_folder(false); state >= 0) {
    struct stat at {};
    if (::fstatat(dir.fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(at.st_mode)) {
      const std::string journal = state_journal_name(at);
      std::string shown, note;
      const Leftover left = settle_temp(state, journal, false, shown, note, dir.fd, &name);
      if (left == Leftover::finished || left == Leftover::kept)
        notes.push_back(given + ": " + note);
    }
  }

  Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return os_failure("cannot open file");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return os_failure("cannot open file");
  if (!S_ISREG(st.st_mode)) return failure("cannot write: not a regular file");
  unsigned char soi[2] = {};
  if (::pread(file.fd, soi, 2, 0) < 0) return os_failure("cannot read the file");
  if (soi[0] == 0xFF && soi[1] == 0xD8) return write_jpeg(dir.fd, name, file.fd, st, edit, options);
  return write_container(dir.fd, name, file.fd, st, edit, options);
}

WriteError MetadataWriter::Impl::prepare_iptc(const Edit &edit, QJsonObject current) {
  iptc_touch.clear();
  iptc_before = current;
  iptc_after = std::move(current);
  xmp_side = QJsonObject();
  iptc_align.clear();
  synced = edit.syncs();
  if (!synced && stale_iim()) {
    xmp_side = iptc_json(xmp_only.iptc());
    for (const iptc::Property &p : iptc::properties)
      if (p.iim_record == 2 && xmp_side.value(id_of(p)) != iptc_before.value(id_of(p)))
        iptc_align.push_back(&p);
  }
  if (synced) {
    // The properties that IIM maps, where the XMP says other than the
    // reading: written again as the reading says.
    xmp_side = iptc_json(xmp_only.iptc());
    for (const iptc::Property &p : iptc::properties)
      if (p.iim_record == 2 && xmp_side.value(id_of(p)) != iptc_before.value(id_of(p)))
        iptc_touch.push_back(&p);
    // And those that the reading has and the file's IIM lacks (the fields
    // are brought in line as fields; of them the date, for its time).
    if (reader.sources().iim) {
      const QJsonObject iim_side = iptc_json(iim_only.iptc());
      for (const iptc::Property &p : iptc::properties) {
        const FieldInfo *f = field_of_property(p);
        if (p.iim_record != 2 || (f && f->kind != FieldKind::date) ||
            iptc_before.value(id_of(p)).isUndefined() || !iim_side.value(id_of(p)).isUndefined() ||
            std::ranges::find(iptc_touch, &p) != iptc_touch.end())
          continue;
        iptc_touch.push_back(&p);
      }
    }
    if (edit.iptc_changes().empty()) return {};
    iptc_touch.clear();
  }
  if (edit.iptc_changes().empty()) return {};
  try {
    for (const Edit::IptcChange &c : edit.iptc_changes()) {
      const detail::IptcPath where = detail::parse_iptc_path(c.path);
      QJsonValue value(QJsonValue::Undefined);
      if (!c.value.empty()) {
        const QByteArray wrapped =
            "[" + QByteArray(c.value.data(), static_cast<qsizetype>(c.value.size())) + "]";
        value = QJsonDocument::fromJson(wrapped).array().at(0);
      }
      detail::apply_change(iptc_after, static_cast<detail::IptcOp>(c.op), where, value);
    }
  } catch (const std::invalid_argument &e) {
    return failure(std::string(e.what()) + "; the file is left as it is");
  }
  for (const iptc::Property &p : iptc::properties)
    if (iptc_before.value(id_of(p)) != iptc_after.value(id_of(p)) ||
        (edit.syncs() && p.iim_record == 2 &&
         xmp_side.value(id_of(p)) != iptc_after.value(id_of(p))))
      iptc_touch.push_back(&p);
  return {};
}

void MetadataWriter::Impl::fields_from_iptc(TPicMetaData &record) const {
  for (const iptc::Property *p : iptc_touch)
    if (const FieldInfo *f = field_of_property(*p))
      field_from_property(*f, iptc_after.value(id_of(*p)), record);
}

WriteError MetadataWriter::Impl::check_iptc(const IptcValues &got, bool cut) const {
  if (iptc_touch.empty()) return {};
  const QJsonObject now = iptc_json(got);
  for (const iptc::Property &p : iptc::properties) {
    const bool touched = std::ranges::find(iptc_touch, &p) != iptc_touch.end();
    // A field edited as a field is checked as one.
    const FieldInfo *f = field_of_property(p);
    if (!touched && f && field_edited[static_cast<std::size_t>(f->field)]) continue;
    const QJsonValue want = (touched ? iptc_after : iptc_before).value(id_of(p));
    if (now.value(id_of(p)) != want && cut)
      return failure("the new file would be read only in part (" + std::string(p.id) +
                     " exceeds what a read takes); the file is left as it is");
    if (now.value(id_of(p)) != want)
      return failure("the new file does not read back as the edit (" + std::string(p.id) +
                     (touched ? "" : ", which was not edited") +
                     (touched && p.exif_tag != 0 && !now.value(id_of(p)).isUndefined()
                          ? ": the file's EXIF holds it, and EXIF is not rewritten"
                          : "") +
                     "); the file is left as it was");
  }
  return {};
}

void MetadataWriter::Impl::list_changes(const TPicMetaData &xmp_before,
                                        const TPicMetaData &xmp_after) {
  changes.clear();
  for (const FieldInfo &f : field_table) {
    const auto i = static_cast<std::size_t>(f.field);
    if (iim_touch[i])
      changes.push_back("IIM " + std::string(f.name) + ": " + field_json(before_iim, f) + " -> " +
                        field_json(iim_expected, f));
    if (xmp_touch[i] && !field_property_touched(f))
      changes.push_back("XMP " + std::string(f.name) + ": " + field_json(xmp_before, f) + " -> " +
                        field_json(xmp_after, f));
  }
  for (const detail::IimDatasets &d : iim_extra) {
    QJsonArray values;
    for (const std::string &v : d.values) values.append(QString::fromStdString(v));
    changes.push_back("IIM 2:" + std::to_string(d.dataset) + ": -> " + json_of(values));
  }
  for (const iptc::Property *p : iptc_touch)
    changes.push_back(
        "XMP " + std::string(p->id) + ": " +
        json_of((synced || std::ranges::find(iptc_align, p) != iptc_align.end() ? xmp_side
                                                                                : iptc_before)
                    .value(id_of(*p))) +
        " -> " + json_of(iptc_after.value(id_of(*p))));
}

void MetadataWriter::Impl::iim_of_iptc() {
  iim_extra.clear();
  for (const iptc::Property *p : iptc_touch) {
    if (p->iim_record != 2) continue;
    const QJsonValue v = iptc_after.value(id_of(*p));
    const auto cut = [](const QJsonValue &text, std::size_t max) {
      const QByteArray b = text.toString().toUtf8();
      return std::string(detail::cut_utf8(
          std::string_view(b.constData(), static_cast<std::size_t>(b.size())), max));
    };
    detail::IimDatasets d{p->iim_dataset, {}};
    if (p->id == "creatorNames") {
      // One by-line per creator (the field's one text joins them).
      for (const QJsonValue &item : v.toArray()) d.values.push_back(cut(item, 32));
    } else if (p->id == "dateCreated") {
      // The time and zone of the date (the day is the field's).
      const std::string t = v.toString().toStdString();
      d.dataset = 60;
      if (t.size() >= 16 && t[10] == 'T') {
        std::string hms = t.substr(11, 2) + t.substr(14, 2);
        std::size_t at = 16;
        if (at < t.size() && t[at] == ':') {
          hms += t.substr(at + 1, 2);
          at += 3;
          while (at < t.size() && (t[at] == '.' || (t[at] >= '0' && t[at] <= '9'))) ++at;
        } else {
          hms += "00";
        }
        if (at < t.size() && t[at] == 'Z')
          hms += "+0000";
        else if (at + 6 <= t.size())
          hms += t.substr(at, 1) + t.substr(at + 1, 2) + t.substr(at + 4, 2);
        d.values.push_back(hms);
      }
    } else if (p->id == "intellectualGenre") {
      if (v.isString()) d.values.push_back("000:" + cut(v, 63));
    } else if (p->id == "subjectCodes") {
      for (const QJsonValue &item : v.toArray()) {
        const std::string code = item.toString().toStdString();
        if (code.size() == 8 && code.find_first_not_of("0123456789") == std::string::npos)
          d.values.push_back("IPTC:" + code);
      }
    } else if (p->id == "sublocationName") {
      if (v.isString()) d.values.push_back(cut(v, 32));
    } else if (p->id == "countryCode") {
      if (v.isString()) d.values.push_back(cut(v, 3));
    } else {
      continue;  // a field
    }
    iim_extra.push_back(std::move(d));
  }
}

bool MetadataWriter::Impl::field_property_touched(const FieldInfo &f) const {
  return std::ranges::any_of(iptc_touch,
                             [&](const iptc::Property *p) { return p->id == f.standard_id; });
}

WriteError MetadataWriter::Impl::load_packet(const FieldSet &touch) {
  std::string text;
  std::string_view packet;
  if (finder.has_xmp() && !detail::packet_text(finder.xmp(), text, packet))
    return failure("the file's XMP packet cannot be decoded; it is left as it is");
  // The document checks less than XML asks: it is given only what the
  // reader takes.  Both callers have made sure that `reader`, whose finder
  // this is, took these very bytes (sources().xmp).
  if (std::string error = main_doc.load(finder.has_xmp() ? packet : std::string_view());
      !error.empty())
    return failure(error + "; it is left as it is");
  set_xmp(main_doc, touch, xmp_target);
  return {};
}

void MetadataWriter::Impl::set_xmp(detail::XmpDocument &doc, const FieldSet &touch,
                                   const TPicMetaData &values) const {
  doc.set(touch, values);
  const iptc::Property *date = detail::iptc_property("dateCreated");
  if (date && touch[static_cast<std::size_t>(Field::DateCreated)] &&
      values.Has(Field::DateCreated) && std::ranges::find(iptc_touch, date) == iptc_touch.end()) {
    const QJsonValue was = iptc_before.value(id_of(*date));
    const std::string text = was.toString().toStdString();
    if (text.size() > 10 && text.starts_with(iso_date(values.DateCreated())))
      doc.set_property(*date, was, was);
  }
  for (const iptc::Property *p : iptc_touch)
    doc.set_property(*p, iptc_after.value(id_of(*p)), iptc_before.value(id_of(*p)));
}

WriteError MetadataWriter::Impl::compose_xmp(const FieldSet &touch, XmpSegments &out) {
  if (WriteError e = load_packet(touch)) return e;

  // The extended packet that the main one names, where its properties are
  // touched, loses them (they are now in the main packet).
  bool extended_loaded = false, extended_changed = false;
  // The reader read the same bytes as the finder (the file's header).
  if (finder.has_xmp() && reader.sources().xmp && !detail::extended_guid(reader).empty()) {
    out.old_guid = detail::extended_guid(reader);
    for (std::size_t i = 0; i < finder.extended_xmp_count(); ++i) {
      if (finder.extended_xmp_guid(i) != out.old_guid) continue;
      // Loaded only where the read of the file took it (else it is left
      // as it is, or replaced whole below): the document checks less than
      // XML asks.  The read took the first packet of this GUID, as here.
      std::string ext_text;
      std::string_view ext_packet;
      if (detail::extended_taken(reader) &&
          detail::packet_text(finder.extended_xmp(i), ext_text, ext_packet) &&
          extended_doc.load(ext_packet).empty()) {
        extended_loaded = true;
        if (extended_doc.holds_any(touch)) {
          extended_doc.set(touch, xmp_target, false);
          extended_changed = true;
        }
        for (const iptc::Property *p : iptc_touch) {
          if (!extended_doc.holds(*p)) continue;
          extended_doc.set_property(*p, QJsonValue(QJsonValue::Undefined));
          extended_changed = true;
        }
      }
      break;
    }
  }

  std::string serialised = main_doc.serialise(packet_padding);
  if (serialised.size() > max_packet) serialised = main_doc.serialise(0);
  if (serialised.size() > max_packet || extended_changed) {
    if (!extended_loaded) {
      if (std::string error = extended_doc.load({}); !error.empty()) return failure(error);
    }
    // Room for the GUID attribute that the main packet gains.
    constexpr std::size_t guid_room = 128;
    const std::size_t wrapper = main_doc.serialise(0).size() - main_doc.serialise(0, false).size();
    if (!main_doc.move_largest(extended_doc, max_packet - wrapper - guid_room))
      return failure("the XMP does not fit in the file's segments");
    const std::string ext = extended_doc.serialise(0, false);
    if (ext.size() > PIXMARK_XMP_LIMIT)
      return failure("the XMP would exceed the 8 MiB that reading takes" +
                     largest_field(xmp_target) + "; the file is left as it is");
    const std::string guid = md5_hex(ext);
    main_doc.set_extended_guid(guid);
    serialised = main_doc.serialise(0);
    if (serialised.size() > max_packet)
      return failure("the XMP does not fit in the file's segments");
    for (std::size_t at = 0; at < ext.size(); at += extended_chunk) {
      std::string payload(extension_signature);
      payload += guid;
      put32(payload, ext.size());
      put32(payload, at);
      payload += ext.substr(at, extended_chunk);
      out.extended.push_back(std::move(payload));
    }
    out.rewrite_extended = true;
  }
  out.main = std::string(xmp_signature) + serialised;
  return {};
}

WriteError MetadataWriter::Impl::write_jpeg(int dirfd, const std::string &name, int fd,
                                            const struct stat &st, const Edit &edit,
                                            const WriteOptions &options) {
  if (WriteError e = may_write(dirfd, name, fd, st, options)) return e;

  // The part of the file before the image data, read in growing steps.
  Bytes header;
  std::vector<pixmark_segment> segments(1024);
  std::size_t count = 0;
  std::uint64_t scan = 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  for (std::size_t want = 65536;; want *= 4) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, std::min(want, max_header)));
    header.resize(n);
    if (!read_all(fd, 0, header.data(), n)) return os_failure("cannot read the file");
    int32_t status =
        pixmark_jpeg_layout(header.data(), n, segments.data(), segments.size(), &count, &scan);
    if (status == PIXMARK_BAD_LAYOUT && segments.size() < 65536) {
      segments.resize(65536);
      status =
          pixmark_jpeg_layout(header.data(), n, segments.data(), segments.size(), &count, &scan);
    }
    if (status == PIXMARK_OK) break;
    if (status == PIXMARK_NOT_JPEG) {
      if (pixmark::Finder probe; probe.memory(header) == PIXMARK_OK)
        return failure("writing " + std::string(probe.container()) +
                       " files is not supported (JPEG files are written, raw files get a "
                       "sidecar)");
      return failure("not a JPEG file");
    }
    if (status == PIXMARK_TRUNCATED && n < size && n < max_header) continue;
    if (status == PIXMARK_TRUNCATED)
      return failure("the file ends before its image data (truncated?)");
    return failure("the JPEG's marker segments cannot be taken apart to be rewritten");
  }
  segments.resize(count);
  const std::span<const unsigned char> head(header.data(), static_cast<std::size_t>(scan));

  // What the file holds now.
  if (ReadError e = reader.read_memory(header)) return failure(e.message);
  if (finder.has_xmp() && !reader.sources().xmp)
    return failure(
        "the file's XMP packet cannot be read (not well-formed XML, a DOCTYPE, or too "
        "deeply nested); it is left as it is");
  if ((edit.syncs() || stale_iim()) && xmp_only.read_memory(header))
    return failure("the file cannot be read");
  if (edit.syncs() && iim_only.read_memory(header)) return failure("the file cannot be read");
  if (WriteError e = prepare_iptc(edit, iptc_json(reader.iptc()))) return e;
  if (!prepare(edit)) return {};
  if (WriteError e = fits_reading(xmp_target)) return e;

  // IIM.  The Photoshop APP13 segments hold one stream of resources (a
  // block may run on from one segment into the next): it is rewritten
  // whole (the first 0x0404 block gets the new IIM, later ones go, every
  // 0x0425 block gets its digest) and cut into segments again, which take
  // the place of the first; IIM in APP13 segments of the raw form then
  // goes, as the 0x0404 block holds all of it now.  A file whose IIM is
  // only in raw form gets it in the standard form, with a digest, where
  // the first raw segment was (a raw segment must start with a record 2
  // dataset, which the coded character set of record 1 cannot follow).
  std::vector<std::string> photoshop(segments.size());
  std::vector<bool> replaced(segments.size());
  if (iim_written()) {
    if (finder.iim().size() >= PIXMARK_IPTC_LIMIT)
      return failure("the file's IIM is larger than 64 KiB and is not rewritten");
    const std::string iim = detail::compose_iim(finder.iim(), iim_touch, target, iim_extra);
    if (iim.size() >= PIXMARK_IPTC_LIMIT)
      return failure("the new IIM would exceed 64 KiB" + largest_field(iim_expected) +
                     "; the file is left as it is");
    const Bytes digest = md5(iim);
    std::string stream;
    std::size_t first = SIZE_MAX, first_raw = SIZE_MAX;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const pixmark_segment &s = segments[k];
      const auto payload = view(head.subspan(static_cast<std::size_t>(s.offset) + 4,
                                             static_cast<std::size_t>(s.size) - 4));
      if (s.kind == PIXMARK_SEGMENT_PHOTOSHOP) {
        if (first == SIZE_MAX) first = k;
        stream += payload.substr(photoshop_signature.size());
        replaced[k] = true;
      } else if (s.kind == PIXMARK_SEGMENT_IIM_OTHER) {
        if (!payload.starts_with("\x1C\x02"))
          return failure("IIM in the old Photoshop 2.5 form is not rewritten");
        if (first_raw == SIZE_MAX) first_raw = k;
        replaced[k] = true;
      }
    }
    if (first == SIZE_MAX) first = first_raw;
    if (first != SIZE_MAX) {
      std::string resources(stream.size() + iim.size() + 64, '\0');
      std::size_t length = 0;
      if (pixmark_resources_with_iim(
              reinterpret_cast<const unsigned char *>(stream.data()), stream.size(),
              reinterpret_cast<const unsigned char *>(iim.data()), iim.size(), digest.data(),
              reinterpret_cast<unsigned char *>(resources.data()), resources.size(),
              &length) != PIXMARK_OK)
        return failure("the file's Photoshop resources cannot be taken apart to be rewritten");
      resources.resize(length);
      constexpr std::size_t room = max_payload - photoshop_signature.size();
      for (std::size_t at = 0; at < resources.size(); at += room)
        photoshop[first] +=
            segment(0xED, std::string(photoshop_signature) + resources.substr(at, room));
    } else {
      return failure("the file's IIM cannot be rewritten");
    }
  }
  if (WriteError e = update_exif_iim(head, segments, edit, photoshop, replaced)) return e;

  XmpSegments xmp;
  if (WriteError e = compose_xmp(xmp_touch, xmp)) return e;

  // The new header: every segment as it was but the XMP (main, and the
  // extended ones when rewritten) and the Photoshop APP13 segments.
  std::string out;
  out.reserve(head.size() + xmp.main.size() + 4096);
  std::size_t xmp_at = SIZE_MAX;  // the segment after which the XMP goes
  bool has_xmp_segment = false;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (segments[k].kind == PIXMARK_SEGMENT_XMP) has_xmp_segment = true;
    if (segments[k].kind == PIXMARK_SEGMENT_EXIF) xmp_at = k;
  }
  if (xmp_at == SIZE_MAX) {
    for (std::size_t k = 0; k < segments.size() && segments[k].kind == PIXMARK_SEGMENT_APP0; ++k)
      xmp_at = k;
  }
  const auto put_xmp = [&] {
    out += segment(0xE1, xmp.main);
    for (const std::string &e : xmp.extended) out += segment(0xE1, e);
  };
  std::uint64_t pos = 0;
  std::size_t mpf_new = SIZE_MAX, mpf_size = 0;
  std::uint64_t mpf_old = 0;
  if (!has_xmp_segment && xmp_at == SIZE_MAX) {
    out.append(view(head.subspan(0, 2)));
    pos = 2;
    put_xmp();
  }
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const pixmark_segment &s = segments[k];
    out.append(view(
        head.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(s.offset - pos))));
    pos = s.offset + s.size;
    const std::string_view bytes =
        view(head.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size)));
    if (s.kind == PIXMARK_SEGMENT_XMP) {
      put_xmp();
    } else if (s.kind == PIXMARK_SEGMENT_XMP_EXTENDED && xmp.rewrite_extended &&
               bytes.substr(4 + extension_signature.size(), 32) == xmp.old_guid) {
      // Replaced by the new extended packet.
    } else if (replaced[k]) {
      out += photoshop[k];
    } else {
      if (s.kind == PIXMARK_SEGMENT_MPF) {
        mpf_new = out.size();
        mpf_old = s.offset;
        mpf_size = static_cast<std::size_t>(s.size);
      }
      out += bytes;
    }
    if (!has_xmp_segment && k == xmp_at) put_xmp();
  }
  out.append(view(head.subspan(static_cast<std::size_t>(pos))));
  if (mpf_new != SIZE_MAX) {
    // The images that MPF points to lie after the image data; their
    // offsets count from the MPF segment, so they move by what changed
    // in size between the two.
    const auto delta =
        static_cast<std::int64_t>(out.size() - mpf_new) - static_cast<std::int64_t>(scan - mpf_old);
    if (delta != 0 && pixmark_mpf_shift(reinterpret_cast<unsigned char *>(out.data() + mpf_new + 4),
                                        mpf_size - 4, delta) != PIXMARK_OK)
      return failure("the MPF index cannot be updated for the moved images");
  }

  changed = true;
  if (options.dry_run) return {};

  const std::uint64_t tail = size - scan;
  const auto fill = [&](int tfd) -> WriteError {
    if (!write_all(tfd, out.data(), out.size()) || !copy_range(fd, scan, tail, tfd))
      return os_failure("cannot write the new file");
    return {};
  };
  const auto verify = [&](int tfd) -> WriteError {
    struct stat now {};
    if (::fstat(tfd, &now) != 0) return os_failure("cannot check the new file");
    if (static_cast<std::uint64_t>(now.st_size) != out.size() + tail)
      return failure("the new file does not have the size it should have");
    // The header and the SOS marker after it.
    Bytes back(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(tail, 2)));
    if (!read_all(tfd, 0, back.data(), back.size()))
      return os_failure("cannot read the new file back");
    if (std::memcmp(back.data(), out.data(), out.size()) != 0)
      return failure("the new file does not read back as written");
    // The image data, byte for byte.
    if (!same_bytes(fd, scan, tfd, out.size(), tail))
      return failure("the new file's image data differs from the original's");
    std::vector<pixmark_segment> again(segments.size() + xmp.extended.size() + 4);
    std::size_t n = 0;
    std::uint64_t new_scan = 0;
    if (pixmark_jpeg_layout(back.data(), back.size(), again.data(), again.size(), &n, &new_scan) !=
            PIXMARK_OK ||
        new_scan != out.size())
      return failure("the new file's segments do not lead to its image data");
    if (ReadError e = check.read_memory(back))
      return failure("the new file cannot be read: " + e.message);
    return check_back();
  };
  return replace(dirfd, name, fd, &st, options, fill, verify);
}

WriteError MetadataWriter::Impl::may_write(int dirfd, const std::string &name, int fd,
                                           const struct stat &st, const WriteOptions &options) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? failure("the file is being written by another program")
                                : os_failure("cannot lock the file");
  if (::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0)
    return os_failure("cannot write the file");
  if (st.st_nlink > 1 && !options.in_place)
    return failure("the file has " + std::to_string(st.st_nlink) +
                   " hard links: replacing it would part them (in-place writing keeps them)");
  return {};
}

bool MetadataWriter::Impl::prepare(const Edit &edit) {
  exif_iim = false;
  as_utf8(reader.fields(), target);
  as_utf8(reader.iim_fields(), before_iim);
  as_utf8(reader.xmp_fields(), before_xmp);
  merged_before.Assign(target);
  edit.apply(target);
  fields_from_iptc(target);
  // An edit that gives what the file reads as writes nothing (a reading
  // applied back is unchanged), though its forms may differ.
  bool edited = !iptc_touch.empty() || edit.syncs();
  for (const FieldInfo &f : field_table) {
    field_edited[static_cast<std::size_t>(f.field)] = edit.touches(f.field);
    edited = edited || !same_field(merged_before, target, f.field);
  }
  // The fields are brought in line as fields (an edited one as edited);
  // of them only the date is a property here, for its time.
  if (edited)
    for (const iptc::Property *p : iptc_align) {
      const FieldInfo *f = field_of_property(*p);
      if (f && (f->kind != FieldKind::date || field_edited[static_cast<std::size_t>(f->field)]))
        continue;
      if (std::ranges::find(iptc_touch, p) == iptc_touch.end()) iptc_touch.push_back(p);
    }
  has_iim = reader.sources().iim;
  iim_extra.clear();
  if (has_iim) iim_of_iptc();
  detail::iim_cut(target, iim_expected);
  // By-lines written one per creator read as the last (a text field).
  for (const detail::IimDatasets &d : iim_extra)
    if (d.dataset == field_info(Field::ByLine).dataset) {
      scratch.ClearFields();
      if (d.values.empty())
        iim_expected.AssignField(Field::ByLine, scratch);
      else
        iim_expected.setText(Field::ByLine, d.values.back());
    }
  as_iim_reads(iim_expected);
  has_iim = reader.sources().iim;

  // A value that XML cannot hold (IIM texts with control characters) stays
  // out of the XMP: the field then reads from IIM, as it did.
  xmp_target.Assign(target);
  scratch.ClearFields();
  for (const FieldInfo &f : field_table)
    if (has_iim && !xml_can_hold(target, f.field)) xmp_target.AssignField(f.field, scratch);

  bool any = false;
  for (const FieldInfo &f : field_table) {
    const auto i = static_cast<std::size_t>(f.field);
    xmp_touch[i] = !same_field(before_xmp, xmp_target, f.field);
    iim_touch[i] = has_iim && !same_field(before_iim, target, f.field) &&
                   !same_field(before_iim, iim_expected, f.field);
    any = any || xmp_touch[i] || iim_touch[i];
  }
  // A digest that does not match is made current; where a JPEG or PSD has
  // none, one is added (readers then know the IIM is current).
  const std::string_view container = reader.container();
  sync_digest = edit.syncs() && has_iim &&
                (reader.sources().digest == DigestState::mismatch ||
                 (reader.sources().digest == DigestState::none &&
                  (container == "jpeg" || container == "psd")));
  list_changes(before_xmp, xmp_target);
  if (sync_digest)
    changes.push_back(reader.sources().digest == DigestState::none
                          ? "IIM digest: none -> match"
                          : "IIM digest: mismatch -> match");
  return edited && (any || !iptc_touch.empty() || sync_digest);
}

WriteError MetadataWriter::Impl::update_exif_iim(std::span<const unsigned char> head,
                                                 const std::vector<pixmark_segment> &segments,
                                                 const Edit &edit, std::vector<std::string> &out,
                                                 std::vector<bool> &replaced) {
  static constexpr std::string_view exif_location = "APP1-Exif/IFD0/33723";
  static constexpr std::string_view exif_id{"Exif\0\0", 6};
  std::span<const unsigned char> old;
  for (std::size_t i = 0; i < finder.elsewhere_count(); ++i)
    if (finder.elsewhere_location(i) == exif_location) old = finder.elsewhere(i);
  if (old.empty()) return {};
  bool any = false;
  for (std::size_t i = 0; i < reader.elsewhere_count(); ++i) {
    if (reader.elsewhere_location(i) != exif_location) continue;
    as_utf8(reader.elsewhere_fields(i), scratch);
    for (const FieldInfo &f : field_table) {
      const auto n = static_cast<std::size_t>(f.field);
      exif_touch[n] = edit.touches(f.field) && !same_field(scratch, iim_expected, f.field);
      any = any || exif_touch[n];
    }
  }
  if (!any) return {};
  const auto exif = std::ranges::find(segments, PIXMARK_SEGMENT_EXIF, &pixmark_segment::kind);
  if (exif == segments.end()) return {};
  const auto k = static_cast<std::size_t>(exif - segments.begin());
  const auto tiff = head.subspan(static_cast<std::size_t>(exif->offset) + 4 + exif_id.size(),
                                 static_cast<std::size_t>(exif->size) - 4 - exif_id.size());
  std::string iim = detail::compose_iim(old, exif_touch, target);
  iim.resize((iim.size() + 3) / 4 * 4, '\0');  // stored as LONGs
  const Bytes digest = md5(iim);
  pixmark_new_metadata parts{};
  parts.iim = reinterpret_cast<const unsigned char *>(iim.data());
  parts.iim_size = iim.size();
  parts.digest = digest.data();
  if (pixmark_plan_rewrite_exif(plan.get(), tiff.data(), tiff.size(), &parts) != PIXMARK_OK)
    return failure("the IIM in the EXIF segment cannot be updated with the rest: " +
                   std::string(pixmark_plan_reason(plan.get())));
  std::string payload(exif_id);
  for (const pixmark_piece &p :
       std::span(pixmark_plan_pieces(plan.get()), pixmark_plan_count(plan.get())))
    payload += p.data ? std::string_view(reinterpret_cast<const char *>(p.data),
                                         static_cast<std::size_t>(p.size))
                      : view(tiff.subspan(static_cast<std::size_t>(p.offset),
                                          static_cast<std::size_t>(p.size)));
  if (payload.size() > max_payload)
    return failure("the EXIF segment cannot hold the new IIM beside the rest of the EXIF");
  out[k] = segment(0xE1, payload);
  replaced[k] = true;
  exif_iim = true;
  return {};
}

WriteError MetadataWriter::Impl::check_back() {
  as_utf8(check.fields(), got_merged);
  as_utf8(check.xmp_fields(), got_xmp);
  as_utf8(check.iim_fields(), got_iim);
  const FieldInfo *wrong = first_difference(got_merged, target);
  if (!wrong) wrong = first_difference(got_xmp, xmp_target);
  if (!wrong && has_iim) {
    // Where the IIM was written, its digest matches (or there is none, as
    // in forms that have no place for one); else it is as it was.
    const DigestState was = reader.sources().digest, now = check.sources().digest;
    const bool written = iim_written();
    if (!check.sources().iim ||
        (written ? now == DigestState::mismatch ||
                       (was != DigestState::none && now != DigestState::match)
                 : now != was))
      return failure("the new file's IPTC digest does not match its IIM");
    for (const FieldInfo &f : field_table) {
      const auto i = static_cast<std::size_t>(f.field);
      if (!same_field(got_iim, iim_touch[i] ? iim_expected : before_iim, f.field)) {
        wrong = &f;
        break;
      }
    }
  }
  if (!wrong && exif_iim) {
    // The EXIF copy of the IIM holds the edited fields as the standard one.
    std::size_t i = 0;
    while (i < check.elsewhere_count() && check.elsewhere_location(i) != "APP1-Exif/IFD0/33723")
      ++i;
    if (i == check.elsewhere_count())
      return failure("the new file's EXIF segment lost its IIM; the file is left as it was");
    as_utf8(check.elsewhere_fields(i), got_iim);
    for (const FieldInfo &f : field_table)
      if (exif_touch[static_cast<std::size_t>(f.field)] &&
          !same_field(got_iim, iim_expected, f.field))
        wrong = &f;
  }
  if (wrong)
    return failure("the new file does not read back as the edit (" + std::string(wrong->name) +
                   "); the file is left as it was");
  return check_iptc(check.iptc(), check.limits() != 0);
}

WriteError MetadataWriter::Impl::write_container(int dirfd, const std::string &name, int fd,
                                                 const struct stat &st, const Edit &edit,
                                                 const WriteOptions &options) {
  if (WriteError e = may_write(dirfd, name, fd, st, options)) return e;
  if (ReadError e = reader.read_descriptor(fd)) return failure(e.message);
  // What could not be read in full cannot be rewritten without losing the
  // rest.
  if (reader.limits() != 0)
    return failure("the file's metadata could not be read in full; it is left as it is");
  const std::string container(finder.container());
  if (container == "other") return failure("not an image file of a known kind");
  if (finder.has_xmp() && !reader.sources().xmp)
    return failure(
        "the file's XMP packet cannot be read (not well-formed XML, a DOCTYPE, or too "
        "deeply nested); it is left as it is");
  if (finder.limits() != 0)
    return failure("the file's metadata could not be read in full; it is left as it is");
  if ((edit.syncs() || stale_iim()) && xmp_only.read_descriptor(fd))
    return failure("the file cannot be read");
  if (edit.syncs() && iim_only.read_descriptor(fd)) return failure("the file cannot be read");
  if (WriteError e = prepare_iptc(edit, iptc_json(reader.iptc()))) return e;
  if (!prepare(edit)) return {};
  if (WriteError e = fits_reading(xmp_target)) return e;

  // The new XMP packet: the file's own updated, or a new one.
  if (WriteError e = load_packet(xmp_touch)) return e;
  const std::string xmp = main_doc.serialise(packet_padding);
  if (xmp.size() > PIXMARK_XMP_LIMIT)
    return failure("the XMP would exceed the 8 MiB that reading takes" + largest_field(xmp_target) +
                   "; the file is left as it is");

  // The new IIM, where the file has IIM and the edit changes it.
  std::string iim;
  Bytes digest;
  pixmark_new_metadata parts{};
  parts.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  parts.xmp_size = xmp.size();
  if (iim_written()) {
    if (finder.iim().size() >= PIXMARK_IPTC_LIMIT)
      return failure("the file's IIM is larger than 64 KiB and is not rewritten");
    iim = detail::compose_iim(finder.iim(), iim_touch, target, iim_extra);
    if (iim.size() >= PIXMARK_IPTC_LIMIT)
      return failure("the new IIM would exceed 64 KiB" + largest_field(iim_expected) +
                     "; the file is left as it is");
    // A TIFF stores IIM as LONGs.
    if (container == "tiff" || container == "bigtiff") iim.resize((iim.size() + 3) / 4 * 4, '\0');
    digest = md5(iim);
    parts.iim = reinterpret_cast<const unsigned char *>(iim.data());
    parts.iim_size = iim.size();
    parts.digest = digest.data();
  }
  int os_error = 0;
  const int32_t status = pixmark_plan_rewrite(plan.get(), fd, &parts, &os_error);
  if (status == PIXMARK_NOT_REWRITTEN)
    return failure("writing " + container + " files is not supported");
  if (status == PIXMARK_BAD_LAYOUT)
    return failure(std::string("the file cannot be rewritten safely: ") +
                   pixmark_plan_reason(plan.get()) + "; it is left as it is");
  if (status == PIXMARK_CANNOT_OPEN || status == PIXMARK_READ_FAILED)
    return os_failure("cannot read the file", os_error);
  if (status == PIXMARK_NO_MEMORY) throw std::bad_alloc();
  if (status != PIXMARK_OK) return failure(pixmark_strerror(status));
  const std::span<const pixmark_piece> pieces(pixmark_plan_pieces(plan.get()),
                                              pixmark_plan_count(plan.get()));
  std::uint64_t new_size = 0;
  for (const pixmark_piece &p : pieces) {
    if (!p.data && (p.offset > static_cast<std::uint64_t>(st.st_size) ||
                    p.size > static_cast<std::uint64_t>(st.st_size) - p.offset))
      return failure("the file cannot be rewritten: a part of it lies past its end");
    new_size += p.size;
  }
  changed = true;
  if (options.dry_run) return {};

  const auto fill = [&](int tfd) -> WriteError {
    for (const pixmark_piece &p : pieces) {
      const bool ok = p.data ? write_all(tfd, reinterpret_cast<const char *>(p.data),
                                         static_cast<std::size_t>(p.size))
                             : copy_range(fd, p.offset, p.size, tfd);
      if (!ok) return os_failure("cannot write the new file");
    }
    return {};
  };
  const auto verify = [&](int tfd) -> WriteError {
    struct stat now {};
    if (::fstat(tfd, &now) != 0) return os_failure("cannot check the new file");
    if (static_cast<std::uint64_t>(now.st_size) != new_size)
      return failure("the new file does not have the size it should have");
    // Every piece as planned: the new bytes as written, the rest as the
    // original holds it.
    std::uint64_t at = 0;
    Bytes back;
    for (const pixmark_piece &p : pieces) {
      if (p.data) {
        back.resize(static_cast<std::size_t>(p.size));
        if (!read_all(tfd, at, back.data(), back.size()))
          return os_failure("cannot read the new file back");
        if (std::memcmp(back.data(), p.data, back.size()) != 0)
          return failure("the new file does not read back as written");
      } else if (!same_bytes(fd, p.offset, tfd, at, p.size)) {
        return failure("the new file does not read back as written");
      }
      at += p.size;
    }
    if (ReadError e = check.read_descriptor(tfd))
      return failure("the new file cannot be read: " + e.message);
    if (check.container() != container)
      return failure("the new file does not read as a " + container + " file");
    return check_back();
  };
  return replace(dirfd, name, fd, &st, options, fill, verify);
}

WriteError MetadataWriter::Impl::replace(int dirfd, const std::string &name, int orig,
                                         const struct stat *st, const WriteOptions &options,
                                         const std::function<WriteError(int)> &fill,
                                         const std::function<WriteError(int)> &verify) {
  clean_once(dirfd);
  if (st && options.in_place) return write_in_place(dirfd, name, orig, *st, options, fill, verify);
  const std::string temp = temp_name(name);
  WriteError error;
  Fd t(create_temp(dirfd, temp, error));
  if (!t) return error;
  const auto remove_temp = [&] { ::unlinkat(dirfd, temp.c_str(), 0); };
  const auto fail = [&](WriteError e) {
    remove_temp();
    return e;
  };

  if (st) {
    // The original's owner and group, first: a file that cannot keep them
    // is not put in its place.
    struct stat made {};
    // (A file system without owners refuses to set them: the new file has
    // the original's already, or the write is refused.)
    if (::fchown(t.fd, st->st_uid, st->st_gid) != 0 &&
        (::fstat(t.fd, &made) != 0 || made.st_uid != st->st_uid || made.st_gid != st->st_gid))
      return fail(failure("the file belongs to " + owner_of(*st) +
                          ", which a new file written by this user cannot keep: replacing it "
                          "would change its owner (--in-place keeps them)"));
  }
  if (WriteError e = fill(t.fd)) return fail(e);
  if (st) {
    // The original's mode and extended attributes; its modification time
    // on request.
    if (::fchmod(t.fd, st->st_mode & 07777) != 0)
      return fail(os_failure("cannot set the new file's mode"));
    copy_xattrs(orig, t.fd);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(t.fd, 0666 & ~mask) != 0)
      return fail(os_failure("cannot set the new file's mode"));
  }
  if (options.keep_time && st) {
    const timespec times[2] = {st->st_atim, st->st_mtim};
    if (::futimens(t.fd, times) != 0) return fail(os_failure("cannot keep the modification time"));
  }
  if (::fsync(t.fd) != 0) return fail(os_failure("cannot write the new file"));
  if (WriteError e = verify(t.fd)) return fail(e);

  if (!st) {
    if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0)
      return fail(os_failure("cannot create the file"));
  } else {
    // Changed by another program meanwhile, or replaced at its name: no.
    if (!unchanged(dirfd, name, orig, *st))
      return fail(
          failure("the file was changed by another program meanwhile; it is left as it is"));
    // The new file and the original exchanged, and then what was displaced
    // checked: another program's file put at the name in the meantime is
    // put back, never removed.
    if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat displaced {
      }, now{};
      const bool original = ::fstatat(dirfd, temp.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                            displaced.st_ino == st->st_ino && displaced.st_dev == st->st_dev &&
                            ::fstat(orig, &now) == 0 && now.st_size == st->st_size &&
                            same_time(now.st_mtim, st->st_mtim);
      if (!original) {
        if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0)
          return os_failure(
              "the file was changed by another program meanwhile, and putting it "
              "back failed; the new file is at its name and the other program's at " +
              temp);
        struct stat back {
        }, mine{};
        if (::fstatat(dirfd, temp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(t.fd, &mine) == 0 && back.st_ino == mine.st_ino && back.st_dev == mine.st_dev)
          remove_temp();
        (void)::fsync(dirfd);
        return failure("the file was changed by another program meanwhile; it is left as it is");
      }
      // The original, displaced: removed.
      ::unlinkat(dirfd, temp.c_str(), 0);
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // A file system that cannot exchange names: replaced by a rename.
      if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0)
        return fail(os_failure("cannot replace the file"));
    } else {
      return fail(os_failure("cannot replace the file"));
    }
  }
  if (::fsync(dirfd) != 0)
    return os_failure("the file was replaced, but flushing its folder failed");
  return {};
}

bool MetadataWriter::Impl::unchanged(int dirfd, const std::string &name, int orig,
                                     const struct stat &st) {
  struct stat now {
  }, at_name{};
  return ::fstat(orig, &now) == 0 && now.st_size == st.st_size &&
         same_time(now.st_mtim, st.st_mtim) && same_time(now.st_ctim, st.st_ctim) &&
         ::fstatat(dirfd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         at_name.st_ino == st.st_ino && at_name.st_dev == st.st_dev;
}

WriteError MetadataWriter::Impl::write_in_place(int dirfd, const std::string &name, int orig,
                                                const struct stat &st, const WriteOptions &options,
                                                const std::function<WriteError(int)> &fill,
                                                const std::function<WriteError(int)> &verify) {
  // The journal: the new content, complete and flushed before the file is
  // touched, so that a write torn by a crash is finished by a later run.
  // Beside the file; in the user's state folder where its folder may not be
  // written.
  int jdir = dirfd;
  std::string jname = temp_name(name);
  WriteError error;
  Fd j(create_temp(dirfd, jname, error));
  if (!j && (error.os_error == EACCES || error.os_error == EPERM) && state_folder(true) >= 0) {
    jdir = state_fd;
    jname = state_journal_name(st);
    j.fd = create_temp(jdir, jname, error, dirfd, &name);
  }
  if (!j) return error;
  bool keep = false;
  const auto fail = [&](WriteError e) {
    if (!keep) ::unlinkat(jdir, jname.c_str(), 0);
    return e;
  };
  if (WriteError e = fill(j.fd)) return fail(e);
  if (WriteError e = verify(j.fd)) return fail(e);
  struct stat js {};
  if (::fstat(j.fd, &js) != 0) return fail(os_failure("cannot read the new content back"));
  const auto size = static_cast<std::uint64_t>(js.st_size);
  JournalFooter footer{};
  std::memcpy(footer.magic, journal_magic, sizeof footer.magic);
  footer.size = size;
  footer.dev = st.st_dev;
  footer.ino = st.st_ino;
  birth_of(orig, footer.birth);
  footer.name_size = static_cast<std::uint32_t>(name.size());
  footer.times[0] = footer.times[1] = footer.times[2] = footer.times[3] = -1;
  if (options.keep_time) {
    footer.times[0] = st.st_atim.tv_sec;
    footer.times[1] = st.st_atim.tv_nsec;
    footer.times[2] = st.st_mtim.tv_sec;
    footer.times[3] = st.st_mtim.tv_nsec;
  }
  if (!crc_of(j.fd, size, footer.crc)) return fail(os_failure("cannot read the new content back"));
  // Room for the new content in the file itself, found before a byte of it
  // changes.
  Fd w(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!w) return fail(os_failure("cannot write the file"));
  struct stat ws {};
  if (::fstat(w.fd, &ws) != 0 || ws.st_ino != st.st_ino || ws.st_dev != st.st_dev ||
      !unchanged(dirfd, name, orig, st))
    return fail(failure("the file was changed by another program meanwhile; it is left as it is"));
  if (size > 0 && ::fallocate(w.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno == ENOSPC || errno == EDQUOT)
      return fail(os_failure("no room to write the file in place; it is left as it is"));
    // Where the file system cannot reserve room, what it has free must do.
    struct statvfs fs {};
    const std::uint64_t grows = size > static_cast<std::uint64_t>(st.st_size)
                                    ? size - static_cast<std::uint64_t>(st.st_size)
                                    : 0;
    if (grows > 0 && ::fstatvfs(w.fd, &fs) == 0 &&
        static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < grows + (std::uint64_t{1} << 20))
      return fail(os_failure("no room to write the file in place; it is left as it is", ENOSPC));
  }
  struct stat reserved {};
  if (::fstat(w.fd, &reserved) != 0) return fail(os_failure("cannot write the file"));
  // The journal made whole.  (A run killed after this and before it wrote
  // into the file leaves it whole as it was; the next run still finishes
  // the write from the journal: the file's times cannot tell whether it was
  // touched, as a write within the clock's tick, or one that a power loss
  // left on the disk without its new times, does not change them.)
  footer.footer_crc = footer_crc(footer, name);
  std::string tail = name;
  tail.append(reinterpret_cast<const char *>(&footer), sizeof footer);
  for (std::size_t k = 0; k < tail.size();) {
    const ssize_t put =
        ::pwrite(j.fd, tail.data() + k, tail.size() - k, static_cast<off_t>(size + k));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(os_failure("cannot write the new content beside the file"));
    k += static_cast<std::size_t>(put);
  }

  if (::fsync(j.fd) != 0) return fail(os_failure("cannot write the new content beside the file"));
  // Still the journal at its name (a cleaner removes only an old, unlocked
  // one), and the file as reserved.
  struct stat jnow {
  }, now{};
  if (::fstatat(jdir, jname.c_str(), &jnow, AT_SYMLINK_NOFOLLOW) != 0 || jnow.st_ino != js.st_ino ||
      jnow.st_dev != js.st_dev)
    return fail(
        failure("the copy kept beside the file was removed by another program; the file "
                "is left as it is"));
  if (::fstat(w.fd, &now) != 0 || now.st_size != reserved.st_size ||
      !same_time(now.st_mtim, reserved.st_mtim) || !same_time(now.st_ctim, reserved.st_ctim) ||
      ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino)
    return fail(failure("the file was changed by another program meanwhile; it is left as it is"));

  // From here on the journal is the whole new content: it stays until the
  // file holds all of it.
  keep = true;
  if (!copy_over(j.fd, w.fd, size) || ::ftruncate(w.fd, static_cast<off_t>(size)) != 0 ||
      ::fsync(w.fd) != 0)
    return os_failure("writing in place failed; the new content is kept in " + jname +
                      ", and the next write of the file finishes it from there");
  if (options.keep_time) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(w.fd, times);
  }
  ::unlinkat(jdir, jname.c_str(), 0);
  return {};
}

WriteError MetadataWriter::Impl::write_sidecar(int dirfd, const std::string &name, const Edit &edit,
                                               const WriteOptions &options) {
  sidecar = true;
  // The image's own reading (never written).
  if (ReadError e = reader.read_at(dirfd, name.c_str(), false)) return failure(e.message);
  as_utf8(reader.fields(), target);

  // Its sidecar, the one that reading pairs with it (sidecars.hpp); a new
  // NAME.xmp where none is.  Something else at that name (a link, say) is
  // written through or refused below, never replaced.
  std::string side = find_sidecar_at(dirfd, name);
  if (side.empty()) side = name.substr(0, name.rfind('.')) + ".xmp";
  struct stat at_side {};
  const bool exists = ::fstatat(dirfd, side.c_str(), &at_side, AT_SYMLINK_NOFOLLOW) == 0;
  const std::size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + side;

  // Where the sidecar is replaced: the folder and name of an existing one
  // (a link's target), else the image's folder and the new name.
  Fd file, sdir;
  int write_dir = dirfd;
  std::string write_name = side;
  struct stat st {};
  std::string text;
  std::string_view packet;
  Bytes content;
  before_xmp.ClearFields();
  if (exists) {
    // A symbolic link as the sidecar is written through to its target.
    char *resolved_side = nullptr;
    {
      Fd probe(::openat(dirfd, side.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!probe) return os_failure("cannot open the sidecar " + side);
      const std::string link = "/proc/self/fd/" + std::to_string(probe.fd);
      resolved_side = ::realpath(link.c_str(), nullptr);
    }
    if (!resolved_side) return os_failure("cannot open the sidecar " + side);
    const std::string real = resolved_side;
    std::free(resolved_side);
    const std::size_t s2 = real.rfind('/');
    sdir.fd =
        ::open(s2 == 0 ? "/" : real.substr(0, s2).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!sdir) return os_failure("cannot open the sidecar's folder");
    clean_once(sdir.fd);
    const std::string sname = real.substr(s2 + 1);
    file.fd = ::openat(sdir.fd, sname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (!file || ::fstat(file.fd, &st) != 0) return os_failure("cannot open the sidecar " + side);
    if (!S_ISREG(st.st_mode)) return failure("the sidecar is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_sidecar)
      return failure("the sidecar is larger than 16 MiB");
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0)
      return failure("the sidecar is being written by another program");
    if (::faccessat(sdir.fd, sname.c_str(), W_OK, AT_EACCESS) != 0)
      return os_failure("cannot write the sidecar " + side);
    if (st.st_nlink > 1 && !options.in_place)
      return failure("the sidecar has several hard links: replacing it would part them");
    content.resize(static_cast<std::size_t>(st.st_size));
    if (!read_all(file.fd, 0, content.data(), content.size()))
      return os_failure("cannot read the sidecar");
    if (!read_sidecar(content, before_xmp) || !detail::packet_text(content, text, packet))
      return failure("the sidecar " + side +
                     " holds no XMP packet that can be read; it is left as it is");
    // Each field the sidecar has is the sidecar's.
    for (const FieldInfo &f : field_table)
      if (before_xmp.Has(f.field)) target.AssignField(f.field, before_xmp);
    write_dir = sdir.fd;
    write_name = sname;
  }
  // The standard's properties: the image's, each one the sidecar has being
  // the sidecar's.
  QJsonObject current = iptc_json(reader.iptc());
  if (exists && !edit.iptc_changes().empty()) {
    if (ReadError e = check.read_memory(content)) return failure(e.message);
    const QJsonObject own = iptc_json(check.iptc());
    for (auto it = own.begin(); it != own.end(); ++it) current.insert(it.key(), it.value());
  }
  if (WriteError e = prepare_iptc(edit, std::move(current))) return e;

  scratch.Assign(target);  // the reading before the edit
  edit.apply(target);
  fields_from_iptc(target);
  FieldSet touch{};
  bool any = false;
  for (const FieldInfo &f : field_table) {
    const auto i = static_cast<std::size_t>(f.field);
    touch[i] = !same_field(scratch, target, f.field);
    any = any || touch[i];
  }
  for (const FieldInfo &f : field_table)
    if (touch[static_cast<std::size_t>(f.field)] && !target.Has(f.field) &&
        reader.fields().Has(f.field))
      return failure("the raw file itself holds " + std::string(f.name) +
                     ": a sidecar can change it but not remove it");
  iim_touch = {};
  xmp_touch = touch;
  list_changes(scratch, target);
  if (!any && iptc_touch.empty()) return {};
  if (WriteError e = fits_reading(target)) return e;
  // An existing packet is updated (read_sidecar has taken the very bytes
  // loaded); without one (packet empty) a new one is made.
  if (std::string error = main_doc.load(packet); !error.empty()) return failure(error);
  set_xmp(main_doc, touch, target);
  const std::string out = main_doc.serialise(0);
  changed = true;
  if (options.dry_run) return {};
  const auto fill = [&](int tfd) {
    return write_all(tfd, out.data(), out.size()) ? WriteError{}
                                                  : os_failure("cannot write the sidecar");
  };
  const auto verify = [&](int tfd) -> WriteError {
    Bytes back(out.size());
    if (!read_all(tfd, 0, back.data(), back.size()) ||
        std::memcmp(back.data(), out.data(), out.size()) != 0)
      return failure("the new sidecar does not read back as written");
    if (!read_sidecar(back, got_xmp)) return failure("the new sidecar cannot be read back");
    // The fields edited read as the edit; the others as the sidecar had them.
    for (const FieldInfo &f : field_table) {
      const bool ok =
          target.Has(f.field) ? same_field(got_xmp, target, f.field) : !got_xmp.Has(f.field);
      if (!ok &&
          (touch[static_cast<std::size_t>(f.field)] || !same_field(got_xmp, before_xmp, f.field)))
        return failure("the new sidecar does not read back as the edit (" + std::string(f.name) +
                       ")");
    }
    if (!iptc_touch.empty()) {
      if (ReadError e = check.read_memory(back))
        return failure("the new sidecar cannot be read back: " + e.message);
      const QJsonObject now = iptc_json(check.iptc());
      for (const iptc::Property *p : iptc_touch)
        if (now.value(id_of(*p)) != iptc_after.value(id_of(*p)))
          return failure("the new sidecar does not read back as the edit (" + std::string(p->id) +
                         ")");
    }
    return {};
  };
  return exists ? replace(write_dir, write_name, file.fd, &st, options, fill, verify)
                : replace(write_dir, write_name, -1, nullptr, options, fill, verify);
}

MetadataWriter::MetadataWriter() : impl_(std::make_unique<Impl>()) {}
MetadataWriter::~MetadataWriter() = default;

WriteError MetadataWriter::write(const std::string &path, const Edit &edit,
                                 const WriteOptions &options) {
  try {
    WriteError e = impl_->write(path, edit, options);
    if (e) impl_->changed = false;
    return e;
  } catch (const std::bad_alloc &) {
    impl_->changed = false;
    return failure("out of memory");
  } catch (const std::invalid_argument &e) {
    // A value the edit's checks refuse, met while the new file is composed
    // (before anything is written).
    impl_->changed = false;
    return failure(std::string(e.what()) + "; the file is left as it is");
  }
}

bool MetadataWriter::changed() const { return impl_->changed; }
bool MetadataWriter::to_sidecar() const { return impl_->sidecar; }
const std::string &MetadataWriter::written_path() const { return impl_->path; }
const TPicMetaData &MetadataWriter::fields() const { return impl_->target; }
const std::vector<std::string> &MetadataWriter::notes() const { return impl_->notes; }
const std::vector<std::string> &MetadataWriter::changes() const { return impl_->changes; }

}  // namespace picmeta
