// An emulated PC in the test's own process, its standard output on a pipe
// (a DOS file) or a pseudo-terminal (the console), and its standard input at
// end of file, so that keys come only from Type().
#ifndef TKW_TESTS_SUPPORT_PC_FIXTURE_H
#define TKW_TESTS_SUPPORT_PC_FIXTURE_H

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "control/settings.h"
#include "control/status.h"
#include "station/core_state.h"
#include "station/station.h"
#include "support/tkw_process.h"
#include "support/pc_config.h"

namespace tkw::test {

// tkw with these arguments and keys, on the fast clock, with no modem on
// any line: these runs are about what happens before the modem answers, and
// a download that starts ends at once with a failed handshake.
inline TkwResult RunTkw(const std::vector<std::string>& args, const std::string& keys) {
  TkwOptions options;
  options.args = args;
  options.keys = keys;
  options.env["TKW_COM2"] = "none";
  return RunTkwProcess(options);
}

class PcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    int in[2];
    if (terminal_output_) {
      // The DOS console: what the program writes shows on the screen model.
      ASSERT_EQ(openpty(&out[0], &out[1], nullptr, nullptr, nullptr), 0);
    } else {
      ASSERT_EQ(pipe(out), 0);
    }
    ASSERT_EQ(pipe(in), 0);
    close(in[1]);
    input_fd_ = in[0];
    output_read_fd_ = out[0];
    output_write_fd_ = out[1];
    fcntl(output_read_fd_, F_SETFL, O_NONBLOCK);
    pc_ = BuildStation(config_, emu::PcHostIo{input_fd_, output_write_fd_, 2},
                       emu::MachineOptions{});
    ResetCoreState();
    ConsoleInit();
  }

  void TearDown() override {
    pc_.reset();
    close(input_fd_);
    close(output_read_fd_);
    close(output_write_fd_);
  }

  // What reached the host so far, without flushing the program's stream.
  std::string Written() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(output_read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string result;
    result.swap(written_);
    return result;
  }

  // Everything the program wrote, stream flushed.
  std::string Output() {
    ConsoleFlush();
    return Written();
  }

  void Type(std::string_view keys) {
    for (char key : keys) pc_->keyboard().Type(static_cast<std::uint8_t>(key));
  }

  // One text row of the screen model (0-based), trailing spaces removed.
  std::string ScreenRow(int row) {
    std::string text;
    for (int column = 0; column < emu::Console::kColumns; ++column) {
      text.push_back(static_cast<char>(pc_->console().At(row, column).character));
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  station::Station& pc() { return *pc_; }

  // Set by a fixture's constructor: standard output on a pseudo-terminal.
  bool terminal_output_ = false;
  // The machine, as a fixture's constructor may change it: by default the
  // fast clock and nothing on any COM line.
  station::PcConfig config_ = [] {
    station::PcConfig config;
    config.clock_mode = emu::ClockMode::kFast;
    config.com[1] = station::ComAttachment::kNone;
    return config;
  }();

 private:
  std::unique_ptr<station::Station> pc_;
  int input_fd_ = -1;
  int output_read_fd_ = -1;
  int output_write_fd_ = -1;
  std::string written_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_PC_FIXTURE_H
