// The files of a batch, one at a time and in order: the paths given, the
// image files of folders in sorted name order, and paths read from standard
// input.  Nothing is collected ahead beyond the names of the folders being
// walked, and at most a fixed budget of those per folder, so a batch of any
// size and any folder size takes bounded memory.
//
// Folders are walked through descriptors (openat), so a walk goes as deep
// as the tree does, whatever the length of the paths it prints.
#ifndef PICMETA_BATCH_INPUTS_HPP
#define PICMETA_BATCH_INPUTS_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "picmeta/sidecars.hpp"

namespace picmeta::batch {

// An open folder, closed when the walk and the last entry read from it no
// longer need it.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory();
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The first bytes of an entry's file, read ahead of the entry (see
// read_ahead.hpp), and the size the file had then: known when the read
// ended before the bytes asked for, else PIXMARK_SIZE_UNKNOWN (the file is
// at least as long).
struct Head {
  std::unique_ptr<unsigned char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;  // bytes read, from the file's start
  std::uint64_t file_size = 0;
};

struct Entry {
  // The path as printed: a path as given, or a folder's path and a name.
  std::string path;
  // The folder that the name is opened in; null: `path` is opened as it
  // stands, relative to the current folder.
  std::shared_ptr<const Directory> folder;
  // Where the name starts in `path`.
  std::size_t name_at = 0;
  // Seen to be a regular file (listed as one, or by the tool's own stat):
  // opened without a stat first.
  bool regular = false;
  // errno when `path` is a folder that could not be listed; 0 for a file.
  int folder_error = 0;
  // Why the entry is no path to read: a line of a path list that is too
  // long (`path` then holds its first bytes), or a list that could not be
  // read (`path` is "-"); empty for every other entry.
  std::string error;

  // The image's XMP sidecar: a name in `folder`, or with `folder` null a
  // path as `path` is opened; empty when it has none (or pairing is off).
  std::string sidecar;

  // The file's first bytes when they were read ahead (only ever for a
  // regular file opened as `regular` says); null: the file is read whole
  // when the entry is.
  std::shared_ptr<const Head> head;

  std::string_view name() const { return std::string_view(path).substr(name_at); }
  // The sidecar's path as `path` is written: the image's folder part and
  // the sidecar's file name.
  std::string sidecar_path() const { return folder ? path.substr(0, name_at) + sidecar : sidecar; }
};

// True for a name that ends in the extension of an image format whose
// metadata picmeta reads (.jpg, .jpeg, .tif, .dng, .png, .heic, ...), of a
// raw format whose sidecar it reads (.raf), or of an XMP sidecar file
// (.xmp), in any case.
bool is_image_name(std::string_view name);

class PathSource {
 public:
  // `paths` as given on the command line, "-" for standard input (`input_fd`),
  // where paths are separated by `separator`.
  PathSource(std::vector<std::string> paths, bool recursive, char separator, int input_fd = 0);
  ~PathSource();
  PathSource(const PathSource &) = delete;
  PathSource &operator=(const PathSource &) = delete;

  // The next entry; false when there is none left.
  bool next(Entry &entry);

  // The number of entries that next() would give, found without keeping the
  // names of files (only those of folders still to be walked), or -1 when
  // the paths include standard input.  For a progress bar: `stop` ends the
  // count early (the result is then meaningless).
  long long count(const std::function<bool()> &stop);

  // Bytes of names kept from one listing of a folder; a folder with more
  // is listed in parts.  The default suits any folder; tests make it small.
  void set_names_budget(std::size_t bytes) { names_budget_ = bytes; }

  // A folder given as a path (not one met in a walk) that gives no file to
  // read is then reported as an entry of its own with an error, instead of
  // giving nothing at all.
  void set_report_empty_folders(bool report) { report_empty_ = report; }

  // Whether images are paired with their XMP sidecar files (the default):
  // in a folder, from its listing, a sidecar that belongs to an image is
  // then not given as a file of its own; an image named as a path is
  // looked up with a bounded number of lookups.  Off, every .xmp file is a
  // file of its own.
  void set_sidecars(bool pair) { sidecars_ = pair; }

  // True when next() may have to wait for standard input (a pipe whose
  // writer is slow): a caller that gathers entries ahead stops there.
  bool next_may_wait() const;

  // Called before each read of standard input, which may wait for the
  // writer of the pipe: the place to flush what is waiting to be printed.
  void set_before_input(std::function<void()> f) { before_input_ = std::move(f); }

 private:
  struct Folder;
  class LineReader;

  // A path from the command line or standard input: a folder is opened for
  // walking (true unless it cannot be listed), anything else is a file.
  bool take_path(std::string path, Entry &entry);
  // Starts walking the folder open as `fd` whose path is path_ (now
  // extended by the caller); false with entry set when that fails.
  bool enter(int fd, Entry &entry);
  // Lists the next part of the folder on top of the walk; false with entry
  // set when that fails.
  bool list_top(Entry &entry);
  // Leaves the folder on top; false with entry set when the folder below
  // it, which had to be let go, cannot be found again.
  bool leave(Entry &entry);
  void fail(int error, Entry &entry) const;

  std::vector<std::string> paths_;
  std::size_t next_path_ = 0;
  bool recursive_;
  char separator_;
  int input_fd_;
  std::unique_ptr<LineReader> input_;
  // The walk: the folders from the one given down to the one being listed,
  // the path of the deepest, and the identities of all (a folder met again
  // below itself, through a bind mount, is a loop and not walked).
  std::vector<Folder> walk_;
  std::string path_;
  std::set<std::pair<dev_t, ino_t>> on_walk_;
  // Counting: files are counted as they are listed, not kept.
  bool keep_files_ = true;
  std::size_t names_budget_;
  long long files_counted_ = 0;
  // The folder given as a path that is being walked: files it gave, its
  // subfolders passed over (without recursion), its subfolders that failed.
  bool report_empty_ = false;
  // Pairing of sidecars, and its buffers, reused from folder to folder.
  bool sidecars_ = true;
  std::vector<ListedName> listed_;
  SidecarPairs pairs_;
  long long root_files_ = 0, root_subfolders_ = 0, root_errors_ = 0;
  std::function<void()> before_input_;
};

}  // namespace picmeta::batch

#endif
