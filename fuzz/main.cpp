// Replays inputs through a fuzz target without libFuzzer, so that the seed
// corpus and every file that once broke a target run as ordinary tests in
// any build.  Arguments are files or folders (read recursively); options
// starting with '-' are ignored, so a command line written for the libFuzzer
// build works here too.  A folder that does not exist makes the run a skip
// (exit 77), since sample folders are optional, except under CI (CI set),
// where it fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

constexpr int exit_skip = 77;

bool replay(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  // A copy of exactly the input's size, so that ASan sees any read past it.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  exact.shrink_to_fit();
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto &entry : fs::recursive_directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        ok = replay(entry.path()) && ok;
        ++count;
      }
    } else if (fs::exists(arg, ec)) {
      ok = replay(arg) && ok;
      ++count;
    } else {
      const char *ci = std::getenv("CI");
      if (ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0") {
        std::printf("%s does not exist (and CI needs it)\n", arg.c_str());
        return 1;
      }
      std::printf("skipped: %s does not exist\n", arg.c_str());
      return exit_skip;
    }
  }
  std::printf("replayed %zu input(s)\n", count);
  return ok ? 0 : 1;
}
