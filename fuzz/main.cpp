// Replays inputs through a fuzz target without libFuzzer, so that the seed
// corpus and every file that once broke a target run as ordinary tests in
// any build.  Arguments are files or folders (read recursively); options
// starting with '-' are ignored, so a command line written for the libFuzzer
// build works here too, except two that bound each input as libFuzzer does:
// -timeout=S (here the CPU seconds of one input, so that a loaded machine
// does not fail it) and -rss_limit_mb=M (the process's peak resident
// memory; not checked under a sanitizer, whose shadow memory and
// quarantine it would count).  A folder that does not exist makes the run
// a skip (exit 77), since sample folders are optional, except under CI (CI
// set), where it fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/resource.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

constexpr int exit_skip = 77;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

double timeout_seconds = 0;  // 0: none
long rss_limit_mb = 0;       // 0: none

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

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
  const double start = cpu_seconds();
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  const double took = cpu_seconds() - start;
  if (timeout_seconds > 0 && took > timeout_seconds) {
    std::fprintf(stderr, "%s: %.2f s of CPU, more than -timeout=%g\n", file.c_str(), took,
                 timeout_seconds);
    return false;
  }
  if (!sanitized && rss_limit_mb > 0 && peak_rss_mb() > rss_limit_mb) {
    std::fprintf(stderr, "%s: peak resident memory %ld MB, more than -rss_limit_mb=%ld\n",
                 file.c_str(), peak_rss_mb(), rss_limit_mb);
    return false;
  }
  return true;
}

// "-name=value" for `name`: the value, else null.
const char *option(const char *arg, const char *name) {
  const std::size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (const char *v = option(argv[i], "-timeout")) timeout_seconds = std::atof(v);
    if (const char *v = option(argv[i], "-rss_limit_mb")) rss_limit_mb = std::atol(v);
  }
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
