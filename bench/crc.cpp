// Throughput of the code image check over the shipped image, beside a
// table-driven CRC-16/MCRF4XX over the same chunks, and the ratio of the two.
// The downloader's check has no table on purpose (no 512-byte table in a
// DOS program's data segment); this shows what that costs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "payload/payload.h"
#include "protocol/image_crc.h"

namespace {

constexpr std::uint16_t kReflectedPolynomial = 0x8408;
constexpr double kBytesPerMegabyte = 1e6;

std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    }
    table[byte] = crc;
  }
  return table;
}

const std::array<std::uint16_t, 256> kTable = MakeTable();

std::uint16_t TableCrc() {
  std::uint16_t crc = ImageCrcInitial;
  for (const PayloadBlock& block : CodeImage) {
    for (std::uint16_t i = 0; i < block.Count; ++i) {
      crc = static_cast<std::uint16_t>((crc >> 8) ^
                                       kTable[(crc ^ PayloadByte(block, i)) & 0xFF]);
    }
  }
  return crc;
}

std::int64_t ImageBytes() {
  std::int64_t bytes = 0;
  for (const PayloadBlock& block : CodeImage) bytes += block.Count;
  return bytes;
}

void BM_ComputeImageCrc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComputeImageCrc());
  state.SetBytesProcessed(state.iterations() * ImageBytes());
}
BENCHMARK(BM_ComputeImageCrc);

void BM_TableDrivenCrc(benchmark::State& state) {
  if (TableCrc() != ExpectedImageCrc) state.SkipWithError("table CRC differs");
  for (auto _ : state) benchmark::DoNotOptimize(TableCrc());
  state.SetBytesProcessed(state.iterations() * ImageBytes());
}
BENCHMARK(BM_TableDrivenCrc);

// Keeps each benchmark's throughput for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (!run.error_occurred && it != run.counters.end()) {
        rates_[run.run_name.function_name] = it->second.value;
      }
    }
  }
  const std::map<std::string, double>& rates() const { return rates_; }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& rates = reporter.rates();
  const auto shift = rates.find("BM_ComputeImageCrc");
  const auto table = rates.find("BM_TableDrivenCrc");
  if (shift != rates.end() && table != rates.end() && table->second > 0) {
    std::printf("\nComputeImageCrc over the %lld-byte code image: %.1f MB/s\n",
                static_cast<long long>(ImageBytes()),
                shift->second / kBytesPerMegabyte);
    std::printf("table-driven CRC-16/MCRF4XX:                   %.1f MB/s\n",
                table->second / kBytesPerMegabyte);
    std::printf("ratio (shift-and-XOR / table):                 %.2f\n",
                shift->second / table->second);
  }
  return 0;
}
