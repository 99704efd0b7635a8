// tkw through the host-device path on the real clock: tkw-modem on a new
// pseudo-terminal at the other end. These run in wall time (a download at
// 115,200 bit/s takes about half a minute) and check outcomes only.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostserial/pty.h"
#include "protocol/guards.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

std::string ModemBinary() {
  return (std::filesystem::path(TKW_BINARY).parent_path() / "tkw-modem").string();
}

// tkw-modem in a process of its own, on a new pseudo-terminal.
class ModemProcess {
 public:
  explicit ModemProcess(const std::vector<std::string>& args = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string binary = ModemBinary();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      unsetenv("TKW_MODEM_FAULT");
      std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    output_fd_ = out[0];
    // The first line names the pseudo-terminal.
    const std::string marker = "simulated modem on ";
    while (output_.find('\n') == std::string::npos && ReadSome()) {
    }
    const auto at = output_.find(marker);
    if (at == std::string::npos) throw std::runtime_error("tkw-modem said: " + output_);
    path_ = output_.substr(at + marker.size(), output_.find('\n') - at - marker.size());
  }

  ~ModemProcess() { Stop(); }

  const std::string& path() const { return path_; }

  // Whether it prints `text` within `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd ready = {output_fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Ends it and returns all it printed.
  const std::string& Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      while (ReadSome()) {
      }
      waitpid(pid_, &status_, 0);
      close(output_fd_);
      pid_ = -1;
    }
    return output_;
  }

 private:
  bool ReadSome() {
    char chunk[4096];
    const ssize_t n = read(output_fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int status_ = 0;
  std::string output_;
  std::string path_;
};

TkwResult RunTkwOn(const std::string& device, const std::vector<std::string>& args) {
  TkwOptions options;
  options.args = args;
  options.env = {{"TKW_COM2", device}, {"TKW_CLOCK", "real"}};
  // No orv.cfg: the run ends with the download.
  options.directory = MakeTempDirectory();
  TkwResult result = RunTkwProcess(options);
  std::filesystem::remove_all(options.directory);
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(EndToEndTest, WholeDownloadAt115200) {
  ModemProcess modem;
  const TkwResult result = RunTkwOn(modem.path(), {"/p", "/q", "/b=11"});
  const std::string& modem_said = modem.Stop();
  EXPECT_EQ(result.exit_code, 0) << result.output << result.errors << modem_said;
  EXPECT_TRUE(Contains(result.output, "Modem reports successful download!")) << result.output;
  EXPECT_EQ(result.errors, "");
  EXPECT_TRUE(Contains(modem_said, "loader stage at 115200 bit/s: status 20")) << modem_said;
  EXPECT_TRUE(Contains(modem_said, "code stage at 115200 bit/s: status 20")) << modem_said;
  EXPECT_TRUE(Contains(modem_said, "bytes lost to overrun 0")) << modem_said;
}

TEST(EndToEndTest, ModemFaultEndsTheRunWithItsStatus) {
  ModemProcess modem({"--fault=bad-crc"});
  const TkwResult result = RunTkwOn(modem.path(), {"/p", "/q", "/b=11"});
  const std::string& modem_said = modem.Stop();
  EXPECT_EQ(result.exit_code, ModemStatusBadCrc) << result.output << result.errors << modem_said;
  EXPECT_TRUE(Contains(result.output, "ERROR(25)")) << result.output;
  EXPECT_TRUE(Contains(modem_said, "code stage at 115200 bit/s: status 25")) << modem_said;
}

// The refusal byte is the last thing tkw sends; it still reaches the modem
// after the program has ended, through the device's drain.
TEST(EndToEndTest, ModemHearsTheRefusalOfAForeignPlatform) {
  ModemProcess modem({"--fault=platform"});
  const TkwResult result = RunTkwOn(modem.path(), {"/p", "/q", "/b=11"});
  const bool heard = modem.WaitFor("refusal byte 00 taken", std::chrono::seconds(5));
  const std::string& modem_said = modem.Stop();
  EXPECT_EQ(result.exit_code, 16) << result.output << result.errors << modem_said;
  EXPECT_EQ(result.errors, "");
  EXPECT_TRUE(heard) << modem_said;
}

// An adapter pulled in the middle: the line goes silent, the handshake's
// own limit ends the run with its status, and tkw says what happened.
TEST(EndToEndTest, DeviceThatGoesAwayEndsTheRunByTheProtocolsTimeout) {
  Pty pty;
  TkwResult result;
  std::thread run([&] { result = RunTkwOn(pty.path(), {"/p", "/q"}); });
  const auto heard = pty.Read(EntrySequenceLength, std::chrono::seconds(20));
  pty.CloseMaster();
  run.join();
  EXPECT_EQ(heard.size(), EntrySequenceLength);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 15) << result.output << result.errors;
  EXPECT_TRUE(Contains(result.errors, "tkw: TKW_COM2=" + pty.path() +
                                          " went away during the run"))
      << result.errors;
}

}  // namespace
}  // namespace tkw::test
