// tkw with its standard output redirected, run by a user at a terminal: the
// terminal (a tmux pane here, a real terminal emulator) still shows the
// console, and the file gets what DOS writes to standard output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/tkw_process.h"

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

// Only a bound against a run that never shows what is awaited; no result
// depends on it.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr auto kLook = std::chrono::milliseconds(50);

std::string Capture(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
  }
  return output;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A tmux server of its own with one pane that runs a shell command in a
// directory of its own; the pane stays after the command ends.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& command) : directory_(MakeTempDirectory()) {
    static std::atomic<int> serial{0};
    socket_ = "tkw-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string script = directory_ + "/run.sh";
    std::ofstream(script) << "cd '" << directory_ << "'\n"
                          << "export TKW_CLOCK=fast\n"
                          << "unset TKW_COM1 TKW_COM2 TKW_COM3 TKW_COM4 TKW_MODEM_FAULT "
                             "TKW_TRACE TKW_LINE_NOISE\n"
                          << command << "\n"
                          << "echo $? > rc\n"
                          << "exec sleep 600\n";
    Tmux("new-session -d -x 100 -y 30 'sh " + script + "'");
  }
  ~TmuxPane() {
    Tmux("kill-server");
    fs::remove_all(directory_);
  }

  std::string Tmux(const std::string& arguments) const {
    return Capture("env -u TMUX tmux -L " + socket_ + " " + arguments + " 2>&1");
  }
  std::string Screen() const { return Tmux("capture-pane -p"); }
  std::string Format(const std::string& format) const {
    std::string value = Tmux("display-message -p '" + format + "'");
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  void Keys(const std::string& keys) const { Tmux("send-keys -l '" + keys + "'"); }

  bool WaitForScreen(const std::string& text) const {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; });
  }
  // The command's exit code, once it has ended.
  int ExitCode() const {
    std::string rc;
    WaitFor([&] { return !(rc = ReadText(directory_ + "/rc")).empty(); });
    return rc.empty() ? -1 : std::atoi(rc.c_str());
  }
  std::string File(const std::string& name) const { return ReadText(directory_ + "/" + name); }

 private:
  template <typename Done>
  static bool WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kLook);
    }
    return true;
  }

  std::string directory_;
  std::string socket_;
};

class RedirectedOutput : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (tools/setup.sh installs it)";
  }
};

const std::string kTkw = TKW_BINARY;
constexpr char kPrompt[] = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";
// As the pane shows it: without the spaces at the line's end.
constexpr char kPromptShown[] = "DOWNLOAD USING THESE SETTINGS? (Y/N) :";

TEST_F(RedirectedOutput, TerminalShowsTheConsoleAndTheFileGetsWhatDosWrites) {
  TmuxPane pane(kTkw + " > out.log");
  ASSERT_TRUE(pane.WaitForScreen(kPromptShown)) << pane.Screen();
  pane.Keys("y");
  ASSERT_TRUE(pane.WaitForScreen("Modem reports successful download!")) << pane.Screen();
  EXPECT_EQ(pane.ExitCode(), 0);
  const std::string screen = pane.Screen();
  // The answer's echo and the progress bar's full cells, on the screen.
  EXPECT_NE(screen.find(std::string(kPrompt) + "Y"), std::string::npos) << screen;
  std::string bar;
  for (int i = 0; i < 50; ++i) bar += "\u2588";
  EXPECT_NE(screen.find("  " + bar + "\n"), std::string::npos) << screen;

  const std::string file = pane.File("out.log");
  // DOS's bytes: CR LF line ends, the prompt, and no echo (the BIOS put it
  // on the screen only).
  EXPECT_NE(file.find("Current Settings :\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find(std::string(kPrompt) + "\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  Modem reports successful download!\r\n"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << "escape sequences in the file";
  // Written in the order the program wrote: the empty cells, the way back,
  // then the full cells.
  const auto empty = file.find("\xB0\xB0\xB0");
  const auto full = file.find("\xDB\xDB\xDB");
  ASSERT_NE(empty, std::string::npos);
  ASSERT_NE(full, std::string::npos);
  EXPECT_LT(empty, full);
}

TEST_F(RedirectedOutput, CreditsPageIsOnTheTerminalAndTheTerminalComesBack) {
  TmuxPane pane(kTkw + " /orv > out.log");
  ASSERT_TRUE(pane.WaitForScreen("Hit any key...")) << pane.Screen();
  EXPECT_EQ(pane.Format("#{alternate_on}"), "1");
  pane.Keys("x");
  EXPECT_EQ(pane.ExitCode(), 3);
  EXPECT_EQ(pane.Format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.Format("#{cursor_flag}"), "1");
  EXPECT_EQ(pane.File("out.log").find("Hit any key"), std::string::npos);
}

// A pipe's reader (tee, a pager) puts the text on the terminal itself: the
// console is not shown a second time.
TEST_F(RedirectedOutput, PipeIsNotMirrored) {
  TmuxPane pane(kTkw + " /q /p | cat > out.log");
  EXPECT_EQ(pane.ExitCode(), 0);
  EXPECT_NE(pane.File("out.log").find("Modem reports successful download!"), std::string::npos);
  EXPECT_EQ(pane.Screen().find("Modem reports"), std::string::npos) << pane.Screen();
}

// Without a terminal on standard input no one is there to see a screen.
TEST_F(RedirectedOutput, InputFromAFileIsNotMirrored) {
  TmuxPane pane("printf y | " + kTkw + " > out.log");
  EXPECT_EQ(pane.ExitCode(), 0);
  EXPECT_NE(pane.File("out.log").find(kPrompt), std::string::npos);
  EXPECT_EQ(pane.Screen().find("Current Settings"), std::string::npos) << pane.Screen();
}

}  // namespace
}  // namespace tkw::test
