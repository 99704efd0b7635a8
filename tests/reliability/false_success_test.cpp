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

#include "control/status.h"
#include "program/program.h"
#include "protocol/guards.h"
#include "support/scripted_openings.h"
#include "support/scripted_run.h"

namespace tkw::test {
namespace {

// A far end that opens every stage as the modem's loader does and then gives
// the two erase reports it is told.
OpeningScript WithEraseReports(std::vector<std::uint8_t> reports) {
  OpeningScript script;
  script.statuses = std::move(reports);
  return script;
}

TEST_F(ScriptedRunTest, ASuccessCodeForAnEraseReportIsNoSuccess) {
  ScriptedOpenings openings(peer(), WithEraseReports({21, kStatusSuccess}));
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
  ScriptedOpenings openings(peer(), WithEraseReports({21, 0}));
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
