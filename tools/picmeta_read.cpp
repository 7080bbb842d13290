// picmeta-read FILE...: prints the IPTC fields of each JPEG file, read
// through TPicMeta (which writes and removes a sidecar file beside it).
// Values and names are printed escaped as the picmeta tool prints them, so
// that no byte of a file can drive the terminal (an escape sequence in a
// keyword would otherwise set its title) and a 0 byte cannot cut a value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QStringList>

#include "picmeta/picmeta.hpp"

namespace {

constexpr char usage[] = "usage: picmeta-read FILE.jpg...\n";

constexpr char help[] =
    "usage: picmeta-read FILE.jpg...\n"
    "Lists the IPTC fields of each JPEG file as the demo window TPicMetademo\n"
    "shows them, read through the picmeta component (which writes a sidecar\n"
    "file NAME.tag beside the image and removes it again).  For folders,\n"
    "other formats, XMP and JSON, use picmeta(1).\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "  --             the arguments after it are file names\n"
    "\n"
    "Exit status: 0 every file was read, 1 some file could not be opened or\n"
    "its sidecar file not be written, read or removed, 2 a usage error.\n";

// Why `path` cannot be read, or "" when it is a regular file that opens.
// The component reads a missing file as one without IPTC; here a name that
// is wrong is said to be so.  A FIFO or a device is never opened.
std::string why_unreadable(const char *path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::string("cannot open file: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder (picmeta-read reads files; picmeta reads folders)";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open file: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

void error(const char *path, const std::string &reason) {
  std::fprintf(stderr, "picmeta-read: %s: %s\n", picmeta::escape_for_terminal(path).c_str(),
               reason.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  int first = 1;
  if (argc >= 2) {
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(help, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("picmeta-read %s\n", PICMETA_VERSION);
      return 0;
    }
    if (arg == "--") {
      first = 2;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "picmeta-read: unknown option '%s'\n%s",
                   picmeta::escape_for_terminal(arg).c_str(), usage);
      return 2;
    }
  }
  if (argc <= first) {
    std::fputs(usage, stderr);
    return 2;
  }
  const bool several = argc - first > 1;
  picmeta::TPicMeta meta;
  int status = 0;
  for (int i = first; i < argc; ++i) {
    if (const std::string why = why_unreadable(argv[i]); !why.empty()) {
      error(argv[i], why);
      status = 1;
      continue;
    }
    meta.setFilename(argv[i]);
    try {
      meta.ReadIPTC();
    } catch (const picmeta::IOError &e) {
      std::fprintf(stderr, "picmeta-read: %s\n", picmeta::escape_for_terminal(e.what()).c_str());
      status = 1;
      continue;
    }
    QStringList lines;
    picmeta::ListFields(*meta.IPTCData(), lines);
    if (several) std::printf("%s\n", picmeta::escape_for_terminal(argv[i]).c_str());
    for (const QString &line : lines) {
      const QByteArray utf8 = line.toUtf8();
      std::printf("%s\n",
                  picmeta::escape_for_terminal(
                      std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))
                      .c_str());
    }
  }
  return status;
}
