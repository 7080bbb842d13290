/*
 * Yields the paths of a batch one by one from three sources, which next() tries in a fixed order:
 * the folders being walked, the list being read from input_fd_, then the paths given. The walk is
 * a stack, so a subfolder is finished before its parent goes on, and a folder named in the list
 * before the next line is read. take_path and open_folder either fill the entry or push a folder,
 * and next() loops until one is filled or nothing is left. A folder that cannot be listed becomes
 * an entry with its errno, and the batch goes on.
 */
#include "inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace picmeta::cli {

namespace {

// `suffix` must be in lower case, since only the letters of `name` are folded.
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  return std::equal(name.begin(), name.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::string join(const std::string &folder, const char *name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

bool is_jpeg_name(std::string_view name) {
  return ends_with_ignoring_case(name, ".jpg") || ends_with_ignoring_case(name, ".jpeg");
}

// A folder being walked: its entries, sorted, and how far the walk got.
struct PathSource::Folder {
  struct Item {
    std::string name;
    bool is_folder;
  };
  std::string path;
  std::vector<Item> items;
  std::size_t next = 0;
};

// Splits standard input at a separator, reading it in blocks.
class PathSource::LineReader {
 public:
  LineReader(int fd, char separator) : fd_(fd), separator_(separator) {}

  // The next non-empty line without its separator; false at the end.
  bool next(std::string &line, const std::function<void()> &before_read) {
    line.clear();
    for (;;) {
      const char *begin = buffer_ + pos_;
      const char *found = static_cast<const char *>(std::memchr(begin, separator_, size_ - pos_));
      if (found) {
        line.append(begin, found);
        pos_ = static_cast<std::size_t>(found - buffer_) + 1;
        if (line.empty()) continue;
        return true;
      }
      // No separator in the rest of the block: the line continues in the next one, or ends with
      // the input, so a last line without a separator still counts.
      line.append(begin, size_ - pos_);
      pos_ = size_ = 0;
      if (eof_) return !line.empty();
      if (before_read) before_read();
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the list like its end does; what came before is
      // kept, as a pipe that broke off leaves it.
      if (n <= 0)
        eof_ = true;
      else
        size_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  char separator_;
  char buffer_[65536];
  std::size_t pos_ = 0, size_ = 0;
  bool eof_ = false;
};

PathSource::PathSource(std::vector<std::string> paths, bool recursive, char separator, int input_fd)
    : paths_(std::move(paths)), recursive_(recursive), separator_(separator), input_fd_(input_fd) {}

// Defined here, where Folder and LineReader are complete types.
PathSource::~PathSource() = default;

bool PathSource::open_folder(std::string path, Entry &entry) {
  DIR *dir = ::opendir(path.c_str());
  if (!dir) {
    entry.path = std::move(path);
    entry.folder_error = errno;
    return false;
  }
  Folder folder;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  while (const dirent *d = ::readdir(dir)) {
    const char *name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems do not tell the type in the listing.
      struct stat st {};
      is_folder =
          ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // A link to a folder is not taken for a folder here, so links cannot lead the walk in a
    // circle.
    if (is_folder ? recursive_ : is_jpeg_name(name)) folder.items.push_back({name, is_folder});
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    entry.path = std::move(path);
    entry.folder_error = read_error;
    return false;
  }
  std::sort(folder.items.begin(), folder.items.end(),
            [](const Folder::Item &a, const Folder::Item &b) { return a.name < b.name; });
  folder.path = std::move(path);
  walk_.push_back(std::move(folder));
  return true;
}

// True when the entry is ready to hand out, be it a file or a folder that failed; false when a
// folder was pushed and next() has to go on.
bool PathSource::take_path(std::string path, Entry &entry) {
  struct stat st {};
  // c_str() would cut a path with a NUL in it short, and stat would look at another file.
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return !open_folder(std::move(path), entry);
  // Anything else is read as a file, and reading tells what is wrong.
  entry.path = std::move(path);
  return true;
}

bool PathSource::next(Entry &entry) {
  entry.folder_error = 0;
  for (;;) {
    if (!walk_.empty()) {
      Folder &top = walk_.back();
      if (top.next == top.items.size()) {
        walk_.pop_back();
        continue;
      }
      // Advanced before the item is opened, so that the walk resumes behind it.
      Folder::Item &item = top.items[top.next++];
      std::string path = join(top.path, item.name.c_str());
      if (!item.is_folder) {
        entry.path = std::move(path);
        return true;
      }
      // `top` is invalid once the walk grows.
      if (!open_folder(std::move(path), entry)) return true;
      continue;
    }
    if (input_) {
      std::string line;
      if (input_->next(line, before_input_)) {
        if (take_path(std::move(line), entry)) return true;
        continue;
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

}  // namespace picmeta::cli
