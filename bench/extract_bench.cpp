// The extractor: the walk from SOI to SOS and the collecting of the IPTC
// bytes, on a JPEG in memory and on the same file in the page cache, with
// and without a large XMP segment before the APP13 segment.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_data.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "pixmark/pixmark.hpp"

namespace {

constexpr std::size_t large_xmp = 60000;

const bench::Bytes &jpeg(bool with_xmp) {
  static const bench::Bytes plain = bench::sample_jpeg();
  static const bench::Bytes xmp = bench::jpeg_with_xmp(large_xmp);
  return with_xmp ? xmp : plain;
}

const char *label(bool with_xmp) { return with_xmp ? "60 KB XMP segment" : "no XMP"; }

void BM_ExtractMemory(benchmark::State &state) {
  const bool with_xmp = state.range(0) != 0;
  const bench::Bytes &data = jpeg(with_xmp);
  pixmark::Extractor extractor;
  for (auto _ : state) {
    const pixmark_status status = extractor.memory(data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(extractor.iptc().size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(label(with_xmp));
}
BENCHMARK(BM_ExtractMemory)->Arg(0)->Arg(1);

// The file path: open, the walk's reads, close; the file is in the page cache.
void BM_ExtractFile(benchmark::State &state) {
  const bool with_xmp = state.range(0) != 0;
  const bench::Bytes &data = jpeg(with_xmp);
  std::string path = (std::filesystem::temp_directory_path() / "picmeta-bench-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("cannot write a temporary file");
    return;
  }
  ::close(fd);
  pixmark::Extractor extractor;
  for (auto _ : state) {
    const pixmark_status status = extractor.file(path.c_str());
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(extractor.iptc().size());
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label(with_xmp));
}
BENCHMARK(BM_ExtractFile)->Arg(0)->Arg(1);

// A read as the tool makes it: extraction from memory, then the scan.
void BM_ExtractAndScan(benchmark::State &state) {
  const bool with_xmp = state.range(0) != 0;
  const bench::Bytes &data = jpeg(with_xmp);
  pixmark::Extractor extractor;
  picmeta::TPicMetaData record;
  for (auto _ : state) {
    record.ClearFields();
    if (extractor.memory(data) == PIXMARK_OK)
      picmeta::Scan(extractor.iptc().data(), extractor.iptc().size(), record);
    benchmark::DoNotOptimize(record.Keywords()->Count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label(with_xmp));
}
BENCHMARK(BM_ExtractAndScan)->Arg(0)->Arg(1);

}  // namespace
