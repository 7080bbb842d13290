// Temporary folders and small file helpers shared by the test suites.
#ifndef PICMETA_TESTS_TEST_SUPPORT_HPP
#define PICMETA_TESTS_TEST_SUPPORT_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with its
// content at the end of the scope, also where a test took away the rights
// to its entries.  Its path holds no '.', so a sidecar file named after an
// image inside it lands inside it too.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "picmeta-test-XXXXXX").string();
    if (pattern.find('.') != std::string::npos) pattern = "/tmp/picmeta-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (!it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Writes `size` bytes to `path`, creating the folders above it.
inline void write_bytes(const fs::path &path, const void *data, std::size_t size) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_file(const fs::path &path, std::string_view data) {
  write_bytes(path, data.data(), data.size());
}
inline void write_file(const fs::path &path, const std::vector<unsigned char> &data) {
  write_bytes(path, data.data(), data.size());
}

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<unsigned char> read_bytes(const fs::path &path) {
  const std::string s = read_file(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

inline fs::path samples_dir() { return fs::path(PICMETA_SAMPLES_DIR); }

}  // namespace test_support

#endif
