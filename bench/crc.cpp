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
#include <utility>
#include <vector>

#include <unistd.h>

#include "payload/payload.h"
#include "protocol/image_crc.h"

namespace {

// Two benchmarks run over the same CodeImage blocks: one calls ComputeImageCrc, the other
// TableCrc, which looks each byte up in kTable. The table is filled during static initialization,
// so its cost falls outside the timings. Both benchmarks hand the library a byte total from
// ImageBytes, and it derives the bytes_per_second counter from that. Reporter collects this
// counter as runs finish, and main reads it back by benchmark name once they are over.
constexpr std::uint16_t kReflectedPolynomial = 0x8408;
constexpr double kBytesPerMegabyte = 1e6;

// Each entry is what eight shift steps make of its index, low bit first. For index 1 the first
// step gives 0x8408, three plain shifts give 0x1081, the fifth step gives 0x8C48, and three more
// shifts leave 0x1189.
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
      // The low byte of the register, XORed with the data byte, picks the entry; the mask keeps
      // the index within 0 to 255. With crc 0x1234 and byte 0x35 the index is 1, so the result is
      // 0x12 ^ 0x1189 = 0x119B.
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
  // Checked once, outside the timed loop. On a mismatch the loop does not run and the run carries
  // an error, which ReportRuns skips, so main prints no summary.
  if (TableCrc() != ExpectedImageCrc) state.SkipWithError("table CRC differs");
  for (auto _ : state) benchmark::DoNotOptimize(TableCrc());
  state.SetBytesProcessed(state.iterations() * ImageBytes());
}
BENCHMARK(BM_TableDrivenCrc);

// Keeps each benchmark's throughput for the summary: the mean when
// repetitions are aggregated, else the average of the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      // Repetitions also yield aggregates such as the median and standard deviation; adding those
      // to the sums would spoil the average, so only the mean is kept.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "mean") means_[name] = it->second.value;
      } else {
        sums_[name].first += it->second.value;
        sums_[name].second += 1;
      }
    }
  }

  // A stored mean wins over the average of single runs. A name with no kept run, for instance one
  // filtered out on the command line, gives 0.
  double Rate(const std::string& name) const {
    if (const auto mean = means_.find(name); mean != means_.end()) {
      return mean->second;
    }
    const auto sum = sums_.find(name);
    return sum == sums_.end() ? 0 : sum->second.first / sum->second.second;
  }

 private:
  std::map<std::string, double> means_;
  std::map<std::string, std::pair<double, int>> sums_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double shift = reporter.Rate("BM_ComputeImageCrc");
  const double table = reporter.Rate("BM_TableDrivenCrc");
  // Both rates must be present, which also keeps the ratio from dividing by zero.
  if (shift > 0 && table > 0) {
    std::printf("\nComputeImageCrc over the %lld-byte code image: %.1f MB/s\n",
                static_cast<long long>(ImageBytes()), shift / kBytesPerMegabyte);
    std::printf("table-driven CRC-16/MCRF4XX:                   %.1f MB/s\n",
                table / kBytesPerMegabyte);
    std::printf("ratio (shift-and-XOR / table):                 %.2f\n",
                shift / table);
  }
  return 0;
}
