// Reads the JPEG named on the command line and prints its city; the C
// interface of the extractor must be reachable through the package too.
#include <cstdio>

#include <pixmark/pixmark.h>
#include <picmeta/picmeta.hpp>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  picmeta::TPicMeta meta;
  meta.setFilename(argv[1]);
  meta.ReadIPTC();
  std::printf("%s|%s\n", meta.IPTCData()->City().c_str(), pixmark_strerror(PIXMARK_NO_IPTC));
  return 0;
}
