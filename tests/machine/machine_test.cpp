#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/machine.h"

namespace tkw::emu {
namespace {

constexpr int kTestLine = 5;
constexpr std::uint8_t kTestVector = pic::kVectorBase + kTestLine;

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() { machine_.pic().set_imr(0); }
  Machine machine_;
};

TEST_F(MachineTest, TimerTicksAtTheStandardRate) {
  // One virtual minute of polling: 60 s * 1,193,182 / 65,536 = 1092.4 ticks.
  std::uint32_t at_one_minute = 0;
  bool done = false;
  machine_.clock().ScheduleAt(60 * kSecond, [&] {
    at_one_minute = machine_.bios_tick_count();
    done = true;
  });
  while (!done) machine_.InterruptPoint(false);
  EXPECT_EQ(at_one_minute, 1092u);
  EXPECT_EQ(timer::TickTime(1), 54'925'401u);
  EXPECT_EQ(timer::TickTime(1092), 59'978'538'060u);
}

TEST_F(MachineTest, TimerChainsToUserTickAndEndsTheInterrupt) {
  int user_ticks = 0;
  machine_.WriteVector(timer::kUserTickVector,
                       machine_.RegisterHandler(segments::kProgram, [&] {
                         ++user_ticks;
                         EXPECT_FALSE(machine_.interrupt_flag());
                       }));
  while (machine_.timer_ticks() < 5) machine_.InterruptPoint(false);
  machine_.InterruptPoint(false);
  EXPECT_EQ(user_ticks, 5);
  EXPECT_EQ(machine_.pic().isr(), 0);
}

TEST_F(MachineTest, DeliversOnlyAtInterruptPointsWithTheFlagSet) {
  std::vector<std::uint64_t> delivered_at;
  machine_.WriteVector(kTestVector,
                       machine_.RegisterHandler(segments::kProgram, [&] {
                         delivered_at.push_back(machine_.points());
                         machine_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
                       }));
  machine_.set_interrupt_flag(false);
  machine_.pic().Pulse(kTestLine);
  machine_.InterruptPoint(true);
  machine_.InterruptPoint(true);
  EXPECT_TRUE(delivered_at.empty()) << "delivered with the flag clear";
  // Setting the flag is where the processor takes the waiting request.
  machine_.set_interrupt_flag(true);
  ASSERT_EQ(delivered_at.size(), 1u);
  EXPECT_EQ(delivered_at[0], 2u);
  // A request raised between points waits for the next point.
  machine_.pic().Pulse(kTestLine);
  EXPECT_EQ(delivered_at.size(), 1u);
  machine_.InterruptPoint(true);
  EXPECT_EQ(delivered_at.size(), 2u);
}

TEST_F(MachineTest, HandlersNeverNest) {
  int depth = 0;
  int max_depth = 0;
  int calls = 0;
  machine_.WriteVector(kTestVector,
                       machine_.RegisterHandler(segments::kProgram, [&] {
                         ++depth;
                         ++calls;
                         max_depth = std::max(max_depth, depth);
                         // A higher-priority request and points inside the
                         // handler: the flag is clear, so nothing nests.
                         machine_.pic().Pulse(3);
                         for (int i = 0; i < 10; ++i) machine_.InterruptPoint(true);
                         machine_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
                         --depth;
                       }));
  machine_.WriteVector(pic::kVectorBase + 3,
                       machine_.RegisterHandler(segments::kProgram, [&] {
                         ++depth;
                         max_depth = std::max(max_depth, depth);
                         machine_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
                         --depth;
                       }));
  machine_.pic().Pulse(kTestLine);
  machine_.InterruptPoint(true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(max_depth, 1);
  EXPECT_TRUE(machine_.interrupt_flag());
}

TEST_F(MachineTest, IdleSkipKeepsEventsInOrderAndOnTime) {
  std::vector<Nanoseconds> fired;
  for (Nanoseconds at : {5 * kMillisecond, 7 * kMillisecond, 300 * kMillisecond}) {
    machine_.clock().ScheduleAt(at, [&, at] {
      EXPECT_EQ(machine_.clock().Now(), at);
      fired.push_back(at);
    });
  }
  std::uint64_t polls = 0;
  while (fired.size() < 3) {
    machine_.InterruptPoint(false);
    ++polls;
  }
  EXPECT_EQ(fired, (std::vector<Nanoseconds>{5 * kMillisecond, 7 * kMillisecond,
                                             300 * kMillisecond}));
  // 300 ms of pure polling at 1 us a point would be 300,000 points.
  EXPECT_LT(polls, 20'000u);
}

TEST_F(MachineTest, EmptyPortsReadHigh) {
  EXPECT_EQ(machine_.In(0x3F8), 0xFF);
  EXPECT_EQ(machine_.In(0x0278), 0xFF);
}

TEST_F(MachineTest, VectorTableStartsWithBiosHandlersEverywhere) {
  for (int vector = 0; vector < 256; ++vector) {
    EXPECT_TRUE(machine_.IsRegistered(machine_.ReadVector(vector))) << vector;
  }
  EXPECT_EQ(machine_.ReadVector(timer::kVector).segment, segments::kBios);
}

void ProgramHandler() {}

TEST_F(MachineTest, ProgramHandlerKeepsOneAddress) {
  const FarPointer first = machine_.ProgramHandlerAddress(ProgramHandler);
  EXPECT_EQ(machine_.ProgramHandlerAddress(ProgramHandler), first);
  EXPECT_EQ(first.segment, segments::kProgram);
}

TEST(ClockTest, EventsAtOneTimeFireInSchedulingOrder) {
  Clock clock;
  std::vector<int> order;
  clock.ScheduleAt(10, [&] { order.push_back(1); });
  const auto cancelled = clock.ScheduleAt(10, [&] { order.push_back(2); });
  clock.ScheduleAt(10, [&] { order.push_back(3); });
  clock.ScheduleAt(5, [&] { order.push_back(0); });
  clock.Cancel(cancelled);
  clock.Advance(10);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(clock.Now(), 10u);
}


// The real clock's stall, on a wall clock of the test's own: a sleep that
// wakes late and a pass of the loop that takes long (or a process that was
// stopped meanwhile) are both the time the clock fell behind the wall.
struct StallCase {
  std::string name;
  // A sleep that ends this late, and the virtual time of the first sleep
  // after which it comes (0: none).
  Nanoseconds late_wake = 0;
  Nanoseconds late_wake_after = 0;
  // The pass of the loop at this virtual time (0: none) takes this long.
  Nanoseconds long_pass = 0;
  Nanoseconds long_pass_at = 0;
  // The pass at `long_pass_at` was a wait for a line's far end, excused.
  bool pass_excused = false;
  Nanoseconds expected = 0;
};

TEST(ClockTest, RealClockKeepsItsLongestStallBehindTheWall) {
  const std::vector<StallCase> cases = {
      {"on time", 0, 0, 0, 0, false, 0},
      {"a sleep that woke 300 ms late", 300 * kMillisecond, 2 * kSecond, 0, 0, false,
       300 * kMillisecond},
      {"a pass of 500 ms", 0, 0, 500 * kMillisecond, 3 * kSecond, false, 500 * kMillisecond},
      {"the longer of the two", 300 * kMillisecond, 1 * kSecond, 800 * kMillisecond,
       4 * kSecond, false, 800 * kMillisecond},
      {"a wait for the far end", 0, 0, 500 * kMillisecond, 3 * kSecond, true, 0},
      {"a late wake after a wait for the far end was caught up", 300 * kMillisecond,
       4 * kSecond, 500 * kMillisecond, 3 * kSecond, true, 300 * kMillisecond},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock(ClockMode::kReal);
    Nanoseconds wall = 0;
    bool woke_late = false;
    std::vector<Nanoseconds> found;
    clock.SetWallClock([&wall] { return wall; });
    clock.SetIdleWait([&](std::chrono::nanoseconds ahead) {
      wall += static_cast<Nanoseconds>(ahead.count());
      if (c.late_wake != 0 && !woke_late && clock.Now() >= c.late_wake_after) {
        woke_late = true;
        wall += c.late_wake;
      }
    });
    clock.SetStallHook([&found](Nanoseconds stall, bool) { found.push_back(stall); });
    if (c.long_pass != 0) {
      clock.ScheduleAt(c.long_pass_at, [&] {
        wall += c.long_pass;
        if (c.pass_excused) clock.ExcuseWait(c.long_pass);
      });
    }
    // A download's worth of polling: the clock moves in small steps.
    while (clock.Now() < 6 * kSecond) clock.Advance(50 * kMicrosecond);
    // The clock looks at the wall every millisecond of its own time: a
    // long pass is seen that much later, at most.
    EXPECT_GE(clock.longest_stall() + kMillisecond, c.expected);
    EXPECT_LE(clock.longest_stall(), c.expected);
    if (c.expected != 0) {
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found.back(), clock.longest_stall());
    }
  }
}

TEST(ClockTest, StallAtTheVeryEndIsCountedWhenLookedFor) {
  // The far end gives up during a stall and the run ends at once, before
  // the clock's next look at the wall.
  Clock clock(ClockMode::kReal);
  Nanoseconds wall = 0;
  clock.SetWallClock([&wall] { return wall; });
  clock.SetIdleWait([&wall](std::chrono::nanoseconds ahead) {
    wall += static_cast<Nanoseconds>(ahead.count());
  });
  std::vector<bool> grown;
  clock.SetStallHook([&grown](Nanoseconds, bool same) { grown.push_back(same); });
  clock.Advance(kSecond);
  wall += 3 * kSecond;
  EXPECT_EQ(clock.longest_stall(), 0u);
  clock.CheckStall();
  EXPECT_EQ(clock.longest_stall(), 3 * kSecond);
  // Still behind while the run ends: the same stall, grown.
  wall += 5 * kMillisecond;
  clock.CheckStall();
  EXPECT_EQ(clock.longest_stall(), 3 * kSecond + 5 * kMillisecond);
  EXPECT_EQ(grown, (std::vector<bool>{false, true}));
}

TEST(ClockTest, FastClockHasNoStall) {
  Clock clock(ClockMode::kFast);
  clock.SetWallClock([] { return 10 * kSecond; });
  clock.Advance(kSecond);
  clock.CheckStall();
  EXPECT_EQ(clock.longest_stall(), 0u);
}

}  // namespace
}  // namespace tkw::emu
