// The tkw binary on a terminal of its own (a pseudo-terminal whose other side
// the test holds): the terminal must come back exactly as it was, whatever
// ends the run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tkw::test {
namespace {

const std::string kShowCursor = "\x1b[?25h";
const std::string kEnterPage = "\x1b[?1049h";
const std::string kLeavePage = "\x1b[?1049l";
// Only a bound against a hung child; no result depends on it.
constexpr auto kPatience = std::chrono::seconds(30);

void ClearTkwEnvironment() {
  for (const char* name : {"TKW_CLOCK", "TKW_COM1", "TKW_COM2", "TKW_COM3", "TKW_COM4",
                           "TKW_MODEM_FAULT", "TKW_TRACE"}) {
    unsetenv(name);
  }
  setenv("TKW_CLOCK", "fast", 1);
}

// Signals the child must meet with their default actions, whatever the test
// runner left; and no core files from the fatal ones.
void PrepareChildSignals() {
  for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGPIPE, SIGABRT, SIGSEGV, SIGUSR1, SIGUSR2,
                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS, SIGTRAP, SIGSTKFLT, SIGPWR,
                SIGIO}) {
    signal(s, SIG_DFL);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& args) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty";
      return;
    }
    tcgetattr(slave_, &before);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave_, fd);
      close(master_);
      close(slave_);
      ClearTkwEnvironment();
      PrepareChildSignals();
      std::vector<char*> argv = {const_cast<char*>(TKW_BINARY)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(TKW_BINARY, argv.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }

  ~PtySession() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  bool running() const { return pid_ > 0 && !ended_; }
  void Kill(int signal_number) { kill(pid_, signal_number); }

  // Reads what the child writes until `done` holds or the child ends.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (!running() || std::chrono::steady_clock::now() > deadline) return false;
      Pump(20);
    }
    return true;
  }

  // The child has taken the terminal (raw mode) and written something.
  bool Started() {
    return PumpUntil([this] {
      struct termios now;
      tcgetattr(slave_, &now);
      return (now.c_lflag & ECHO) == 0 && !output.empty();
    });
  }

  void Send(const std::string& keys) {
    sent_ += keys;
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Keys over and over until the child ends; then everything it wrote.
  void AnswerUntilEnd(const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      Send(key);
      Pump(100);
    }
    Finish();
  }

  void Finish() {
    EXPECT_TRUE(PumpUntil([] { return false; }) || !running()) << "tkw did not end";
    // What the child wrote is ahead of a marker written after it ended.
    const std::string marker = "<end-of-run>";
    EXPECT_EQ(write(slave_, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output.find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      Pump(20);
    }
    output.erase(output.find(marker));
    tcgetattr(slave_, &after);
  }

  std::string output;
  // Keys the test typed: once the terminal echoes again, those sent after
  // that show up at the end of the output.
  std::string sent_;
  struct termios before {};
  struct termios after {};
  int exit_code = -1;  // -1 unless it exited
  int signal_number = 0;

 private:
  void Pump(int timeout_ms) {
    struct pollfd ready = {master_, POLLIN, 0};
    poll(&ready, 1, timeout_ms);
    char buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    if (running()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) signal_number = WTERMSIG(status);
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The text of the output with the terminal controls taken out.
std::string Text(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && !(output[i] >= 0x40 && output[i] <= 0x7E)) ++i;
      continue;
    }
    text.push_back(output[i]);
  }
  return text;
}

void ExpectTerminalGivenBack(const PtySession& run) {
  EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
  EXPECT_EQ(run.after.c_oflag, run.before.c_oflag);
  EXPECT_EQ(run.after.c_cflag, run.before.c_cflag);
  EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(std::memcmp(run.after.c_cc, run.before.c_cc, sizeof run.before.c_cc), 0);
  std::string out = run.output;
  while (!out.empty() && run.sent_.find(out.back()) != std::string::npos) out.pop_back();
  ASSERT_GE(out.size(), kShowCursor.size());
  EXPECT_EQ(out.substr(out.size() - kShowCursor.size()), kShowCursor) << "ends with the cursor shown";
  const std::size_t entered = out.rfind(kEnterPage);
  if (entered != std::string::npos) {
    EXPECT_NE(out.find(kLeavePage, entered), std::string::npos) << "ends on the main screen";
  }
  EXPECT_EQ(out.find("\x1b[?25l"), std::string::npos) << "nothing here hides the cursor";
}

TEST(HostTerminal, ANormalEndGivesItBack) {
  PtySession run({});
  ASSERT_TRUE(run.Started());
  run.AnswerUntilEnd("n");
  EXPECT_EQ(run.signal_number, 0);
  EXPECT_EQ(run.exit_code, 1) << "answered N";
  ExpectTerminalGivenBack(run);
  EXPECT_NE(run.output.find("Download Aborted by User"), std::string::npos);
}

TEST(HostTerminal, CtrlCIsAKeyOfThePcNotAWayOut) {
  PtySession run({});
  ASSERT_TRUE(run.Started());
  run.Send("\x03");
  run.AnswerUntilEnd("n");
  EXPECT_EQ(run.signal_number, 0);
  EXPECT_EQ(run.exit_code, 1);
  ExpectTerminalGivenBack(run);
}

// The way out for a person at the terminal; the three come in one read, so
// well within the two seconds whatever the machine's load.
TEST(HostTerminal, ThreeCtrlCEndTheRunBySigintAndSayWhatTheModemIsLeftIn) {
  PtySession run({});
  ASSERT_TRUE(run.Started());
  run.Send("\x03\x03\x03");
  run.Finish();
  EXPECT_EQ(run.signal_number, SIGINT) << "a shell sees 130";
  EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
  EXPECT_EQ(std::memcmp(run.after.c_cc, run.before.c_cc, sizeof run.before.c_cc), 0);
  const std::size_t shown = run.output.rfind(kShowCursor);
  ASSERT_NE(shown, std::string::npos) << "the screen given back first";
  EXPECT_EQ(run.output.substr(shown + kShowCursor.size()),
            "tkw: stopped by three Ctrl-C; nothing was written to the modem: it is as it was\r\n");
}

TEST(HostTerminal, TheCreditsPageIsDrawnOnTheAlternateScreenAndLeft) {
  PtySession run({"/orv"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.PumpUntil([&] { return run.output.find(kEnterPage) != std::string::npos; }));
  run.AnswerUntilEnd("k");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(Text(run.output).find("Hit any key..."), std::string::npos);
  ExpectTerminalGivenBack(run);
}

TEST(HostTerminal, ASignalOnTheCreditsPageStillEndsOnTheMainScreen) {
  PtySession run({"/orv"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.PumpUntil([&] { return run.output.find(kEnterPage) != std::string::npos; }));
  run.Kill(SIGTERM);
  run.Finish();
  EXPECT_EQ(run.signal_number, SIGTERM);
  ExpectTerminalGivenBack(run);
}

struct SignalCase {
  int number;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << "SIG" << c.name; }

class HostTerminalSignal : public ::testing::TestWithParam<SignalCase> {};

// The address sanitizer keeps its own fault handlers, which the terminal's
// pass the fault on to once the terminal is back: its report then ends the
// output and its exit code the run.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerTakesFaults = true;
#else
constexpr bool kSanitizerTakesFaults = false;
#endif

TEST_P(HostTerminalSignal, GivesItBackThenDiesOfTheSameSignal) {
  const int number = GetParam().number;
  PtySession run({});
  ASSERT_TRUE(run.Started());
  run.Kill(number);
  run.Finish();
  if (kSanitizerTakesFaults && (number == SIGSEGV || number == SIGBUS || number == SIGFPE)) {
    EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
    EXPECT_NE(run.output.find(kShowCursor), std::string::npos);
    return;
  }
  EXPECT_EQ(run.signal_number, number);
  EXPECT_EQ(run.exit_code, -1);
  ExpectTerminalGivenBack(run);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, HostTerminalSignal,
    ::testing::Values(SignalCase{SIGTERM, "TERM"}, SignalCase{SIGHUP, "HUP"},
                      SignalCase{SIGQUIT, "QUIT"}, SignalCase{SIGINT, "INT"},
                      SignalCase{SIGPIPE, "PIPE"}, SignalCase{SIGSEGV, "SEGV"},
                      SignalCase{SIGABRT, "ABRT"}, SignalCase{SIGBUS, "BUS"},
                      SignalCase{SIGFPE, "FPE"}, SignalCase{SIGILL, "ILL"},
                      // Every other signal whose default action ends the
                      // process: ulimit -f with a trace gives XFSZ, for one.
                      SignalCase{SIGUSR1, "USR1"}, SignalCase{SIGUSR2, "USR2"},
                      SignalCase{SIGALRM, "ALRM"}, SignalCase{SIGVTALRM, "VTALRM"},
                      SignalCase{SIGPROF, "PROF"}, SignalCase{SIGXCPU, "XCPU"},
                      SignalCase{SIGXFSZ, "XFSZ"}, SignalCase{SIGSYS, "SYS"},
                      SignalCase{SIGTRAP, "TRAP"}, SignalCase{SIGSTKFLT, "STKFLT"},
                      SignalCase{SIGPWR, "PWR"}, SignalCase{SIGIO, "IO"},
                      SignalCase{SIGRTMIN, "RTMIN"}, SignalCase{SIGRTMAX, "RTMAX"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A key wait that can never end: standard input is /dev/null.
TEST(EndOfInput, AKeyWaitAtEndOfInputEndsTheRunWith66AndOneLine) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {null_fd, out[0], out[1], err[0], err[1]}) close(fd);
    ClearTkwEnvironment();
    PrepareChildSignals();
    execl(TKW_BINARY, TKW_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string errors;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
  }
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) errors.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 66);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
}

}  // namespace
}  // namespace tkw::test
