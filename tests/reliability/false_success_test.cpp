// A far end must never make tkw report a download as successful that was
// not. Guarded here:
//
//   - a 20 as the second erase report must not stop the stages with status
//     20 (success, exit code 0, with nothing sent);
//   - a 0 as the last status (an erase report or a verdict) must not give
//     exit code 0.
//
// The third way, a verdict taken while the image's tail still waits, is
// guarded in transmit_tail_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/program.h"
#include "control/status.h"
#include "protocol/guards.h"
#include "scripted_run.h"

namespace tkw::test {
namespace {

constexpr emu::Nanoseconds kTick = emu::timer::TickTime(1);
constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint32_t kProbeRate = 19'200;
constexpr std::uint32_t kEchoRate = 9'600;
constexpr std::uint8_t kIdent[] = {0x05, 13, 0, 0x0A};

// A far end that opens every stage as the modem's loader does and then gives
// the two erase reports it is told.
class ScriptedOpenings {
 public:
  ScriptedOpenings(ScriptedPeer& peer, std::vector<std::uint8_t> reports)
      : peer_(peer), reports_(std::move(reports)) {
    peer_.OnReceive([this](emu::LineByte byte) { Answer(byte); });
  }

 private:
  void Answer(emu::LineByte byte) {
    if (byte.rate == kUserRate && byte.value == EntrySequence[EntrySequenceLength - 1]) {
      peer_.SendAfter(emu::kMillisecond, ReadyAnswers[0], kUserRate);
    } else if (byte.rate == kProbeRate && byte.value == ProbeByte) {
      // After the PC's two-tick discard, then back at its own rate.
      peer_.SendAfter(3 * kTick, ProbeByte, kEchoRate);
      for (std::uint8_t ident : kIdent) {
        peer_.SendAfter(3 * kTick + 20 * emu::kMillisecond, ident, kUserRate);
      }
      selection_bytes_ = 0;
    } else if (selection_bytes_ >= 0 && ++selection_bytes_ == 1 + ConfirmLength) {
      for (std::size_t i = 0; i < reports_.size(); ++i) {
        peer_.SendAfter((i + 1) * 100 * emu::kMillisecond, reports_[i], kUserRate);
      }
      selection_bytes_ = -1;
    }
  }

  ScriptedPeer& peer_;
  std::vector<std::uint8_t> reports_;
  int selection_bytes_ = -1;
};

TEST_F(ScriptedRunTest, ASuccessCodeForAnEraseReportIsNoSuccess) {
  ScriptedOpenings openings(peer(), {21, kStatusSuccess});
  const int exit_code = RunQuiet();
  EXPECT_EQ(CurrentStatus, kStatusUnexpectedByte);
  EXPECT_EQ(exit_code, kStatusUnexpectedByte);
  EXPECT_EQ(Output(),
            "  Looking for modem...\r\n"
            "  ERROR(31) Unknown message encountered\r\n\r\n");
  // Nothing went out after the stage selection: no image at all.
  EXPECT_EQ(peer().heard().size(), EntrySequenceLength + 1u + 1u + ConfirmLength);
}

TEST_F(ScriptedRunTest, AZeroForTheLastStatusEndsWithANonzeroCode) {
  ScriptedOpenings openings(peer(), {21, 0});
  EXPECT_EQ(RunQuiet(), kStatusUnknownMessage);
  EXPECT_EQ(CurrentStatus, 0);
}

TEST(ExitCodeTest, IsZeroForSuccessAlone) {
  for (int status = -32768; status <= 32767; ++status) {
    const int code = ProgramExitCode(static_cast<StatusCode>(status));
    EXPECT_EQ(code == 0, status == kStatusSuccess) << "status " << status;
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 255);
  }
}

}  // namespace
}  // namespace tkw::test
