// Whole downloads of tkw against the simulated modem, as a user runs them.
//
//   bench_download          fast clock: wall time per rate, line use per
//                           image, peak resident memory
//   bench_download --real   real clock at 115,200 bit/s: whole time against
//                           the line's limit and the protocol's fixed waits,
//                           and tkw's CPU share
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/settings.h"
#include "payload/payload.h"
#include "support/payload_bytes.h"

namespace {

using tkw::test::ImageBytes;

struct Run {
  int exit_code = -1;
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kb = 0;
};

Run RunTkw(const std::string& clock, const std::string& rate_switch, const std::string& trace) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setenv("TKW_CLOCK", clock.c_str(), 1);
    if (!trace.empty()) setenv("TKW_TRACE", trace.c_str(), 1);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    execl(TKW_BINARY, "tkw", "/q", rate_switch.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Run run;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_s = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.max_rss_kb = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}


// Line use while an image went out: its bytes' time at the line's limit
// against the time from its first byte starting to its last byte ending.
double LineUse(const std::string& trace_path, const std::string& image, double rate,
               std::size_t from_position) {
  std::ifstream trace(trace_path);
  std::string line;
  std::string sent;
  std::vector<double> times;
  while (std::getline(trace, line)) {
    std::istringstream fields(line);
    std::string time, com, direction;
    unsigned value = 0, line_rate = 0;
    fields >> time >> com >> direction;
    if (direction != "PC>") continue;
    fields >> std::dec >> line_rate >> std::hex >> value;
    sent.push_back(static_cast<char>(value));
    times.push_back(std::stod(time));
  }
  const std::size_t at = sent.find(image, from_position);
  if (at == std::string::npos) return 0;
  const double byte_time = 10.0 / rate;
  const double span = times[at + image.size() - 1] - (times[at] - byte_time);
  return image.size() * byte_time / span;
}

int Fast() {
  const std::string loader = ImageBytes(LoaderImageBlocks);
  const std::string code = ImageBytes(CodeImageChunks);
  const std::string trace = "/tmp/bench_download.trace";
  std::printf("%8s %6s %10s %12s %12s %10s\n", "bit/s", "exit", "wall s", "loader line",
              "code line", "max RSS");
  long peak_kb = 0;
  for (const RatePreset& preset : kRatePresets) {
    const std::string key = "/b=" + std::string(preset.Key);
    const double rate = static_cast<double>(preset.RateHundreds * kBitsPerHundred);
    const Run timed = RunTkw("fast", key, "");
    RunTkw("fast", key, trace);
    const double loader_use = LineUse(trace, loader, rate, 0);
    const double code_use = LineUse(trace, code, rate, 0);
    std::printf("%8.0f %6d %10.3f %11.2f%% %11.2f%% %7ld KB\n", rate, timed.exit_code,
                timed.wall_s, 100 * loader_use, 100 * code_use, timed.max_rss_kb);
    if (timed.max_rss_kb > peak_kb) peak_kb = timed.max_rss_kb;
  }
  std::remove(trace.c_str());
  // A run keeps no log of the line's bytes (the simulated modem's is for
  // the tests): its memory stays that of the emulated PC and the images.
  constexpr long kPeakTargetKb = 8 * 1024;
  std::printf("peak of the runs: %ld KB (a run should stay under %ld KB%s)\n", peak_kb,
              kPeakTargetKb, peak_kb < kPeakTargetKb ? "" : ": OVER");
  return 0;
}

int Real() {
  constexpr double kRate = 115200;
  constexpr double kTick = 65536.0 / 1193182.0;
  const std::string loader = ImageBytes(LoaderImageBlocks);
  const std::string code = ImageBytes(CodeImageChunks);
  const double line_s = (loader.size() + code.size()) * 10 / kRate;
  // What the protocol itself waits for: the settle pause, the probe's
  // discard and echo in both openings, the modem's erase (1.5 s each), the
  // reset pause.
  const double fixed_s = 12 * kTick + 2 * (3 * kTick) + 2 * 1.5 + 23 * kTick;
  const Run run = RunTkw("real", "/b=11", "");
  std::printf("real clock, 115,200 bit/s: exit %d, %.2f s wall; line limit %.2f s + fixed waits "
              "%.2f s = %.2f s (%.1f%% over); tkw CPU %.2f s = %.2f%% of one core; max RSS %ld "
              "KB\n",
              run.exit_code, run.wall_s, line_s, fixed_s, line_s + fixed_s,
              100 * (run.wall_s / (line_s + fixed_s) - 1), run.cpu_s,
              100 * run.cpu_s / run.wall_s, run.max_rss_kb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--real") == 0) return Real();
  return Fast();
}
