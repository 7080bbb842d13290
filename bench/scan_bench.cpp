// The record scanner over 64 KB buffers, the most that a read scans: of
// real IIM records (every position a candidate, thousands of records) and
// of random bytes (few records, every 0x1C a candidate).
#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "iim_scan.hpp"
#include "picmeta/TPicMetaData.hpp"

namespace {

constexpr std::size_t buffer_size = 65536;

const bench::Bytes &buffer(int kind) {
  static const bench::Bytes iim = bench::iim_buffer(buffer_size);
  static const bench::Bytes random = bench::random_buffer(buffer_size);
  return kind == 0 ? iim : random;
}

// Scan into a record, as a read does: finding, text, conversions, storing.
void BM_Scan(benchmark::State &state) {
  const bench::Bytes &data = buffer(static_cast<int>(state.range(0)));
  picmeta::TPicMetaData record;
  for (auto _ : state) {
    record.ClearFields();
    picmeta::Scan(data.data(), data.size(), record);
    benchmark::DoNotOptimize(record.Keywords()->Count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "IIM data" : "random bytes");
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1);

// Only the search for records and their texts, nothing stored.
void BM_FindRecords(benchmark::State &state) {
  const bench::Bytes &data = buffer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t total = 0;
    picmeta::detail::for_each_record(
        data.data(), data.size(),
        [&total](const picmeta::detail::Record &r) { total += r.text().size(); });
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "IIM data" : "random bytes");
}
BENCHMARK(BM_FindRecords)->Arg(0)->Arg(1);

}  // namespace
