// Low latency asked of a host device: the latency timer's check against a
// small sysfs tree of the test's own, and a pseudo-terminal, which has no
// such setting and runs as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "hostio/low_latency.h"
#include "hostio/serial_device.h"
#include "hostserial/pty.h"
#include "support/tkw_process.h"

namespace tkw::hostio {
namespace {

namespace fs = std::filesystem;

// A sysfs root with one usb-serial device, ttyUSB3, whose latency_timer
// holds `timer` (no such file when nothing).
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::optional<std::string>& timer)
      : root_(test::MakeTempDirectory()) {
    const fs::path device = fs::path(root_) / "bus/usb-serial/devices/ttyUSB3";
    fs::create_directories(device);
    if (timer) std::ofstream(device / "latency_timer") << *timer;
    // The device node and a stable alias that leads to it.
    std::ofstream(fs::path(root_) / "ttyUSB3");
    fs::create_directories(fs::path(root_) / "by-id");
    fs::create_symlink(fs::path(root_) / "ttyUSB3", fs::path(root_) / "by-id/usb-FTDI-if00");
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string node() const { return root_ + "/ttyUSB3"; }
  std::string alias() const { return root_ + "/by-id/usb-FTDI-if00"; }

 private:
  std::string root_;
};

struct TimerCase {
  const char* name;
  std::optional<std::string> timer;  // the file's content; nothing: no file
  bool warned;
};

// The whole warning, with what differs from case to case in braces.
constexpr char kWarning[] =
    "{name}: the adapter's latency timer is {timer} ms, above the {limit} ms a download "
    "survives at every rate; set it to 1 ms with: echo 1 | sudo tee "
    "{root}/bus/usb-serial/devices/ttyUSB3/latency_timer";

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string marker = "{" + key + "}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), value);
      at += value.size();
    }
  }
  return text;
}

class LatencyTimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(LatencyTimerTest, WarnsOnlyAboveTheLimit) {
  const TimerCase& c = GetParam();
  FakeSysfs sysfs(c.timer);
  for (const std::string& path : {sysfs.node(), sysfs.alias()}) {
    const std::string name = "--port=" + path;
    const std::string warning = LatencyTimerWarning(name, path, sysfs.root());
    if (!c.warned) {
      EXPECT_EQ(warning, "") << path;
      continue;
    }
    // The device's own timer, whichever name it was given by.
    EXPECT_EQ(warning, Fill(kWarning, {{"name", name},
                                       {"timer", *c.timer},
                                       {"limit", std::to_string(kLatencyTimerLimitMs)},
                                       {"root", sysfs.root()}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timers, LatencyTimerTest,
    ::testing::Values(TimerCase{"default_16", std::string("16"), true},
                      TimerCase{"one_above", std::to_string(kLatencyTimerLimitMs + 1), true},
                      TimerCase{"at_the_limit", std::to_string(kLatencyTimerLimitMs), false},
                      TimerCase{"low_latency_1", std::string("1"), false},
                      TimerCase{"no_attribute", std::nullopt, false},
                      TimerCase{"unreadable", std::string("x"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyTimerTest, ReadsTheTimerBehindAnAlias) {
  FakeSysfs sysfs(std::string("16\n"));
  EXPECT_EQ(ReadLatencyTimer(sysfs.alias(), sysfs.root()), 16);
  EXPECT_EQ(ReadLatencyTimer("/dev/ttyUSB9", sysfs.root()), std::nullopt);
}

// A pseudo-terminal has no serial flags: the request is turned down, the
// device opens and works as before, and nothing is said.
TEST(LowLatencyTest, PseudoTerminalOpensWithoutIt) {
  test::Pty pty;
  std::string reason;
  auto device = HostSerialDevice::Open(pty.path(), 9'600, &reason);
  ASSERT_NE(device, nullptr) << reason;
  EXPECT_FALSE(device->low_latency());
  int previous = -1;
  EXPECT_FALSE(RequestLowLatency(device->fd(), &previous));
  EXPECT_EQ(LatencyTimerWarning("TKW_COM2=" + pty.path(), pty.path()), "");
  EXPECT_TRUE(device->Drain(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace tkw::hostio
