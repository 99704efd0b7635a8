// TKW_COMn set to a host device or to "list", and what tkw makes of a
// device it cannot have.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hostserial/pty.h"
#include "station/station.h"
#include "support/pc_config.h"
#include "support/tkw_process.h"

namespace tkw::station {
namespace {

using wire::ClockMode;
using Env = std::map<std::string, std::string>;
constexpr auto Read = tkw::test::ReadPcConfigFrom;

TEST(HostDeviceConfigTest, APathIsAHostDeviceAndListAsksForTheList) {
  std::string error;
  auto config = Read({{"TKW_COM1", "/dev/ttyUSB0"},
                      {"TKW_COM3", "/dev/serial/by-id/usb-x-if00-port0"},
                      {"TKW_CLOCK", "real"}},
                     &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->com[0], ComAttachment::kHostDevice);
  EXPECT_EQ(config->device[0], "/dev/ttyUSB0");
  EXPECT_EQ(config->com[1], ComAttachment::kModem);
  EXPECT_EQ(config->com[2], ComAttachment::kHostDevice);
  EXPECT_EQ(config->device[2], "/dev/serial/by-id/usb-x-if00-port0");
  EXPECT_FALSE(config->list_host_ports);

  config = Read({{"TKW_COM4", "list"}}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_TRUE(config->list_host_ports);
}

TEST(HostDeviceConfigTest, FastClockIsRefusedWithAHostDevice) {
  std::string error;
  EXPECT_FALSE(Read({{"TKW_COM2", "/dev/ttyUSB0"}, {"TKW_CLOCK", "fast"}}, &error));
  EXPECT_EQ(error,
            "tkw: TKW_CLOCK=fast cannot run with a host device (TKW_COM2=/dev/ttyUSB0), "
            "which keeps wall time; use TKW_CLOCK=real");
  // The default clock is the real one.
  auto config = Read({{"TKW_COM2", "/dev/ttyUSB0"}}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->clock_mode, ClockMode::kReal);
}

test::TkwResult RunWithDevice(const std::string& path) {
  test::TkwOptions options;
  options.args = {"/p", "/q"};
  options.env = {{"TKW_COM2", path}, {"TKW_CLOCK", "real"}};
  return test::RunTkwProcess(options);
}

TEST(HostDeviceConfigTest, MissingDeviceEndsTheRunBeforeItStarts) {
  const auto result = RunWithDevice("/dev/tkw-no-such-device");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "tkw: TKW_COM2=/dev/tkw-no-such-device: no such device\n");
}

TEST(HostDeviceConfigTest, BusyDeviceEndsTheRunBeforeItStarts) {
  test::Pty pty;
  const int holder = test::OpenRawTerminal(pty.path(), B9600);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto result = RunWithDevice(pty.path());
  close(holder);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors,
            "tkw: TKW_COM2=" + pty.path() + ": busy: another program is using it\n");
}

TEST(HostDeviceConfigTest, FastClockWithADeviceIsABadConfiguration) {
  test::TkwOptions options;
  options.env = {{"TKW_COM1", "/dev/ttyUSB0"}};  // TKW_CLOCK=fast by default here
  const auto result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_NE(result.errors.find("TKW_CLOCK=fast cannot run with a host device"),
            std::string::npos);
}

TEST(HostDeviceConfigTest, ListShowsThePortsAndRunsNothing) {
  test::TkwOptions options;
  options.env = {{"TKW_COM1", "list"}, {"TKW_CLOCK", "real"}};
  const auto result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.errors, "");
  // Whatever ports this host has, one line at least, and no banner: the
  // program did not start.
  EXPECT_NE(result.output, "");
  EXPECT_EQ(result.output.find("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tkw::station
