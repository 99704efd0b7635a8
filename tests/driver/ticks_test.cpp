// The tick countdowns and the keyboard lock on the emulated PC.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/i8042_regs.h"
#include "driver_fixture.h"

namespace tkw::test {
namespace {

constexpr emu::Nanoseconds kTick = 54'925'401;  // rounded down
constexpr int kKeyboardIrq = kbc::kIrqLine;
constexpr std::uint16_t kKeyboardData = kbc::kDataPort;
constexpr std::uint16_t kKeyboardStatus = kbc::kStatusPort;
constexpr std::uint8_t kOutputFull = kbc::kStatusOutputFull;

class TicksTest : public ::testing::Test {
 protected:
  emu::Machine& machine() { return world_.machine(); }
  // Polls until `count` more timer ticks have been handled.
  void RunTicks(std::uint64_t count) {
    const std::uint32_t end = machine().bios_tick_count() + static_cast<std::uint32_t>(count);
    while (machine().bios_tick_count() < end) machine().InterruptPoint(false);
  }

  DriverWorld world_;
};

TEST_F(TicksTest, CountdownReadsZeroAfterTheNthTickFollowingTheStore) {
  SerialInstall();
  for (std::uint16_t n : {1, 2, 12, 23, 180}) {
    SCOPED_TRACE(n);
    // Store somewhere inside a tick period, not on its edge.
    world_.RunFor(kTick / 3);
    TimeoutCountdown = n;
    const std::uint32_t stored_at = machine().bios_tick_count();
    const emu::Nanoseconds stored_time = world_.clock().Now();
    while (TimeoutCountdown != 0) machine().InterruptPoint(false);
    EXPECT_EQ(machine().bios_tick_count() - stored_at, n);
    const emu::Nanoseconds waited = world_.clock().Now() - stored_time;
    EXPECT_GT(waited, (n - 1) * kTick);
    EXPECT_LE(waited, n * kTick + emu::kMillisecond);
  }
}

TEST_F(TicksTest, CountdownsRunOnlyWhileTheDriverIsInstalledAndNeverWrap) {
  TimeoutCountdown = 5;
  RunTicks(3);
  EXPECT_EQ(TimeoutCountdown, 5) << "counted before SerialInstall";
  SerialInstall();
  TimeoutCountdown = 2;
  DelayCountdown = 0;
  RunTicks(10);
  EXPECT_EQ(TimeoutCountdown, 0);
  EXPECT_EQ(DelayCountdown, 0);
  SerialRemove();
  QuietCountdown = 5;
  RunTicks(3);
  EXPECT_EQ(QuietCountdown, 5) << "counted after SerialRemove";
}

TEST_F(TicksTest, EveryTickCountsAllThreeDownThenCallsThePreviousHandlerOnce) {
  // The handler that was on the user tick vector before: it sees the
  // countdowns as they are after the tick's decrements.
  std::vector<std::array<std::uint16_t, 3>> seen;
  machine().WriteVector(kTickVector,
                        machine().RegisterHandler(emu::segments::kProgram, [&] {
                          seen.push_back({TimeoutCountdown, DelayCountdown,
                                          QuietCountdown});
                        }));
  SerialInstall();
  world_.RunFor(kTick / 2);
  seen.clear();
  TimeoutCountdown = 3;
  DelayCountdown = 2;
  QuietCountdown = 1;
  RunTicks(5);
  const std::vector<std::array<std::uint16_t, 3>> expected = {
      {2, 1, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(seen, expected);
  SerialRemove();
  RunTicks(2);
  EXPECT_EQ(seen.size(), 7u) << "the previous handler lost its ticks";
}

// A keyboard controller whose status the test sets, recording the reads.
// Mapped over ports 0x60 to 0x64: offset 0 is the data port, 4 the status.
class FakeKeyboardController : public emu::PortDevice {
 public:
  static constexpr std::uint16_t kData = 0;
  static constexpr std::uint16_t kStatus = kKeyboardStatus - kKeyboardData;
  std::uint8_t ReadPort(std::uint16_t offset) override {
    reads.push_back(offset);
    return offset == kStatus ? status : data;
  }
  void WritePort(std::uint16_t, std::uint8_t) override {}

  std::uint8_t status = 0;
  std::uint8_t data = 0x1E;
  std::vector<std::uint16_t> reads;
};

struct LockCase {
  std::uint8_t status;
  bool reads_data;
};

TEST_F(TicksTest, KeyboardLockTakesTheByteOnlyWhenTheBufferIsFull) {
  FakeKeyboardController controller;
  machine().MapPorts(kKeyboardData, FakeKeyboardController::kStatus + 1, &controller);
  int previous_calls = 0;
  machine().WriteVector(kKeyboardVector,
                        machine().RegisterHandler(emu::segments::kBios, [&] {
                          ++previous_calls;
                          machine().Out(emu::pic::kCommandPort,
                                        emu::pic::kNonSpecificEoi);
                        }));
  KeyboardLockInstall();
  const std::vector<LockCase> cases = {
      {0x00, false}, {kOutputFull, true}, {0x1C, false}, {0x1D, true}};
  for (const LockCase& c : cases) {
    SCOPED_TRACE(int{c.status});
    controller.status = c.status;
    controller.reads.clear();
    machine().pic().Pulse(kKeyboardIrq);
    machine().InterruptPoint(false);
    const std::vector<std::uint16_t> expected =
        c.reads_data ? std::vector<std::uint16_t>{FakeKeyboardController::kStatus,
                                                 FakeKeyboardController::kData}
                     : std::vector<std::uint16_t>{FakeKeyboardController::kStatus};
    EXPECT_EQ(controller.reads, expected);
    EXPECT_EQ(machine().pic().isr(), 0) << "no end-of-interrupt";
  }
  EXPECT_EQ(previous_calls, 0);
  KeyboardLockRemove();
  machine().pic().Pulse(kKeyboardIrq);
  machine().InterruptPoint(false);
  EXPECT_EQ(previous_calls, 1);
}

TEST_F(TicksTest, KeyboardLockInstallAndRemoveGiveTheCallerItsFlagBack) {
  for (bool flag : {false, true}) {
    machine().set_interrupt_flag(flag);
    KeyboardLockInstall();
    EXPECT_EQ(machine().interrupt_flag(), flag);
    EXPECT_EQ(machine().ReadVector(kKeyboardVector), HandlerAddress(KeyboardLock));
    KeyboardLockRemove();
    EXPECT_EQ(machine().interrupt_flag(), flag);
    EXPECT_NE(machine().ReadVector(kKeyboardVector), HandlerAddress(KeyboardLock));
  }
}

}  // namespace
}  // namespace tkw::test
