// Writes the seed corpus of the fuzz targets into a folder of the build:
//   <out>/jpeg/  small JPEG files, each showing one feature of the format
//   <out>/iptc/  the IPTC bytes of those files and of the sample JPEGs
// Usage: picmeta_fuzz_seeds OUT [SAMPLES_DIR]
// The sample files themselves are read where they are and never copied.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jpeg_builder.hpp"
#include "pixmark/pixmark.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_jpeg;

Bytes all_fields() {
  return cat(
      {iim(5, "object"),    iim(10, "5"),        iim(15, "cat"),   iim(20, "sup1"),
       iim(20, "sup2"),     iim(25, "key1"),     iim(25, ""),      iim(40, "instr"),
       iim(55, "20000104"), iim(80, "by"),       iim(85, "title"), iim(90, "city"),
       iim(95, "state"),    iim(101, "country"), iim(103, "ref"),  iim(105, "headline"),
       iim(110, "credit"),  iim(115, "source"),  iim(116, "(c)"),  iim(120, "caption\rline\r\n"),
       iim(122, "writer"),  iim(0, "v", 1)});
}

Bytes conversions() {
  return cat({iim(10, " -17"), iim(10, "$FFFFFFFF"), iim(10, "2147483648"), iim(10, "7\0x"),
              iim(55, "20240229"), iim(55, "19000229"), iim(55, "2000-01-04"),
              iim(55, "00010101")});
}

std::vector<std::pair<std::string, Bytes>> jpegs() {
  const Bytes fields = all_fields();
  const Bytes block = resource(0x0404, fields);
  const Bytes stream = cat({resource(0x03ED, bytes("res")), block});
  const Bytes ps = photoshop_payload(stream);
  const std::size_t half = ps.size() / 2;
  Bytes first(ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(half));
  Bytes second = photoshop_payload(Bytes(ps.begin() + static_cast<std::ptrdiff_t>(half), ps.end()));
  Bytes old_form = cat({bytes("Adobe_Photoshop2.5:"), bytes("01234567"), block});
  // Cut seven bytes before the end of its APP13 segment.
  const Bytes whole = jpeg({app13(block)});
  const Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                           soi.size() + app13(block).size() - 7));
  return {
      {"fields", jpeg({app13(block)})},
      {"conversions", jpeg({app13(resource(0x0404, conversions()))})},
      {"resources", jpeg({segment(0xE0, bytes("JFIF")), app13(stream)})},
      {"split-block", jpeg({segment(0xED, first), segment(0xED, second)})},
      {"old-form", jpeg({segment(0xED, old_form)})},
      {"raw-iim", jpeg({segment(0xED, fields), app13(resource(0x0404, iim(120, "first")))})},
      {"signatures", jpeg({app13(cat({resource(0x0404, iim(5, "no"), "MeSa"),
                                      resource(0x0404, iim(5, "yes"), "8BIM", "name")}))})},
      {"odd-sizes", jpeg({app13(cat({resource(0x0404, iim(5, "odd"), "8BIM", "ab"),
                                     resource(0x0404, iim(5, "x"), "8BIM", "a")}))})},
      {"fill-and-junk", cat({soi, bytes({0xFF, 0xFF, 0xD0, 0x12, 0x34, 0xFF, 0x00, 0xFF, 0x01}),
                             app13(block), sos_and_scan})},
      {"after-sos", cat({soi, sos_and_scan, app13(block)})},
      {"truncated", truncated},
      {"no-iptc", jpeg({segment(0xE1, bytes("Exif")), segment(0xED, bytes("Adobe_CM"))})},
      // Records nested densely in each other's data: the scan's bound on
      // list entries is what keeps these within the fuzzers' memory limit.
      {"dense-8k", jpeg_with_resources(resource(0x0404, dense_nested_records(8 << 10)))},
      {"dense-16k", jpeg_with_resources(resource(0x0404, dense_nested_records(16 << 10, 20)))},
      {"dense-32k", jpeg_with_resources(resource(0x0404, dense_nested_records(32 << 10)))},
      {"dense-64k", jpeg_with_resources(resource(0x0404, dense_nested_records(65520)))},
      {"dense-text", jpeg_with_resources(resource(0x0404, dense_nested_records(65520, 120)))},
  };
}

bool write(const fs::path &path, const unsigned char *data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT [SAMPLES_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path out(argv[1]);
  fs::create_directories(out / "jpeg");
  fs::create_directories(out / "iptc");
  auto iptc = std::make_unique<unsigned char[]>(PIXMARK_IPTC_LIMIT);
  std::size_t length = 0;
  bool ok = true;
  std::size_t count = 0;

  for (const auto &[name, file] : jpegs()) {
    ok = write(out / "jpeg" / (name + ".jpg"), file.data(), file.size()) && ok;
    ++count;
    if (pixmark_extract_memory(file.data(), file.size(), iptc.get(), PIXMARK_IPTC_LIMIT, &length) ==
        PIXMARK_OK) {
      ok = write(out / "iptc" / (name + ".iim"), iptc.get(), length) && ok;
      ++count;
    }
  }

  if (argc == 3 && fs::is_directory(argv[2])) {
    std::size_t n = 0;
    for (const auto &entry : fs::recursive_directory_iterator(argv[2])) {
      if (!entry.is_regular_file()) continue;
      if (pixmark_extract_file(entry.path().c_str(), iptc.get(), PIXMARK_IPTC_LIMIT, &length,
                               nullptr) != PIXMARK_OK)
        continue;
      ok = write(out / "iptc" / ("sample-" + std::to_string(++n) + ".iim"), iptc.get(), length) &&
           ok;
      ++count;
    }
  } else if (argc == 3) {
    std::printf("samples folder %s absent: seeds from generated files only\n", argv[2]);
  }
  std::printf("wrote %zu seed file(s) to %s\n", count, out.c_str());
  return ok ? 0 : 1;
}
