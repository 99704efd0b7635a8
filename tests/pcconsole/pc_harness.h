// An emulated PC in the test's own process, with host descriptors the test
// holds the other ends of: keys from a pipe, standard output on a pipe (a DOS
// file) or on a pseudo-terminal (the DOS console).
#ifndef TKW_TESTS_PCCONSOLE_PC_HARNESS_H
#define TKW_TESTS_PCCONSOLE_PC_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "station/station.h"
#include "support/pc_config.h"

namespace tkw::test {

enum class Output { kPipe, kTerminal };

inline station::PcConfig FastPc() {
  station::PcConfig config;
  config.clock_mode = emu::ClockMode::kFast;
  return config;
}

class PcHarness : public ::testing::Test {
 protected:
  // Keys already waiting on standard input, and whether it ends after them.
  void Start(Output output = Output::kPipe, std::string_view input = "",
             bool input_ends = true) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    input_read_ = in[0];
    input_write_ = in[1];
    if (!input.empty()) {
      ASSERT_EQ(write(input_write_, input.data(), input.size()),
                static_cast<ssize_t>(input.size()));
    }
    if (input_ends) EndInput();
    int out;
    if (output == Output::kTerminal) {
      ASSERT_EQ(openpty(&output_read_, &out, nullptr, nullptr, nullptr), 0);
      // Raw on the test's side too, so that what is read is exactly what
      // the console wrote.
      struct termios raw;
      tcgetattr(out, &raw);
      cfmakeraw(&raw);
      tcsetattr(out, TCSANOW, &raw);
    } else {
      int pipe_fds[2];
      ASSERT_EQ(pipe(pipe_fds), 0);
      output_read_ = pipe_fds[0];
      out = pipe_fds[1];
    }
    output_write_ = out;
    fcntl(output_read_, F_SETFL, O_NONBLOCK);
    pc_ = BuildStation(FastPc(), emu::PcHostIo{input_read_, output_write_, output_write_});
  }

  void TearDown() override {
    pc_.reset();
    for (int* fd : {&input_read_, &input_write_, &output_read_, &output_write_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // Ends the PC (its shutdown, as at the end of a run), keeping the
  // descriptors so that what it wrote on the way out can be read.
  void StopPc() { pc_.reset(); }

  void EndInput() {
    if (input_write_ >= 0) close(input_write_);
    input_write_ = -1;
  }

  // What reached the host since the last call. On a terminal the bytes pass
  // through the kernel's pseudo-terminal, so a marker written after them
  // says when all have arrived.
  std::string Written() {
    constexpr std::string_view kMarker = "\x01<end>\x01";
    const bool terminal = isatty(output_write_);
    if (terminal) {
      EXPECT_EQ(write(output_write_, kMarker.data(), kMarker.size()),
                static_cast<ssize_t>(kMarker.size()));
    }
    std::string text;
    for (;;) {
      char buffer[4096];
      const ssize_t n = read(output_read_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (!terminal || text.find(kMarker) != std::string::npos) break;
      struct pollfd ready = {output_read_, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) {
        ADD_FAILURE() << "the terminal side went quiet";
        break;
      }
    }
    if (terminal) text.erase(text.find(kMarker));
    return text;
  }

  // Runs the machine for a stretch of virtual time.
  void RunFor(emu::Nanoseconds time) {
    const emu::Nanoseconds until = machine().clock().Now() + time;
    while (machine().clock().Now() < until) machine().InterruptPoint(false);
  }

  station::Station& pc() { return *pc_; }
  emu::Machine& machine() { return pc_->machine(); }
  emu::Keyboard& keyboard() { return pc_->keyboard(); }
  emu::Console& console() { return pc_->console(); }
  int input_write() const { return input_write_; }
  int input_read() const { return input_read_; }

 private:
  std::unique_ptr<station::Station> pc_;
  int input_read_ = -1;
  int input_write_ = -1;
  int output_read_ = -1;
  int output_write_ = -1;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_PCCONSOLE_PC_HARNESS_H
