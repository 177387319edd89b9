// Entropy throughput on files named on the command line (after Google Benchmark's own
// flags); bench/scanner/run.sh makes the files and compares with `cat`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "scanner/entropy.hpp"

namespace {

void measure_file(benchmark::State& state, const std::string& path) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    const auto entropy = qmt::file_entropy(path);
    if (!entropy) state.SkipWithError("file could not be read");
    benchmark::DoNotOptimize(entropy);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    benchmark::RegisterBenchmark(
        ("file_entropy/" + std::filesystem::path(path).filename().string()).c_str(),
        [path](benchmark::State& state) { measure_file(state, path); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
