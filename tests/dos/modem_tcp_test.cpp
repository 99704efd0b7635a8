// tkw-modem's TCP mode, the far end of DOSBox's null-modem link: its
// arguments, a session on a listening port (and the next one after the
// first connection closes), and a connection it makes itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/guards.h"

// Spawns tkw-modem as a child process and talks to it over loopback TCP. ModemProcess starts the
// child and gathers its output through a pipe, where a test finds the port the modem is listening
// on. The tests then hand a connected socket to OpenSession and let IsReadyAnswer judge the byte
// that came back. The exit code is checked last, because a successful Wait gives up the pid that
// Signal needs. Waits for output, replies and exit are bounded by kReplyWaitMs, so a silent modem
// fails a test instead of hanging it.
extern char** environ;

namespace {

constexpr int kReplyWaitMs = 5000;
constexpr int kUsageError = 2;
constexpr int kDeviceLost = 1;

// tkw-modem with its standard output on a pipe.
class ModemProcess {
 public:
  explicit ModemProcess(const std::vector<std::string>& args) {
    int out[2];
    // On failure both members stay -1, which tells the destructor there is nothing to kill or
    // close.
    if (pipe(out) != 0) return;
    std::vector<std::string> all = {TKW_MODEM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change from here until the spawn
    // has returned.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end, or read would never report end of file
    // after the child exits.
    close(out[1]);
    output_fd_ = out[0];
  }
  ~ModemProcess() {
    // Wait sets pid_ to -1 after reaping, so a pid the system may have reused is not killed here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }

  // Output up to and including the first line that contains `text`.
  std::string ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    // The search covers everything gathered by earlier calls too, so text already seen returns at
    // once. On timeout or end of file the caller gets whatever has arrived and must check it.
    while (output_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {output_fd_, POLLIN, 0};
      // Short slices let the loop look at the deadline again while the modem is silent.
      if (poll(&ready, 1, 50) <= 0) continue;
      char chunk[256];
      const ssize_t count = read(output_fd_, chunk, sizeof chunk);
      if (count <= 0) break;
      output_.append(chunk, static_cast<std::size_t>(count));
    }
    return output_;
  }

  // The exit code once it has ended (-1 if it had to be killed or died of a
  // signal).
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ is kept here, leaving the kill and the reaping to the destructor.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      poll(nullptr, 0, 20);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) { kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends the entry sequence and returns the first byte that comes back, or
// -1 when none does.
int OpenSession(int fd) {
  if (write(fd, EntrySequence, EntrySequenceLength) != EntrySequenceLength) return -1;
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, kReplyWaitMs) <= 0) return -1;
  std::uint8_t byte = 0;
  // A received byte widens to 0 through 255, so it can't be confused with -1.
  return read(fd, &byte, 1) == 1 ? byte : -1;
}

bool IsReadyAnswer(int byte) {
  for (const std::uint8_t answer : ReadyAnswers) {
    if (byte == answer) return true;
  }
  return false;
}

TEST(ModemOverTcp, RefusesAddressesItCannotUse) {
  // 65536 is one past the largest 16-bit port, port 0 can't be connected to, and localhost is a
  // name where a numeric address is expected.
  for (const char* arg : {"--tcp-listen=", "--tcp-listen=port", "--tcp-listen=65536",
                          "--tcp-connect=5555", "--tcp-connect=127.0.0.1:0",
                          "--tcp-connect=localhost:5555"}) {
    ModemProcess modem({arg});
    const std::string output = modem.ReadUntil("tkw-modem");
    EXPECT_EQ(modem.Wait(), kUsageError) << arg << "\n" << output;
  }
}

TEST(ModemOverTcp, ListeningModemAnswersOneSessionAfterAnother) {
  // Port 0 lets the system pick a free port, which the banner then reveals.
  ModemProcess modem({"--tcp-listen=127.0.0.1:0"});
  const std::string banner = modem.ReadUntil("\n");
  const auto at = banner.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const auto port = static_cast<std::uint16_t>(std::stoi(banner.substr(at + 10)));

  for (int session = 0; session < 2; ++session) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(IsReadyAnswer(OpenSession(fd))) << "session " << session;
    close(fd);
  }
  modem.Signal(SIGTERM);
  EXPECT_EQ(modem.Wait(), 0);
}

TEST(ModemOverTcp, ConnectingModemAnswersAndEndsWhenTheLinkCloses) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  // Binding to port 0 left the choice to the system, so the real port is read back before the
  // modem is told where to connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  ModemProcess modem({"--tcp-connect=127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  pollfd ready = {listener, POLLIN, 0};
  // Polling first keeps accept from blocking forever if the modem never connects.
  ASSERT_EQ(poll(&ready, 1, kReplyWaitMs), 1) << modem.ReadUntil("\n");
  const int fd = accept(listener, nullptr, nullptr);
  close(listener);
  EXPECT_TRUE(IsReadyAnswer(OpenSession(fd)));
  close(fd);
  EXPECT_EQ(modem.Wait(), kDeviceLost) << modem.ReadUntil("went away");
}

}  // namespace
