// picmeta-read FILE...: prints the IPTC fields of each JPEG file, read
// through TPicMeta (which writes and removes a sidecar file beside it).
// Values and names are printed escaped as the picmeta tool prints them, so
// that no byte of a file can drive the terminal (an escape sequence in a
// keyword would otherwise set its title) and a 0 byte cannot cut a value.
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QStringList>

#include "picmeta/picmeta.hpp"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout, "usage: picmeta-read FILE.jpg...\n");
    return argc < 2 ? 2 : 0;
  }
  picmeta::TPicMeta meta;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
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
    if (argc > 2) std::printf("%s\n", picmeta::escape_for_terminal(argv[i]).c_str());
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
