#include "picmeta/batch/inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "picmeta/sidecars.hpp"

namespace picmeta::batch {
namespace {

// Names kept from one listing of a folder.  A folder with more is listed in
// parts: each part reads the whole folder again and keeps the next names in
// order, so a folder of millions of long names costs time, not memory.
// 8 MiB hold 100,000 names of 60 bytes at once.
constexpr std::size_t default_names_budget = std::size_t{8} << 20;

// Folders of the walk that keep their descriptor open.  Those further up
// let it go and are found again through ".." of the folder below them on
// the way back, so a tree of any depth stays within the descriptor limit.
constexpr std::size_t open_levels = 16;

void append_name(std::string &path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

}  // namespace

Directory::~Directory() { ::close(fd_); }

bool is_image_name(std::string_view name) {
  // The image formats that the component pairs with sidecars, and the
  // XMP sidecar files themselves.
  return picmeta::is_image_name(name) || picmeta::is_sidecar_name(name);
}

namespace {

// A name from a folder listing that the walk takes.
struct Item {
  enum class Kind : unsigned char {
    folder,   // a real folder (never a link to one), walked with -r
    regular,  // listed as a regular file: opened without a stat first
    other,    // a link to something that is not a folder, a FIFO, a device...: checked first
  };
  std::string name;
  Kind kind;
  // For an image: the name of its XMP sidecar in the same folder, if any.
  std::string sidecar;
};

}  // namespace

// A folder on the walk: its descriptor, a sorted part of its names, and
// how far the walk got in them.
struct PathSource::Folder {
  std::shared_ptr<Directory> dir;  // null while let go to spare descriptors
  std::size_t path_length = 0;     // of path_ while this folder is on top
  std::vector<Item> items;
  std::size_t next = 0;
  bool complete = false;  // false: names after last_listed are still to be listed
  bool listed_any = false;
  std::string last_listed;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// What a listed name is to the walk, or nothing when the walk passes it
// over: a name that is not an image's name, a folder without -r, a link to a
// folder (links to folders are never followed).
std::optional<Item::Kind> classify(int fd, const dirent &d, bool recursive) {
  const char *name = d.d_name;
  unsigned char type = d.d_type;
  if (type == DT_UNKNOWN) {
    // Some file systems do not tell the type in the listing.
    if (!recursive && !is_image_name(name)) return std::nullopt;
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!is_image_name(name)) return std::nullopt;
      return Item::Kind::other;  // reading it tells what is wrong
    }
    type = static_cast<unsigned char>(IFTODT(st.st_mode));
  }
  if (type == DT_DIR) return recursive ? std::optional(Item::Kind::folder) : std::nullopt;
  if (!is_image_name(name)) return std::nullopt;
  if (type == DT_REG) return Item::Kind::regular;
  if (type == DT_LNK) {
    struct stat st {};
    if (::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return Item::Kind::other;
}

// Pairs the images of a folder's listing with their sidecars: each image
// learns its sidecar's name, and the sidecars that belong to an image are
// taken out, to be read with it rather than as files of their own.
void pair(std::vector<Item> &items, std::vector<ListedName> &listed, SidecarPairs &pairs) {
  listed.clear();
  listed.reserve(items.size());
  for (const Item &item : items)
    listed.push_back({item.name, item.kind == Item::Kind::regular  ? ListedKind::regular
                                 : item.kind == Item::Kind::folder ? ListedKind::folder
                                                                   : ListedKind::other});
  pair_sidecars(listed, pairs);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pairs.sidecar[i] != SidecarPairs::none) items[i].sidecar = items[pairs.sidecar[i]].name;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (pairs.consumed[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
  listed.clear();
}

// Heap bytes that an item holds, roughly: long names live outside the string.
// Sorts `items` by name in byte order.  The names' first sixteen bytes,
// read as two big-endian numbers (zero after a shorter name's end: no name
// holds a NUL byte, so a name sorts before its longer continuations), order
// nearly every pair; the rest of two names is compared only where those
// are equal.  Keys are sorted instead of the items, which move once.
void sort_by_name(std::vector<Item> &items) {
  struct Key {
    std::uint64_t high, low;
    std::uint32_t index;
  };
  const auto big_endian = [](const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
  };
  std::vector<Key> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    unsigned char prefix[16] = {};
    const std::string &name = items[i].name;
    std::memcpy(prefix, name.data(), std::min(name.size(), sizeof prefix));
    keys[i] = {big_endian(prefix), big_endian(prefix + 8), static_cast<std::uint32_t>(i)};
  }
  const auto rest = [&items](const Key &k) {
    const std::string_view name = items[k.index].name;
    return name.substr(std::min<std::size_t>(16, name.size()));
  };
  std::sort(keys.begin(), keys.end(), [&rest](const Key &a, const Key &b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return rest(a) < rest(b);
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (const Key &k : keys) sorted.push_back(std::move(items[k.index]));
  items.swap(sorted);
}

std::size_t cost(const Item &item) {
  return sizeof(Item) + (item.name.size() > 15 ? item.name.size() + 17 : 0);
}

// Lists the folder open as `fd`: its image files and, with `recursive`, its
// subfolders, those named after `after` (all when null), sorted by name in
// byte order, as many as `budget` bytes hold.  `complete` tells whether
// that was all.  Files are counted in `files` instead of kept when
// `keep_files` is false (on the first part only, so each counts once).
// Returns 0, or the errno of the failure.
int list_folder(int fd, bool recursive, bool keep_files, std::size_t budget,
                const std::string *after, std::vector<Item> &items, bool &complete,
                long long &files, long long &folders_passed_over) {
  items.clear();
  complete = true;
  // readdir() takes the descriptor it reads and closes it at the end, but
  // the walk opens names in this folder after it is listed.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR *dir = ::fdopendir(own);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return error;
  }
  // The copy shares its position with `fd`, which an earlier part moved.
  ::rewinddir(dir);
  // Names are gathered as they come while they fit the budget.  Past it,
  // they form a heap with the greatest name on top, so that the names that
  // do not fit are the greatest, which a later part lists.
  const auto before = [](const Item &a, const Item &b) { return a.name < b.name; };
  std::size_t held = 0;
  bool heap = false;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent *d = ::readdir(dir);
    if (!d) {
      error = errno;
      break;
    }
    const char *name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::optional<Item::Kind> kind = classify(fd, *d, recursive);
    if (!kind) {
      if (d->d_type == DT_DIR && !after) ++folders_passed_over;
      continue;
    }
    if (*kind != Item::Kind::folder && !keep_files) {
      if (!after) ++files;
      continue;
    }
    if (after && std::string_view(name) <= *after) continue;
    if (heap && std::string_view(name) >= items.front().name) {
      complete = false;
      continue;
    }
    items.push_back({name, *kind, {}});
    held += cost(items.back());
    if (heap) std::push_heap(items.begin(), items.end(), before);
    if (held <= budget) continue;
    if (!heap) {
      std::make_heap(items.begin(), items.end(), before);
      heap = true;
    }
    while (held > budget && items.size() > 1) {
      std::pop_heap(items.begin(), items.end(), before);
      held -= cost(items.back());
      items.pop_back();
      complete = false;
    }
  }
  ::closedir(dir);
  if (error != 0) {
    items.clear();
    return error;
  }
  if (heap)
    std::sort_heap(items.begin(), items.end(), before);
  else
    sort_by_name(items);
  return 0;
}

}  // namespace

// Splits standard input at a separator, reading it in blocks.
// Splits standard input at a separator, reading it in blocks.  A line
// longer than any path can be is not kept: its first bytes name it in an
// error, and reading goes on after its separator, so one endless line
// costs neither memory nor the rest of the list.
class PathSource::LineReader {
 public:
  enum class Got { line, too_long, read_error, end };

  LineReader(int fd, char separator) : fd_(fd), separator_(separator) {}

  // The next non-empty line without its separator; for a line too long,
  // its first bytes; for a read error, nothing (error() tells).  After a
  // read error or the end, only `end` follows.  Lines separated by LF may
  // end in CR LF, as lists written on Windows do: the CR goes with the LF
  // (a name that really ends in CR is given in a list separated by NUL).
  Got next(std::string &line, const std::function<void()> &before_read) {
    for (;;) {
      const Got got = next_raw(line, before_read);
      if (got != Got::line || separator_ != '\n' || line.back() != '\r') return got;
      line.pop_back();
      if (!line.empty()) return got;
    }
  }

  int error() const { return error_; }

  // A line (or the end) is at hand: next() does not read.
  bool ready() const {
    return done_ || std::memchr(buffer_ + pos_, separator_, size_ - pos_) != nullptr;
  }

 private:
  Got next_raw(std::string &line, const std::function<void()> &before_read) {
    line.clear();
    bool too_long = false;
    for (;;) {
      const char *begin = buffer_ + pos_;
      const char *found = static_cast<const char *>(std::memchr(begin, separator_, size_ - pos_));
      const char *stop = found ? found : buffer_ + size_;
      keep(line, begin, stop, too_long);
      if (found) {
        pos_ = static_cast<std::size_t>(found - buffer_) + 1;
        if (too_long) return Got::too_long;
        if (line.empty()) continue;
        return Got::line;
      }
      pos_ = size_ = 0;
      if (done_) return line.empty() && !too_long ? Got::end : too_long ? Got::too_long : Got::line;
      if (before_read) before_read();
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // What came before is kept; the list is reported as cut short.
        error_ = errno;
        done_ = true;
        line.clear();
        return Got::read_error;
      }
      if (n == 0) done_ = true;
      size_ = static_cast<std::size_t>(n);
    }
  }

  // Bytes of a line beyond these are not kept.
  static constexpr std::size_t longest = PATH_MAX - 1;
  // What names a line that is too long.
  static constexpr std::size_t shown = 64;

  static void keep(std::string &line, const char *begin, const char *end, bool &too_long) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (too_long) return;
    if (n > longest - line.size()) {
      line.append(begin, shown > line.size() ? std::min(n, shown - line.size()) : 0);
      line.resize(std::min(line.size(), shown));
      too_long = true;
      return;
    }
    line.append(begin, n);
  }

  int fd_;
  char separator_;
  char buffer_[65536];
  std::size_t pos_ = 0, size_ = 0;
  bool done_ = false;
  int error_ = 0;
};

PathSource::PathSource(std::vector<std::string> paths, bool recursive, char separator, int input_fd)
    : paths_(std::move(paths)),
      recursive_(recursive),
      separator_(separator),
      input_fd_(input_fd),
      names_budget_(default_names_budget) {}

PathSource::~PathSource() = default;

void PathSource::fail(int error, Entry &entry) const {
  entry.path = path_;
  entry.folder_error = error;
}

bool PathSource::enter(int fd, Entry &entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, entry);
    return false;
  }
  // Met again below itself: a bind mount makes a loop that has no end.
  if (!on_walk_.emplace(st.st_dev, st.st_ino).second) {
    ::close(fd);
    fail(ELOOP, entry);
    return false;
  }
  Folder folder;
  folder.dir = std::make_shared<Directory>(fd);
  folder.path_length = path_.size();
  folder.dev = st.st_dev;
  folder.ino = st.st_ino;
  walk_.push_back(std::move(folder));
  if (!list_top(entry)) {
    on_walk_.erase({st.st_dev, st.st_ino});
    walk_.pop_back();
    return false;
  }
  if (walk_.size() > open_levels) walk_[walk_.size() - open_levels - 1].dir.reset();
  return true;
}

bool PathSource::list_top(Entry &entry) {
  Folder &top = walk_.back();
  // The next part starts after the last name listed (which pairing may
  // have taken out of the items).
  const bool first = !top.listed_any;
  const std::string after = std::move(top.last_listed);
  long long files = 0;
  const int error =
      list_folder(top.dir->fd(), recursive_, keep_files_, names_budget_, first ? nullptr : &after,
                  top.items, top.complete, files, root_subfolders_);
  top.next = 0;
  if (error != 0) {
    top.complete = true;
    fail(error, entry);
    return false;
  }
  files_counted_ += files;
  if (!top.items.empty()) {
    top.listed_any = true;
    top.last_listed = top.items.back().name;
  }
  if (sidecars_ && keep_files_) pair(top.items, listed_, pairs_);
  return true;
}

bool PathSource::leave(Entry &entry) {
  const Folder done = std::move(walk_.back());
  walk_.pop_back();
  on_walk_.erase({done.dev, done.ino});
  if (walk_.empty()) {
    path_.clear();
    return true;
  }
  Folder &top = walk_.back();
  path_.resize(top.path_length);
  if (top.dir) return true;
  // Let go on the way down: it is the parent of the folder just left,
  // unless the tree was moved meanwhile, which its identity shows.
  const int fd = ::openat(done.dir->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  struct stat st {};
  if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
  if (error == 0 && (st.st_dev != top.dev || st.st_ino != top.ino)) error = ENOENT;
  if (error == 0) {
    top.dir = std::make_shared<Directory>(fd);
    return true;
  }
  if (fd >= 0) ::close(fd);
  fail(error, entry);
  // Every folder further up was let go as well and could only be found
  // again through this one: the walk ends here.
  walk_.clear();
  on_walk_.clear();
  path_.clear();
  return false;
}

bool PathSource::take_path(std::string path, Entry &entry) {
  struct stat st {};
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      root_files_ = root_subfolders_ = root_errors_ = 0;
      path_ = std::move(path);
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool entered = fd >= 0 ? enter(fd, entry) : (fail(errno, entry), false);
      if (!entered) path_.clear();
      return !entered;
    }
    entry.regular = S_ISREG(st.st_mode);
  }
  // Anything else is read as a file, and reading tells what is wrong.  An
  // image named on its own is read with its sidecar, found by a bounded
  // number of lookups; an .xmp file is read as itself.
  if (sidecars_ && entry.regular && keep_files_) entry.sidecar = find_sidecar_at(AT_FDCWD, path);
  entry.path = std::move(path);
  return true;
}

bool PathSource::next_may_wait() const {
  if (!walk_.empty()) return false;
  if (input_) return !input_->ready();
  return next_path_ < paths_.size() && paths_[next_path_] == "-";
}

bool PathSource::next(Entry &entry) {
  entry.folder.reset();
  entry.head.reset();
  entry.name_at = 0;
  entry.regular = false;
  entry.folder_error = 0;
  entry.error.clear();
  entry.sidecar.clear();
  for (;;) {
    if (!walk_.empty()) {
      Folder &top = walk_.back();
      if (top.next == top.items.size()) {
        if (!top.complete) {
          if (!list_top(entry)) return true;
          continue;
        }
        const bool root_done = walk_.size() == 1 && report_empty_ && keep_files_ &&
                               root_files_ == 0 && root_errors_ == 0;
        std::string root = root_done ? path_ : std::string();
        if (!leave(entry)) return true;
        if (root_done) {
          entry.path = std::move(root);
          entry.error =
              recursive_ ? "no image files in this folder or its subfolders"
              : root_subfolders_ == 0
                  ? "no image files in this folder"
                  : "no image files in this folder (it has " + std::to_string(root_subfolders_) +
                        (root_subfolders_ == 1 ? " subfolder" : " subfolders") + ": -r reads them)";
          return true;
        }
        continue;
      }
      const Item &item = top.items[top.next++];
      if (item.kind != Item::Kind::folder) {
        entry.path = path_;
        append_name(entry.path, "");
        entry.name_at = entry.path.size();
        entry.path += item.name;
        entry.folder = top.dir;
        entry.regular = item.kind == Item::Kind::regular;
        entry.sidecar = item.sidecar;
        ++root_files_;
        return true;
      }
      const std::size_t length = path_.size();
      append_name(path_, item.name);
      const int fd = ::openat(top.dir->fd(), item.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // `top` is invalid once the walk grows.
      const bool entered = fd >= 0 ? enter(fd, entry) : (fail(errno, entry), false);
      if (!entered) {
        path_.resize(length);
        ++root_errors_;
        return true;
      }
      continue;
    }
    if (input_) {
      std::string line;
      switch (input_->next(line, before_input_)) {
        case LineReader::Got::line:
          if (take_path(std::move(line), entry)) return true;
          continue;
        case LineReader::Got::too_long:
          entry.path = std::move(line) + "...";
          entry.error = "path too long: more than " + std::to_string(PATH_MAX - 1) +
                        " bytes, skipped to the next separator";
          return true;
        case LineReader::Got::read_error:
          entry.path = "-";
          entry.error =
              "cannot read the list of paths: " + std::generic_category().message(input_->error());
          return true;
        case LineReader::Got::end: break;
      }
      input_.reset();
    }
    if (next_path_ == paths_.size()) return false;
    std::string &path = paths_[next_path_++];
    if (path == "-") {
      input_ = std::make_unique<LineReader>(input_fd_, separator_);
      continue;
    }
    if (take_path(std::move(path), entry)) return true;
  }
}

long long PathSource::count(const std::function<bool()> &stop) {
  for (const std::string &p : paths_)
    if (p == "-") return -1;
  keep_files_ = false;
  files_counted_ = 0;
  Entry entry;
  long long n = 0;
  while (!stop() && next(entry)) ++n;
  return n + files_counted_;
}

}  // namespace picmeta::batch
