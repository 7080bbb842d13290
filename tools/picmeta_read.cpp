// picmeta-read FILE...: prints the IPTC fields of each JPEG file, read
// through TPicMeta (which writes and removes a sidecar file beside it).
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
      std::fprintf(stderr, "picmeta-read: %s\n", e.what());
      status = 1;
      continue;
    }
    QStringList lines;
    picmeta::ListFields(*meta.IPTCData(), lines);
    if (argc > 2) std::printf("%s\n", argv[i]);
    for (const QString &line : lines) std::printf("%s\n", line.toUtf8().constData());
  }
  return status;
}
