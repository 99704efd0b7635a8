// The cost of the emulated PC's interrupt point on the fast clock, and the
// host CPU a real-clock wait costs.
//
//   bench_interrupt_point                  Google Benchmark figures
//   bench_interrupt_point --idle-seconds=N CPU share of an N-second real-clock
//                                          polling wait (default 30)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/machine.h"

namespace {

using tkw::emu::ClockMode;
using tkw::emu::Machine;
using tkw::emu::MachineOptions;

// Two benchmarks time Machine::InterruptPoint on the fast clock, one passing true and the other
// false. IdleCpuShare instead calls it on the real clock until a set time is reached, and compares
// the CPU time used with the wall time passed. The command line selects one or the other: the idle
// wait returns from main before the benchmark library is set up.
void BM_StorePoint(benchmark::State& state) {
  Machine machine(MachineOptions{ClockMode::kFast});
  for (auto _ : state) machine.InterruptPoint(true);
  state.counters["virtual_s"] =
      static_cast<double>(machine.clock().Now()) / tkw::emu::kSecond;
}
BENCHMARK(BM_StorePoint);

void BM_PollingPoint(benchmark::State& state) {
  Machine machine(MachineOptions{ClockMode::kFast});
  for (auto _ : state) machine.InterruptPoint(false);
  // One machine serves all iterations of a run, so this is the total virtual time and grows with
  // the iteration count.
  state.counters["virtual_s"] =
      static_cast<double>(machine.clock().Now()) / tkw::emu::kSecond;
}
BENCHMARK(BM_PollingPoint);

// Counts user and system time of the whole process since it started, so callers need the
// difference of two readings.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The machine's own clock ends the wait, while the share is taken from the host's steady clock:
// 0.3 s of CPU over 30 s of wall time is 1.00 %.
int IdleCpuShare(double seconds) {
  Machine machine(MachineOptions{ClockMode::kReal});
  const auto target = static_cast<tkw::emu::Nanoseconds>(seconds * tkw::emu::kSecond);
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  // A downloader waiting on a countdown: nothing but loads.
  while (machine.clock().Now() < target) machine.InterruptPoint(false);
  const double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - wall_before)
                          .count();
  const double cpu = CpuSeconds() - cpu_before;
  std::printf("real-clock wait: %.1f s virtual, %.2f s wall, %.3f s CPU, "
              "CPU share %.2f %% of one core, %u BIOS ticks\n",
              seconds, wall, cpu, 100.0 * cpu / wall, machine.bios_tick_count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Only the first 14 characters are compared, so the option matches with or without a value;
    // without "=" the wait is 30 seconds.
    if (std::strncmp(argv[i], "--idle-seconds", 14) == 0) {
      const char* value = std::strchr(argv[i], '=');
      return IdleCpuShare(value ? std::stod(value + 1) : 30.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
