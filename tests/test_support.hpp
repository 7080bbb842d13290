// Temporary folders and small file helpers shared by the test suites.
#ifndef PICMETA_TESTS_TEST_SUPPORT_HPP
#define PICMETA_TESTS_TEST_SUPPORT_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with its
// content at the end of the scope.  Its path holds no '.', so a sidecar file
// named after an image inside it lands inside it too.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "picmeta-test-XXXXXX").string();
    if (tmpl.find('.') != std::string::npos) tmpl = "/tmp/picmeta-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

template <class Bytes>
void write_file(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline fs::path samples_dir() { return fs::path(PICMETA_SAMPLES_DIR); }

}  // namespace test_support

#endif
