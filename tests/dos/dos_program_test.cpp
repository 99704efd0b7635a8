// TKW.EXE in DOSBox: the downloader built for DOS, run headless in a PC
// emulator that no one here wrote, against the simulated modem in this
// process: on a pseudo-terminal that the emulator's COM2 opens as its real
// port, or over the emulator's null-modem link (TCP) for a session of
// several programs. Each test writes a batch file, lets DOSBox run it, and reads
// back what it left on its drive C: the program's redirected output, its
// exit code as the batch's IF ERRORLEVEL saw it, and VECTORS.EXE's reports
// of the vectors and the interrupt mask before and after TKW.EXE.
//
// The host build's tkw, run with the same arguments on the emulated PC,
// gives the output the DOS program must match byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modem/faults.h"
#include "modem/modem_device.h"
#include "modem/modem_socket.h"
#include "modem/records.h"
#include "protocol/guards.h"
#include "support/tkw_process.h"
#include "station/firmware/hex_payload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tkw::modem::ModemHost;
using tkw::modem::ModemOnDevice;
using tkw::modem::ModemOnSocket;

// A whole download at 115,200 bit/s takes about 35 s in DOSBox; the limits
// only keep a broken run from hanging the suite.
constexpr auto kShortRunLimit = std::chrono::seconds(60);
constexpr auto kDownloadRunLimit = std::chrono::seconds(180);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::uint32_t kDownloadRate = 115'200;
// A modest 386's worth of emulated instructions per millisecond: enough for
// 115,200 bit/s, and DOSBox idles for the rest instead of taking a core.
constexpr char kCpuCycles[] = "fixed 10000";
constexpr int kHighestErrorlevel = 255;
constexpr int kSuccessStatus = 20;
constexpr int kBadCrcStatus = 25;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Batch lines that leave the errorlevel of the command before them in
// `file` as a decimal number. IF ERRORLEVEL n holds for n and above, so the
// tests go from the top down; and since a line's redirection takes effect
// whether or not its IF holds, each value is written on a line of its own
// that only a GOTO reaches. `label` keeps the labels of two such blocks in
// one batch apart (DOS reads eight characters of a label).
std::vector<std::string> SaveErrorlevel(const std::string& file, char label) {
  const auto name = [label](int level) {
    std::string text(1, label);
    text += std::to_string(level);
    return text;
  };
  const auto target = [&name](int level) {
    std::string text = ":";
    text += name(level);
    return text;
  };
  std::vector<std::string> lines;
  for (int level = kHighestErrorlevel; level > 0; --level) {
    lines.push_back("IF ERRORLEVEL " + std::to_string(level) + " GOTO " + name(level));
  }
  lines.push_back("GOTO " + name(0));
  for (int level = kHighestErrorlevel; level >= 0; --level) {
    lines.push_back(target(level));
    lines.push_back("ECHO " + std::to_string(level) + " >" + file);
    lines.push_back("GOTO " + name(kHighestErrorlevel + 1));
  }
  lines.push_back(target(kHighestErrorlevel + 1));
  return lines;
}

// One DOSBox with its own drive C (a fresh directory holding TKW.EXE and
// VECTORS.EXE), run once.
class DosBox {
 public:
  DosBox() : directory_(tkw::test::MakeTempDirectory()) {
    fs::create_directory(Drive());
    fs::copy_file(TKW_DOS_EXE, Drive() / "TKW.EXE");
    fs::copy_file(TKW_DOS_VECTORS_EXE, Drive() / "VECTORS.EXE");
  }
  ~DosBox() {
    Stop();
    if (!::testing::Test::HasFailure()) fs::remove_all(directory_);
  }
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // Runs `batch` from drive C, with COM2 on `modem`'s pseudo-terminal or
  // linked to `modem`'s TCP port when there is one, running the modem
  // meanwhile. False when DOSBox had to be stopped at `limit` or could not
  // be started; `Diagnosis()` then says why.
  bool Run(const std::vector<std::string>& batch, ModemOnDevice* modem,
           std::chrono::seconds limit) {
    std::string com2 = "disabled";
    if (modem) {
      const std::string dev = "/dev/";
      const std::string& path = modem->path();
      com2 = "directserial realport:" + (path.rfind(dev, 0) == 0 ? path.substr(dev.size()) : path);
    }
    return RunWith(batch, modem, com2, limit);
  }
  bool Run(const std::vector<std::string>& batch, ModemOnSocket* modem,
           std::chrono::seconds limit) {
    return RunWith(batch, modem,
                   "nullmodem server:127.0.0.1 port:" + std::to_string(modem->port()) +
                       " transparent:1",
                   limit);
  }
  bool Run(const std::vector<std::string>& batch, std::chrono::seconds limit) {
    return RunWith(batch, nullptr, "disabled", limit);
  }

  // A file on drive C for the batch, by its DOS name.
  void Put(const std::string& name, const std::string& text) const {
    tkw::test::WriteFile((Drive() / name).string(), text);
  }
  // A file the batch left on drive C, by its DOS name.
  std::string File(const std::string& name) const { return ReadFile(Drive() / name); }
  // The errorlevel saved by SaveErrorlevel, or -1 when none was.
  int Errorlevel(const std::string& name) const {
    const std::string text = File(name);
    return text.empty() ? -1 : std::stoi(text);
  }
  std::string Diagnosis() const {
    return diagnosis_ + "\n--- DOSBox's log ---\n" + ReadFile(directory_ / "dosbox.log");
  }

 private:
  bool RunWith(const std::vector<std::string>& batch, ModemHost* modem,
               const std::string& com2, std::chrono::seconds limit) {
    std::string text;
    for (const std::string& line : batch) text += line + "\r\n";
    tkw::test::WriteFile((Drive() / "RUN.BAT").string(), text);
    WriteConfiguration(com2);
    if (!Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (modem) {
        modem->RunFor(kPollInterval);
      } else {
        std::this_thread::sleep_for(kPollInterval);
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        diagnosis_ = "DOSBox ended abnormally (status " + std::to_string(status) + ")";
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Stop();
        diagnosis_ = "DOSBox was stopped after " + std::to_string(limit.count()) +
                     " s; the batch had not finished";
        return false;
      }
    }
  }

  fs::path Drive() const { return directory_ / "c"; }

  void WriteConfiguration(const std::string& com2) const {
    tkw::test::WriteFile(
        (directory_ / "dosbox.conf").string(),
        "[sdl]\noutput=surface\n"
        "[cpu]\ncore=normal\ncputype=auto\ncycles=" + std::string(kCpuCycles) + "\n"
        "[mixer]\nnosound=true\n"
        "[midi]\nmpu401=none\nmididevice=none\n"
        "[sblaster]\nsbtype=none\n"
        "[gus]\ngus=false\n"
        "[speaker]\npcspeaker=false\ntandy=off\n"
        "[joystick]\njoysticktype=none\n"
        "[serial]\nserial1=disabled\nserial2=" + com2 + "\n"
        "[autoexec]\nmount c \"" + Drive().string() + "\"\nc:\ncall RUN.BAT\nexit\n");
  }

  bool Start() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      if (variable.rfind("SDL_", 0) == 0 || variable.rfind("HOME=", 0) == 0) continue;
      environment.push_back(variable);
    }
    // Headless, silent, and its own settings file kept out of the user's.
    environment.push_back("SDL_VIDEODRIVER=dummy");
    environment.push_back("SDL_AUDIODRIVER=dummy");
    environment.push_back("HOME=" + directory_.string());
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string program = TKW_DOSBOX;
    const std::string configuration = (directory_ / "dosbox.conf").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>("-conf"),
                               const_cast<char*>(configuration.c_str()), nullptr};
    const std::string log = (directory_ / "dosbox.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error =
        posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      diagnosis_ = program + " cannot be started (" + std::strerror(error) +
                   "); tools/setup.sh installs DOSBox";
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fs::path directory_;
  pid_t pid_ = -1;
  std::string diagnosis_;
};

// The modem on a pseudo-terminal of its own, COM2's real port. Not the
// emulator's TCP null-modem link where the test allows: a socket takes the
// modem's XOFF into its buffer at once, whether or not the emulated UART
// has it, so a starved DOSBox would seem to ignore an XOFF it has not yet
// been given; the terminal's input queue empties only as fast as the
// emulated UART reads it. DOSBox never sets the terminal's rate, so the
// modem takes every byte at its own receiver's rate and listens for the
// entry sequence at the test's.
std::unique_ptr<ModemOnDevice> ModemOnTerminal(const char* fault = nullptr) {
  tkw::modem::ModemDeviceOptions options;
  options.listen_rate = kDownloadRate;
  options.pty_carries_rate = false;
  if (fault) options.modem.fault = *tkw::modem::ParseModemFault(fault);
  std::string error;
  auto modem = ModemOnDevice::OnNewPseudoTerminal(options, &error);
  EXPECT_TRUE(modem) << error;
  return modem;
}

// The modem on a TCP port of its own, for a session of several programs:
// a terminal keeps what the modem sent after one program ended for the
// next to read, which no wire does (the UART overruns and drops it), and
// the next program's handshake would meet it.
std::unique_ptr<ModemOnSocket> ModemOnLink() {
  tkw::modem::ModemDeviceOptions options;
  options.listen_rate = kDownloadRate;
  std::string error;
  auto modem = ModemOnSocket::Listen("127.0.0.1", 0, options, &error);
  EXPECT_TRUE(modem) << error;
  return modem;
}

tkw::test::TkwResult RunHost(const std::vector<std::string>& args,
                             const std::string& fault = "",
                             const std::string& configuration = "") {
  tkw::test::TkwOptions options;
  options.args = args;
  options.directory = tkw::test::MakeTempDirectory();
  if (!configuration.empty()) {
    tkw::test::WriteFile((fs::path(options.directory) / "orv.cfg").string(), configuration);
  }
  if (!fault.empty()) options.env["TKW_MODEM_FAULT"] = fault;
  auto result = tkw::test::RunTkwProcess(options);
  fs::remove_all(options.directory);
  return result;
}

// Every data byte of the shipped code image where its records put it in the
// modem's flash: the number of bytes that differ, and of those compared.
std::pair<std::size_t, std::size_t> CompareFlashWithCodeImage(
    const tkw::modem::FlashMemory& flash) {
  std::string error;
  const auto image = tkw::payload::ParseHexText(ReadFile(TKW_PAYLOAD_CODE_HEX),
                                                TKW_PAYLOAD_CODE_HEX,
                                                tkw::payload::kMaxCodeBytes, &error);
  EXPECT_TRUE(image) << error;
  if (!image) return {0, 0};
  tkw::modem::RecordReader reader;
  std::uint32_t base = 0;
  std::size_t differing = 0;
  std::size_t compared = 0;
  for (const std::uint8_t byte : image->raw) {
    const auto record = reader.Take(byte);
    if (!record) continue;
    if (record->type == tkw::modem::record::kExtendedSegmentAddress) {
      base = ((record->data[0] << 8) | record->data[1]) * tkw::modem::record::kParagraphBytes;
    } else if (record->type == tkw::modem::record::kData) {
      for (std::size_t i = 0; i < record->count; ++i) {
        ++compared;
        if (flash.Read(base + record->offset + i) != record->data[i]) ++differing;
      }
    }
  }
  return {differing, compared};
}

const std::string kRate = "/B=" + std::to_string(kDownloadRate);

TEST(DosProgram, SwitchesAndUsageMatchTheHostBuild) {
  const std::vector<std::string> refused = {"/X"};
  const std::vector<std::string> usage = {"/?"};
  DosBox dos;
  std::vector<std::string> batch = {"TKW.EXE /X >REFUSED.TXT"};
  for (const auto& line : SaveErrorlevel("REFUSED.RC", 'A')) batch.push_back(line);
  batch.push_back("TKW.EXE /? >USAGE.TXT");
  for (const auto& line : SaveErrorlevel("USAGE.RC", 'B')) batch.push_back(line);
  ASSERT_TRUE(dos.Run(batch, kShortRunLimit)) << dos.Diagnosis();

  const auto host_refused = RunHost(refused);
  const auto host_usage = RunHost(usage);
  ASSERT_FALSE(host_refused.output.empty());
  ASSERT_FALSE(host_usage.output.empty());
  EXPECT_EQ(dos.File("REFUSED.TXT"), host_refused.output);
  EXPECT_EQ(dos.Errorlevel("REFUSED.RC"), host_refused.exit_code);
  EXPECT_EQ(dos.File("USAGE.TXT"), host_usage.output);
  EXPECT_EQ(dos.Errorlevel("USAGE.RC"), host_usage.exit_code);
}

// Vectors and mask before, the download, its exit code, vectors and mask
// after.
std::vector<std::string> DownloadBatch() {
  std::vector<std::string> batch = {"VECTORS.EXE >BEFORE.TXT",
                                    "TKW.EXE /Q " + kRate + " >QUIET.TXT"};
  for (const auto& line : SaveErrorlevel("QUIET.RC", 'A')) batch.push_back(line);
  batch.push_back("VECTORS.EXE >AFTER.TXT");
  return batch;
}

void ExpectMachineLeftAsFound(const DosBox& dos) {
  const std::string before = dos.File("BEFORE.TXT");
  EXPECT_NE(before.find("MASK="), std::string::npos) << before;
  EXPECT_EQ(dos.File("AFTER.TXT"), before);
}

TEST(DosProgram, QuietDownloadSucceedsAndLeavesTheMachineAsFound) {
  auto modem = ModemOnTerminal();
  ASSERT_TRUE(modem);
  DosBox dos;
  ASSERT_TRUE(dos.Run(DownloadBatch(), modem.get(), kDownloadRunLimit)) << dos.Diagnosis();

  EXPECT_EQ(dos.Errorlevel("QUIET.RC"), 0);
  const auto host = RunHost({"/q", kRate});
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_EQ(dos.File("QUIET.TXT"), host.output);
  ExpectMachineLeftAsFound(dos);

  const auto& stages = modem->modem().stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].stage, LoaderStageByte);
  EXPECT_EQ(stages[0].result, kSuccessStatus);
  EXPECT_EQ(stages[1].stage, CodeStageByte);
  EXPECT_EQ(stages[1].result, kSuccessStatus);
  const auto [differing, compared] = CompareFlashWithCodeImage(modem->modem().flash());
  EXPECT_EQ(compared, stages[1].data_bytes);
  EXPECT_EQ(differing, 0u);
}

// DOSBox as the null modem's client connects once per session and never
// again; the one modem it reached must serve every download of the session,
// going back to its loader when the next run's entry sequence arrives in
// command mode. The modem reboots for about 3 s after a download and hears
// nothing meanwhile; the configuration file's 4-second pause covers that,
// as it does for a user who flashes and configures modem after modem.
TEST(DosProgram, OneDosBoxSessionDownloadsTwiceThroughOneModem) {
  constexpr char kConfiguration[] = "ATI\r\n";
  auto modem = ModemOnLink();
  ASSERT_TRUE(modem);
  DosBox dos;
  dos.Put("ORV.CFG", kConfiguration);
  std::vector<std::string> batch = {"TKW.EXE /Q " + kRate + " >FIRST.TXT"};
  for (const auto& line : SaveErrorlevel("FIRST.RC", 'A')) batch.push_back(line);
  batch.push_back("TKW.EXE /Q " + kRate + " >SECOND.TXT");
  for (const auto& line : SaveErrorlevel("SECOND.RC", 'B')) batch.push_back(line);
  ASSERT_TRUE(dos.Run(batch, modem.get(), 2 * kDownloadRunLimit)) << dos.Diagnosis();

  const auto host = RunHost({"/q", kRate}, "", kConfiguration);
  EXPECT_EQ(host.exit_code, 0);
  EXPECT_NE(host.output.find("ATI"), std::string::npos) << host.output;
  for (const char* run : {"FIRST", "SECOND"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(dos.Errorlevel(std::string(run) + ".RC"), 0);
    EXPECT_EQ(dos.File(std::string(run) + ".TXT"), host.output);
  }
  const auto& stages = modem->modem().stages();
  ASSERT_EQ(stages.size(), 4u);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stages[i].stage, i % 2 == 0 ? LoaderStageByte : CodeStageByte);
    EXPECT_EQ(stages[i].result, kSuccessStatus);
  }
}

TEST(DosProgram, ImageTheModemRejectsEndsWithItsStatusAndLeavesTheMachineAsFound) {
  auto modem = ModemOnTerminal("bad-crc");
  ASSERT_TRUE(modem);
  DosBox dos;
  ASSERT_TRUE(dos.Run(DownloadBatch(), modem.get(), kDownloadRunLimit)) << dos.Diagnosis();

  EXPECT_EQ(dos.Errorlevel("QUIET.RC"), kBadCrcStatus);
  const auto host = RunHost({"/q", kRate}, "bad-crc");
  EXPECT_EQ(host.exit_code, kBadCrcStatus);
  EXPECT_EQ(dos.File("QUIET.TXT"), host.output);
  ExpectMachineLeftAsFound(dos);

  const auto& stages = modem->modem().stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[1].result, kBadCrcStatus);
}

}  // namespace
