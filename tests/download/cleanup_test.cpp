// Whatever the modem does, a download gives the machine back as it found it:
// the vectors it hooked, the interrupt mask, and a normal cursor.
#include <gtest/gtest.h>

#include "modem/faults.h"
#include "program/program.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

// Runs TkwMain inside the test process against an emulated PC, so the machine can be inspected
// once the program returns. Each parameter pairs a modem fault with the exit code it must produce;
// the fixture configures the modem from it, and the test compares the machine before and after the
// run. The fault-free case passes through the same checks as the failing ones.
constexpr std::uint8_t kKeyboardVector = 0x09;
constexpr std::uint8_t kUserTickVector = 0x1C;
constexpr std::uint8_t kCom2Vector = 0x0B;
constexpr std::uint16_t kPicMaskPort = pic::kDataPort;
constexpr std::uint8_t kCursorHiddenBit = 0x20;

struct CleanupCase {
  const char* fault;
  int exit_code;
};

class DownloadCleanup : public PcTest, public ::testing::WithParamInterface<CleanupCase> {
 protected:
  DownloadCleanup() {
    // The array counts from zero, so index 1 is COM2, whose vector the test watches. Googletest
    // constructs the fixture before calling SetUp, so the configuration is already complete there.
    config_.com[1] = station::ComAttachment::kModem;
    config_.modem_fault = *modem::ParseModemFault(GetParam().fault);
  }
};

TEST_P(DownloadCleanup, GivesTheMachineBack) {
  emu::Machine& m = pc().machine();
  // The state is saved before the run because the comparison is with what this machine started
  // with, not with fixed values.
  const FarPointer keyboard = m.ReadVector(kKeyboardVector);
  const FarPointer tick = m.ReadVector(kUserTickVector);
  const FarPointer line = m.ReadVector(kCom2Vector);
  const std::uint8_t mask = m.BusRead(kPicMaskPort);
  const char* args[] = {"tkw", "/p"};
  EXPECT_EQ(TkwMain(2, args), GetParam().exit_code);
  EXPECT_TRUE(m.ReadVector(kKeyboardVector) == keyboard);
  EXPECT_TRUE(m.ReadVector(kUserTickVector) == tick);
  EXPECT_TRUE(m.ReadVector(kCom2Vector) == line);
  EXPECT_EQ(m.BusRead(kPicMaskPort), mask);
  EXPECT_EQ(pc().console().cursor_start() & kCursorHiddenBit, 0) << "cursor normal";
  EXPECT_TRUE(m.interrupt_flag());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadCleanup,
    ::testing::Values(CleanupCase{"none", 0}, CleanupCase{"silent", 15},
                      CleanupCase{"platform", 16}, CleanupCase{"erase-error", 27},
                      CleanupCase{"no-erase-report", 13}, CleanupCase{"line-checksum", 24},
                      CleanupCase{"stray-byte", 32}, CleanupCase{"xoff-stall", 13},
                      CleanupCase{"loader-bad-crc", 25}, CleanupCase{"no-restart", 15}),
    [](const auto& info) {
      // Googletest doesn't allow dashes in test names, so "line-checksum" becomes "line_checksum".
      std::string name = info.param.fault;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace tkw::test
