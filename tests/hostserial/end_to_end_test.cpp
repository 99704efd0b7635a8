// tkw through the host-device path on the real clock: tkw-modem on a new
// pseudo-terminal at the other end. These run in wall time (a download at
// 115,200 bit/s takes about half a minute) and check outcomes only.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// The run's events as written so far (a line being written is left out).
std::vector<nlohmann::json> ReadEvents(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (file.eof()) break;  // no newline yet
    events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

// Waits until the events hold one that `wanted` accepts.
bool WaitForEvent(const std::string& path, const std::function<bool(const nlohmann::json&)>& wanted,
                  std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& event : ReadEvents(path)) {
      if (wanted(event)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const nlohmann::json* FindEvent(const std::vector<nlohmann::json>& events, const char* kind) {
  for (const auto& event : events) {
    if (event["event"] == kind) return &event;
  }
  return nullptr;
}

// An adapter pulled in the middle: the line goes silent, and the run ends
// within two seconds (wall and virtual) of it, with the status the
// protocol's own limits give (15 in the handshake, 13 once the image goes),
// rather than after them in full (10 to 30 s). tkw says which device went,
// when, in which phase and after how many bytes, on standard error and in
// the event stream.
struct GoneCase {
  const char* name;
  // Where the far end hangs up: while tkw looks for the modem (a bare
  // pseudo-terminal that never answers), or once the loader image goes
  // (tkw-modem ended then).
  bool during_image;
  int exit_code;
  const char* phase;
};

TEST(EndToEndTest, DeviceThatGoesAwayEndsTheRunByTheProtocolsTimeout) {
  const std::vector<GoneCase> cases = {
      {"looking", false, 15, "looking"},
      {"image", true, 13, "image"},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeTempDirectory();
    const std::string events_path = folder + "/events.jsonl";
    std::optional<Pty> pty;
    std::optional<ModemProcess> modem;
    std::string path;
    if (c.during_image) {
      modem.emplace();
      path = modem->path();
    } else {
      pty.emplace();
      path = pty->path();
    }
    TkwResult result;
    std::chrono::steady_clock::time_point ended;
    std::thread run([&] {
      result = RunTkwOn(path, {"--events=" + events_path, "/p", "/q"});
      ended = std::chrono::steady_clock::now();
    });
    std::size_t heard = 0;
    if (c.during_image) {
      heard = WaitForEvent(
          events_path,
          [](const nlohmann::json& e) { return e["event"] == "phase" && e["phase"] == "image"; },
          std::chrono::seconds(20));
      modem->Stop();
    } else {
      heard = pty->Read(EntrySequenceLength, std::chrono::seconds(20)).size();
      pty->CloseMaster();
    }
    const auto gone = std::chrono::steady_clock::now();
    run.join();
    const auto events = ReadEvents(events_path);
    std::filesystem::remove_all(folder);

    EXPECT_EQ(heard, c.during_image ? 1u : EntrySequenceLength);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output << result.errors;
    EXPECT_LT(ended - gone, std::chrono::seconds(2));
    EXPECT_TRUE(Contains(result.errors, "tkw: TKW_COM2=" + path + " went away during the run"))
        << result.errors;
    EXPECT_TRUE(Contains(result.errors, std::string("in the loader stage's ") + c.phase + " phase, with "))
        << result.errors;
    EXPECT_TRUE(Contains(result.errors, "the program's waits for it were cut short"))
        << result.errors;
    const nlohmann::json* lost = FindEvent(events, "device-gone");
    const nlohmann::json* end = FindEvent(events, "end");
    ASSERT_NE(lost, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((*lost)["device"], path);
    EXPECT_EQ((*lost)["com"], 2);
    EXPECT_EQ((*lost)["phase"], c.phase);
    EXPECT_EQ((*lost)["stage"], "loader");
    EXPECT_GE((*lost)["sent"].get<std::uint64_t>(), EntrySequenceLength);
    EXPECT_NE((*lost)["reason"], "");
    EXPECT_EQ((*end)["status"], c.exit_code);
    // The image stops where the device went, not at its last byte.
    for (const auto& event : events) {
      if (event["event"] == "phase" && event["phase"] == "image" && event["edge"] == "end") {
        EXPECT_LT(event["sent"].get<std::uint64_t>(), event["total"].get<std::uint64_t>());
      }
    }
    EXPECT_LT((*end)["t"].get<double>() - (*lost)["t"].get<double>(), 2.0);
  }
}

}  // namespace
}  // namespace tkw::test
