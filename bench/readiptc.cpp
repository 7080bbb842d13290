// picmeta-readiptc FILE...: reads every file with TPicMeta::ReadIPTC, which
// goes through a sidecar file beside it, and prints how many had fields.
#include <cstdio>

#include "picmeta/TPicMeta.hpp"

int main(int argc, char **argv) {
  picmeta::TPicMeta meta;
  int with_fields = 0;
  for (int i = 1; i < argc; ++i) {
    meta.setFilename(argv[i]);
    meta.ReadIPTC();
    if (!meta.IPTCData()->Caption().empty() || meta.IPTCData()->Keywords()->Count() > 0)
      ++with_fields;
  }
  std::printf("%d files, %d with fields\n", argc - 1, with_fields);
  return 0;
}
