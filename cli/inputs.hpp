// The files of a batch, one at a time and in order: the paths given, the
// JPEG files of folders in sorted name order, and paths read from standard
// input.  Nothing is collected ahead beyond the folder being listed, so
// a batch of any size takes the memory of its largest folder's names.
#ifndef PICMETA_CLI_INPUTS_HPP
#define PICMETA_CLI_INPUTS_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace picmeta::cli {

struct Entry {
  std::string path;
  // errno when `path` is a folder that could not be listed; 0 for a file.
  int folder_error = 0;
};

// True for a name that ends in .jpg or .jpeg, in any case.
bool is_jpeg_name(std::string_view name);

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

  // Called before each read of standard input, which may wait for the
  // writer of the pipe: the place to flush what is waiting to be printed.
  void set_before_input(std::function<void()> f) { before_input_ = std::move(f); }

 private:
  struct Folder;
  class LineReader;

  // A path from the command line or standard input: a folder is opened for
  // walking (true unless it cannot be listed), anything else is a file.
  bool take_path(std::string path, Entry &entry);
  // Lists `path` onto the walk; false with entry set when that fails.
  bool open_folder(std::string path, Entry &entry);

  std::vector<std::string> paths_;
  std::size_t next_path_ = 0;
  bool recursive_;
  char separator_;
  int input_fd_;
  std::unique_ptr<LineReader> input_;
  std::vector<Folder> walk_;
  std::function<void()> before_input_;
};

}  // namespace picmeta::cli

#endif
