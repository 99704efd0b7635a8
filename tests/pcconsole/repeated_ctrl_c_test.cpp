// The way out at the terminal: three Ctrl-C within two seconds of wall time,
// the times given, so that no test waits for them.
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/host_keys.h"

namespace tkw::emu {
namespace {

using std::chrono::milliseconds;

struct PressCase {
  const char* name;
  // Milliseconds after the first press.
  std::vector<int> at;
  // The press (counted from 1) that ends the run; 0 for none.
  int ends_at;
};

class RepeatedCtrlCTest : public ::testing::TestWithParam<PressCase> {};

TEST_P(RepeatedCtrlCTest, EndsOnTheThirdPressWithinTwoSeconds) {
  const PressCase& c = GetParam();
  RepeatedCtrlC counter;
  const RepeatedCtrlC::Time start{std::chrono::hours(1)};
  int ended = 0;
  for (std::size_t i = 0; i < c.at.size(); ++i) {
    if (counter.Press(start + milliseconds(c.at[i])) && ended == 0) {
      ended = static_cast<int>(i) + 1;
    }
  }
  EXPECT_EQ(ended, c.ends_at);
}

INSTANTIATE_TEST_SUITE_P(
    Presses, RepeatedCtrlCTest,
    ::testing::Values(PressCase{"OneIsAKey", {0}, 0}, PressCase{"TwoAreKeys", {0, 100}, 0},
                      PressCase{"ThreeAtOnce", {0, 0, 0}, 3},
                      PressCase{"ThreeInTwoSeconds", {0, 1000, 2000}, 3},
                      PressCase{"ThreeSpreadWider", {0, 1000, 2001}, 0},
                      // The first falls out of the window; the next three count.
                      PressCase{"ALateRun", {0, 1500, 2500, 3000}, 4},
                      PressCase{"SlowTyping", {0, 1500, 3000, 4500, 6000}, 0}),
    [](const ::testing::TestParamInfo<PressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::emu
