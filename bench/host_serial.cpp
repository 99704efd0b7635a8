// A whole download on the real clock through the host-device path (tkw-modem
// on a pseudo-terminal), beside the same download against the built-in
// simulated modem: wall time, and the CPU share of tkw (and of tkw-modem).
//
//   bench_host_serial [--runs=N] [--rate-switch=/b=11]
//
// Each run is a download of about half a minute at 115,200 bit/s.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spawn.h"

namespace {

// Each round measures two downloads in turn, one through a separate tkw-modem process and one with
// "modem" as the COM2 setting. The first needs a fixed order: start tkw-modem, read the device
// path from its output, run tkw on that path, then stop the modem and collect its usage. RunTkw
// and main both end their children through Finish, which turns a process's resource figures into a
// Usage for Print.
struct Usage {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user and system
  int exit_code = -1;
};

double CpuOf(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using tkw::bench::Spawn;

// Blocks until this one child ends, and takes the CPU time from wait4, so tkw and tkw-modem are
// accounted for separately. A child ended by a signal leaves exit_code at -1.
Usage Finish(pid_t pid, std::chrono::steady_clock::time_point started) {
  Usage usage;
  int status = 0;
  rusage resources{};
  wait4(pid, &status, 0, &resources);
  usage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  usage.cpu = CpuOf(resources);
  if (WIFEXITED(status)) usage.exit_code = WEXITSTATUS(status);
  return usage;
}

// Every run gets a new directory, which is removed only after Finish has seen the child end, so
// nothing is deleted under a running tkw.
Usage RunTkw(const std::string& com2, const std::string& rate_switch) {
  char pattern[] = "/tmp/tkw-bench-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(TKW_BINARY, {"/p", "/q", rate_switch},
                          {{"TKW_COM2", com2}, {"TKW_CLOCK", "real"}}, directory, -1);
  Usage usage = Finish(pid, started);
  std::filesystem::remove_all(directory);
  return usage;
}

// CPU time is set against the process's own wall time: 0.6 s over 30 s prints as 2.00 %. A null
// modem leaves out the second part.
void Print(const char* what, const Usage& tkw, const Usage* modem) {
  std::printf("%-28s exit %3d  %6.2f s wall  tkw %5.2f s CPU = %5.2f %% of one core", what,
              tkw.exit_code, tkw.wall, tkw.cpu, 100.0 * tkw.cpu / tkw.wall);
  if (modem) {
    std::printf("  (tkw-modem %5.2f s CPU = %5.2f %%)", modem->cpu,
                100.0 * modem->cpu / modem->wall);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  std::string rate_switch = "/b=11";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::atoi(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--rate-switch=", 14) == 0) {
      rate_switch = argv[i] + 14;
    } else {
      std::fprintf(stderr, "usage: %s [--runs=N] [--rate-switch=/b=11]\n", argv[0]);
      return 2;
    }
  }
  const std::string modem_binary =
      (std::filesystem::path(TKW_BINARY).parent_path() / "tkw-modem").string();

  for (int run = 0; run < runs; ++run) {
    // Through the host-device path.
    int out[2];
    if (pipe(out) != 0) return 1;
    const auto modem_started = std::chrono::steady_clock::now();
    const pid_t modem = Spawn(modem_binary, {}, {}, "", out[1]);
    // The parent must give up its write end, or the reads below would never see end of file after
    // the modem exits.
    close(out[1]);
    std::string said;
    char chunk[256];
    ssize_t n;
    // A pipe may deliver the line in pieces, so the text is gathered until a newline arrives or
    // the output ends.
    while (said.find('\n') == std::string::npos && (n = read(out[0], chunk, sizeof chunk)) > 0) {
      said.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string marker = "simulated modem on ";
    const auto at = said.find(marker);
    if (at == std::string::npos) {
      std::fprintf(stderr, "tkw-modem did not start: %s\n", said.c_str());
      return 1;
    }
    // For "simulated modem on /dev/pts/3" the marker takes 19 characters and the newline is at 29,
    // which leaves the 10 characters of the path.
    const std::string path = said.substr(at + marker.size(), said.find('\n') - at - marker.size());
    const Usage through_device = RunTkw(path, rate_switch);
    kill(modem, SIGTERM);
    // Reading on to end of file lets the modem finish any last output without blocking on a full
    // pipe; only then is it reaped.
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
    }
    close(out[0]);
    const Usage modem_usage = Finish(modem, modem_started);
    Print("pseudo-terminal + tkw-modem", through_device, &modem_usage);

    // The built-in simulated modem.
    const Usage built_in = RunTkw("modem", rate_switch);
    Print("built-in simulated modem", built_in, nullptr);
  }
  return 0;
}
