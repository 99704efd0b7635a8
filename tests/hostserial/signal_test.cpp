// A signal that asks tkw to end, sent while it talks to a host device (a
// pseudo-terminal the test holds): the device's settings come back as they
// were found, the trace's last line is whole, the event stream ends with
// "end", and tkw dies of that very signal. Standard input is not a terminal,
// so a SIGINT from outside must end the run too, not pass for Ctrl-Break.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostserial/pty.h"
#include "protocol/guards.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool SameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// tkw on `device` with a trace and an event stream in `directory`, its
// standard input /dev/null and its output in files there.
pid_t StartTkw(const std::string& device, const std::string& directory) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (chdir(directory.c_str()) != 0) _exit(127);
  const int none = open("/dev/null", O_RDWR);
  const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(none, 0);
  dup2(out, 1);
  dup2(err, 2);
  // What the test runner may have left, and no core file from SIGQUIT.
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGPIPE}) signal(s, SIG_DFL);
  sigset_t none_blocked;
  sigemptyset(&none_blocked);
  sigprocmask(SIG_SETMASK, &none_blocked, nullptr);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const char* name : {"TKW_COM1", "TKW_COM2", "TKW_COM3", "TKW_COM4", "TKW_MODEM_FAULT",
                           "TKW_LINE_NOISE", "TKW_TRACE", "TKW_EVENTS"}) {
    unsetenv(name);
  }
  setenv("TKW_CLOCK", "real", 1);
  const std::string port = "--port=" + device;
  execl(TKW_BINARY, TKW_BINARY, port.c_str(), "--trace=trace.txt", "--events=events.jsonl",
        "/p", "/q", static_cast<char*>(nullptr));
  _exit(127);
}

struct SignalCase {
  int number;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << "SIG" << c.name; }

class SignalOnTheLine : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalOnTheLine, GivesTheDeviceBackCompletesTheRecordsAndDiesOfIt) {
  const int number = GetParam().number;
  Pty pty;
  struct termios before {};
  {
    // The terminal side as a user left it: canonical, echoing, at 9600.
    const int side = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    tcgetattr(side, &before);
    close(side);
  }
  const std::string directory = MakeTempDirectory();
  const pid_t tkw = StartTkw(pty.path(), directory);
  // The program is on the line, in its handshake, once its entry sequence
  // arrives; nothing answers it.
  const auto heard = pty.Read(EntrySequenceLength, std::chrono::seconds(20));
  ASSERT_EQ(heard.size(), EntrySequenceLength) << ReadWhole(directory + "/err.txt");
  kill(tkw, number);
  int status = 0;
  waitpid(tkw, &status, 0);

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number)
      << "status " << status << ": " << ReadWhole(directory + "/err.txt");
  struct termios after {};
  {
    const int side = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    tcgetattr(side, &after);
    close(side);
  }
  EXPECT_TRUE(SameSettings(before, after)) << "the device's settings as they were found";

  const std::string trace = ReadWhole(directory + "/trace.txt");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n') << "the trace's last line is whole";

  std::istringstream lines(ReadWhole(directory + "/events.jsonl"));
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(events.empty());
  const nlohmann::json& end = events.back();
  EXPECT_EQ(end["event"], "end") << end;
  EXPECT_EQ(end["exit"], 128 + number) << end;
  EXPECT_EQ(end["signal"], number) << end;
  EXPECT_TRUE(end.contains("status")) << end;
  int open_phases = 0;
  for (const auto& event : events) {
    if (event["event"] == "phase") open_phases += event["edge"] == "begin" ? 1 : -1;
  }
  EXPECT_EQ(open_phases, 0) << "every phase begun is ended";
  std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    AskedToEnd, SignalOnTheLine,
    ::testing::Values(SignalCase{SIGTERM, "TERM"}, SignalCase{SIGHUP, "HUP"},
                      SignalCase{SIGINT, "INT"}, SignalCase{SIGQUIT, "QUIT"},
                      SignalCase{SIGUSR1, "USR1"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
