// Real-clock downloads through tkw-modem pseudo-terminals: several at once,
// and one tkw-modem serving session after session.
//
//   bench_modem_fleet [--fleet=N] [--runs=R] [--sessions=S] [--rate-switch=/b=11]
//                     [--trace]
//
// --fleet: R rounds of N downloads started together, each through its own
// tkw-modem; prints how many succeeded, the wall time, and the worst receive
// buffer peak, overrun and late-XOFF figures the modems reported.
// --sessions: one tkw-modem, S downloads one after another through it;
// prints each outcome and the modem's resident memory after each.
// Each download takes about half a minute at 115,200 bit/s.
// --trace: each tkw writes a trace; a failed run keeps its directory (trace,
// output, its modem's lines) and says where, for tkw-trace.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/spawn.h"

namespace {

std::string ModemBinary() {
  return (std::filesystem::path(TKW_BINARY).parent_path() / "tkw-modem").string();
}

using tkw::bench::Spawn;

// In TMPDIR when set: traces on a disk can stall their writers for seconds.
std::string TempPattern(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// tkw-modem on a new pseudo-terminal; its output goes to a file.
struct Modem {
  pid_t pid = -1;
  std::string path;
  std::string log;

  bool Start() {
    std::string pattern = TempPattern("tkw-fleet-XXXXXX");
    const int fd = mkstemp(pattern.data());
    log = pattern;
    pid = Spawn(ModemBinary(), {}, {}, "", fd);
    close(fd);
    const std::string marker = "simulated modem on ";
    for (int tries = 0; tries < 500; ++tries) {
      const std::string text = Output();
      const auto at = text.find(marker);
      const auto end = text.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) {
        path = text.substr(at + marker.size(), end - at - marker.size());
        return true;
      }
      usleep(10'000);
    }
    return false;
  }
  std::string Output() const {
    std::ifstream file(log);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    std::filesystem::remove(log);
  }
};

bool g_trace = false;

pid_t StartTkw(const std::string& device, const std::string& rate_switch, std::string* dir) {
  std::string pattern = TempPattern("tkw-fleet-run-XXXXXX");
  *dir = mkdtemp(pattern.data());
  std::vector<std::pair<std::string, std::string>> env = {{"TKW_COM2", device},
                                                          {"TKW_CLOCK", "real"}};
  int output = -1;
  if (g_trace) {
    env.emplace_back("TKW_TRACE", *dir + "/trace.txt");
    output = open((*dir + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const pid_t pid = Spawn(TKW_BINARY, {"/p", "/q", rate_switch}, env, *dir, output);
  if (output >= 0) close(output);
  return pid;
}

// Whether a run's directory stays for tkw-trace.
bool Kept(int code) { return g_trace && code != 0; }

// A run's directory goes, unless it is kept.
void Finish(const std::string& dir, int code) {
  if (Kept(code)) {
    std::printf("  exit %d: trace and output kept in %s\n", code, dir.c_str());
    return;
  }
  std::filesystem::remove_all(dir);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The worst of each figure over the stage lines a modem printed.
struct Figures {
  long peak = 0;
  long overrun = 0;
  long kept = 0;
};

void Gather(const std::string& output, Figures* figures) {
  static const std::regex peak("peak (\\d+), bytes lost to overrun (\\d+)");
  static const std::regex kept("kept past a late XOFF (\\d+)");
  for (std::sregex_iterator it(output.begin(), output.end(), peak), end; it != end; ++it) {
    figures->peak = std::max(figures->peak, std::stol((*it)[1]));
    figures->overrun = std::max(figures->overrun, std::stol((*it)[2]));
  }
  for (std::sregex_iterator it(output.begin(), output.end(), kept), end; it != end; ++it) {
    figures->kept = std::max(figures->kept, std::stol((*it)[1]));
  }
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Fleet(int count, int runs, const std::string& rate_switch) {
  for (int run = 1; run <= runs; ++run) {
    std::vector<Modem> modems(static_cast<std::size_t>(count));
    for (Modem& modem : modems) {
      if (!modem.Start()) {
        std::printf("tkw-modem did not start\n");
        return;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> runs_pids;
    std::vector<std::string> dirs(modems.size());
    for (std::size_t i = 0; i < modems.size(); ++i) {
      runs_pids.push_back(StartTkw(modems[i].path, rate_switch, &dirs[i]));
    }
    int succeeded = 0;
    std::string codes;
    std::vector<int> codes_each;
    for (std::size_t i = 0; i < modems.size(); ++i) {
      const int code = Wait(runs_pids[i]);
      codes_each.push_back(code);
      succeeded += code == 0;
      codes += " " + std::to_string(code);
      Finish(dirs[i], code);
    }
    const double wall = Since(start);
    Figures figures;
    for (std::size_t i = 0; i < modems.size(); ++i) {
      const std::string output = modems[i].Output();
      Gather(output, &figures);
      if (Kept(codes_each[i])) {
        std::ofstream(std::filesystem::path(dirs[i]) / "modem.txt") << output;
      }
      modems[i].Stop();
    }
    std::printf("round %d: %d of %d downloads succeeded in %.1f s (exit codes%s); worst "
                "buffer peak %ld, overrun %ld, kept past a late XOFF %ld\n",
                run, succeeded, count, wall, codes.c_str(), figures.peak, figures.overrun,
                figures.kept);
    std::fflush(stdout);
  }
}

constexpr unsigned kRebootWaitSeconds = 4;

void Sessions(int sessions, const std::string& rate_switch) {
  Modem modem;
  if (!modem.Start()) {
    std::printf("tkw-modem did not start\n");
    return;
  }
  std::printf("tkw-modem resident at start: %ld KiB\n", modem.RssKib());
  int succeeded = 0;
  for (int session = 1; session <= sessions; ++session) {
    std::string dir;
    const auto start = std::chrono::steady_clock::now();
    const int code = Wait(StartTkw(modem.path, rate_switch, &dir));
    Finish(dir, code);
    succeeded += code == 0;
    std::printf("session %2d: exit %d in %.1f s; tkw-modem resident %ld KiB\n", session, code,
                Since(start), modem.RssKib());
    std::fflush(stdout);
    // After the code the modem reboots for three seconds and then takes the
    // entry sequence in command mode; a tkw started sooner meets a modem
    // that does not answer, as a real one would.
    if (code == 0) sleep(kRebootWaitSeconds);
  }
  Figures figures;
  Gather(modem.Output(), &figures);
  modem.Stop();
  std::printf("%d of %d sessions succeeded; worst buffer peak %ld, overrun %ld, kept past a "
              "late XOFF %ld\n",
              succeeded, sessions, figures.peak, figures.overrun, figures.kept);
}

}  // namespace

int main(int argc, char** argv) {
  int fleet = 8;
  int runs = 3;
  int sessions = 0;
  std::string rate_switch = "/b=11";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--fleet=", 0) == 0) {
      fleet = std::atoi(arg.c_str() + 8);
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--sessions=", 0) == 0) {
      sessions = std::atoi(arg.c_str() + 11);
    } else if (arg.rfind("--rate-switch=", 0) == 0) {
      rate_switch = arg.substr(14);
    } else if (arg == "--trace") {
      g_trace = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_modem_fleet [--fleet=N] [--runs=R] [--sessions=S] "
                   "[--rate-switch=/b=11] [--trace]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (sessions > 0) {
    Sessions(sessions, rate_switch);
  } else {
    Fleet(fleet, runs, rate_switch);
  }
  return 0;
}
