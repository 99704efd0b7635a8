// How much USB adapter latency a download survives: for each of the five
// rates, the largest latency timer (in 1 ms steps, from 1 up) at which 20 of
// 20 downloads through the adapter model still succeed, and the first way
// they fail beyond it.
//
//   bench_adapter_latency [--downloads N] [--packet N] [--tx-buffer N]
//                         [--rates 9600,...] [--max-latency MS]
//
// The downloads run in this process on the fast clock against the simulated
// modem, each with the program started at another point of the timer tick
// (N points spread over one tick), as runs on a real PC do.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/usb_adapter.h"
#include "programs/download_run.h"

namespace {

using tkw::emu::AdapterConfig;
using tkw::emu::kMillisecond;
using tkw::emu::Nanoseconds;

struct RateSwitch {
  std::uint32_t rate;
  const char* rate_switch;
};
constexpr RateSwitch kRates[] = {
    {9'600, "/b=96"}, {19'200, "/b=19"}, {38'400, "/b=38"}, {57'600, "/b=57"}, {115'200, "/b=11"}};

// What went wrong in a failed download, in a few words.
std::string WhyItFailed(const tkw::tools::DownloadOutcome& outcome, std::size_t garbled) {
  std::string why = "status " + std::to_string(outcome.status);
  if (outcome.modem_overrun_bytes > 0) {
    return why + ": the modem's receive buffer overran after its XOFF (" +
           std::to_string(outcome.modem_overrun_bytes) + " bytes lost)";
  }
  if (garbled > 0) {
    return why + ": " + std::to_string(garbled) +
           " bytes garbled, the PC still at the echo's rate when the identification came";
  }
  if (outcome.status == 13) return why + ": the modem did not answer in time";
  return why;
}

struct Trial {
  int successes = 0;
  std::string first_failure;
};

Trial RunTrial(std::uint32_t downloads, const AdapterConfig& adapter, const char* rate_switch) {
  Trial trial;
  const Nanoseconds tick = tkw::emu::timer::TickTime(1);
  for (std::uint32_t i = 0; i < downloads; ++i) {
    tkw::tools::DownloadSetup setup;
    setup.switches = {"/q", rate_switch};
    setup.adapter = adapter;
    setup.start_offset = tick * i / downloads;
    std::size_t garbled = 0;
    setup.trace_sink = [&garbled](std::string_view line) {
      if (line.find(" garbled ") != std::string_view::npos) ++garbled;
    };
    const auto outcome = tkw::tools::RunDownload(setup);
    if (outcome.exit_code == 0 && outcome.flash_matches) {
      ++trial.successes;
    } else if (trial.first_failure.empty()) {
      trial.first_failure = WhyItFailed(outcome, garbled);
    }
  }
  return trial;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t downloads = 20;
  std::uint32_t max_latency = 255;
  AdapterConfig adapter;
  std::vector<std::uint32_t> rates;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--downloads") == 0) {
      downloads = static_cast<std::uint32_t>(value);
    } else if (std::strcmp(argv[i], "--packet") == 0) {
      adapter.packet = static_cast<std::size_t>(value);
    } else if (std::strcmp(argv[i], "--tx-buffer") == 0) {
      adapter.tx_buffer = static_cast<std::size_t>(value);
    } else if (std::strcmp(argv[i], "--max-latency") == 0) {
      max_latency = static_cast<std::uint32_t>(value);
    } else if (std::strcmp(argv[i], "--rates") == 0) {
      for (const char* at = argv[i + 1]; *at != '\0';) {
        char* end = nullptr;
        rates.push_back(static_cast<std::uint32_t>(std::strtoul(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "bench_adapter_latency: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // No orv.cfg: each download ends with the modem's verdict.
  char directory[] = "/tmp/tkw-adapter-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) {
    std::perror("bench_adapter_latency: a directory of its own");
    return 1;
  }
  std::printf("adapter: packet %zu bytes, transmit buffer %zu bytes; %u downloads per step\n",
              adapter.packet, adapter.tx_buffer, downloads);
  std::printf("%9s  %-26s  %s\n", "rate", "largest timer, all succeed", "first failure beyond it");
  for (const RateSwitch& r : kRates) {
    if (!rates.empty() && std::find(rates.begin(), rates.end(), r.rate) == rates.end()) continue;
    std::uint32_t largest = 0;
    std::string failure = "none up to " + std::to_string(max_latency) + " ms";
    for (std::uint32_t ms = 1; ms <= max_latency; ++ms) {
      adapter.latency = ms * kMillisecond;
      const Trial trial = RunTrial(downloads, adapter, r.rate_switch);
      if (trial.successes < static_cast<int>(downloads)) {
        failure = "at " + std::to_string(ms) + " ms, " + std::to_string(trial.successes) + "/" +
                  std::to_string(downloads) + " succeed; " + trial.first_failure;
        break;
      }
      largest = ms;
    }
    std::printf("%9u  %-26s  %s\n", r.rate,
                largest == 0 ? "none" : (std::to_string(largest) + " ms").c_str(),
                failure.c_str());
    std::fflush(stdout);
  }
  rmdir(directory);
  return 0;
}
