// Temporary folders and small file helpers shared by the test suites.
#ifndef PICMETA_TESTS_TEST_SUPPORT_HPP
#define PICMETA_TESTS_TEST_SUPPORT_HPP

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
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

// A file in memory (memfd): a regular file for fstat() and pread(), holding
// `data` (any byte container).
class MemFile {
 public:
  template <class Data>
  explicit MemFile(const Data &data) : fd_(::memfd_create("picmeta-test", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

// The sample files are optional on a developer's machine, but a CI run
// (CI set, as CI services do) must have them: there a missing folder fails.
inline bool samples_required() {
  const char *ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// One line of an expected-results file of the samples, as a test parameter.
struct SampleRow {
  std::string name;  // for the test's name: letters, digits and '_' only
  std::string file;  // relative to the samples folder; empty: no samples
  std::string json;  // the whole line
};

// The rows of `expected` (JSON Lines, each with "file"), or a single row
// with an empty file when it is missing, so that the parameterized test
// still runs once and says why it has nothing to check.
inline std::vector<SampleRow> sample_rows(const fs::path &expected) {
  std::vector<SampleRow> rows;
  std::ifstream in(expected);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "\"file\": \"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size();
    std::string file = line.substr(from, line.find('"', from) - from);
    std::string name = std::to_string(rows.size()) + "_";
    for (char c : file) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    rows.push_back({std::move(name), std::move(file), std::move(line)});
  }
  if (rows.empty()) rows.push_back({"samples_absent", "", ""});
  return rows;
}

inline std::string row_name(const SampleRow &row) { return row.name; }

}  // namespace test_support

// Skips a test (fails it under CI) when a sample file or folder is missing.
#define PICMETA_REQUIRE_SAMPLE(path)                                                         \
  do {                                                                                       \
    if (!std::filesystem::exists(path)) {                                                    \
      if (test_support::samples_required()) FAIL() << "sample missing under CI: " << (path); \
      GTEST_SKIP() << "sample not found: " << (path);                                        \
    }                                                                                        \
  } while (false)

#endif
