// A host device that is a terminal but not a serial line: the user's own
// terminal is refused before anything is changed on it, and any other
// terminal is given back with the settings it had. A refused open explains
// itself with what the device's ownership says.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "hostserial/pty.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

constexpr int kRefused = 2;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The terminal side's settings, read through the master.
struct termios SettingsOf(const Pty& pty) {
  struct termios mode {};
  tcgetattr(pty.master(), &mode);
  return mode;
}

void ExpectSameSettings(const struct termios& before, const struct termios& after) {
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

enum class Role { kControllingTerminal, kStandardInput, kStandardOutput };

struct OwnTerminalCase {
  const char* name;
  Role role;
  std::string message;
};

void PrintTo(const OwnTerminalCase& c, std::ostream* os) { *os << c.name; }

class OwnTerminal : public ::testing::TestWithParam<OwnTerminalCase> {};

TEST_P(OwnTerminal, IsRefusedInOneLineAndLeftAlone) {
  const OwnTerminalCase& c = GetParam();
  Pty terminal;
  const struct termios before = SettingsOf(terminal);
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  options.env = {{"TKW_COM2", terminal.path()}, {"TKW_CLOCK", "real"}};
  switch (c.role) {
    case Role::kControllingTerminal: options.controlling_terminal = terminal.path(); break;
    case Role::kStandardInput: options.input_file = terminal.path(); break;
    case Role::kStandardOutput: options.output_file = terminal.path(); break;
  }
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, kRefused) << result.errors;
  EXPECT_EQ(result.errors, "tkw: TKW_COM2=" + terminal.path() + ": " + c.message + "\n");
  ExpectSameSettings(before, SettingsOf(terminal));
  EXPECT_TRUE(terminal.Read(1, std::chrono::milliseconds(0)).empty()) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnTerminal,
    ::testing::Values(
        OwnTerminalCase{"controllingTerminal", Role::kControllingTerminal,
                        "is the terminal tkw runs on (its controlling terminal), not a serial line"},
        OwnTerminalCase{"standardInput", Role::kStandardInput,
                        "is tkw's standard input, not a serial line"},
        OwnTerminalCase{"standardOutput", Role::kStandardOutput,
                        "is tkw's standard output, not a serial line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnTerminal, DevTtyGetsAClearMessage) {
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  options.env = {{"TKW_COM2", "/dev/tty"}, {"TKW_CLOCK", "real"}};
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, kRefused);
  EXPECT_TRUE(Contains(result.errors, "tkw: TKW_COM2=/dev/tty: is the terminal tkw runs on, "
                                      "not a serial line"))
      << result.errors;
}

// A terminal that is no serial port (a pseudo-terminal) goes back as it was
// found, as a real port does.
TEST(OtherTerminal, IsGivenBackWithItsSettings) {
  Pty device;
  const struct termios before = SettingsOf(device);
  TkwOptions options;
  options.keys = "n";  // the run ends at the confirmation, the device open
  options.directory = MakeTempDirectory();
  options.env = {{"TKW_COM2", device.path()}, {"TKW_CLOCK", "real"}};
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 1) << result.output << result.errors;
  EXPECT_TRUE(Contains(result.output, "Download Aborted by User"));
  ExpectSameSettings(before, SettingsOf(device));
}

// ---- permission -------------------------------------------------------------

struct PermissionCase {
  const char* name;
  const char* group;
  mode_t mode;
  std::string message;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class Permission : public ::testing::TestWithParam<PermissionCase> {};

constexpr int kNobody = 65534;

// Whether another user may run the binary: every folder on its way must let
// others through (a checkout in a private folder does not).
bool OthersMayRun(const std::string& binary) {
  for (std::string path = binary; !path.empty() && path != "/";
       path = path.substr(0, path.find_last_of('/'))) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

TEST_P(Permission, TheAdviceFitsTheDevicesOwnership) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand the device to another user";
  if (!OthersMayRun(TKW_BINARY)) GTEST_SKIP() << "another user cannot run " << TKW_BINARY;
  const PermissionCase& c = GetParam();
  const group* owner_group = getgrnam(c.group);
  if (owner_group == nullptr) GTEST_SKIP() << "no group " << c.group;
  Pty device;
  ASSERT_EQ(chown(device.path().c_str(), 0, owner_group->gr_gid), 0);
  ASSERT_EQ(chmod(device.path().c_str(), c.mode), 0);
  TkwOptions options;
  options.args = {"/p"};
  options.directory = "/";
  options.user = kNobody;  // in neither group
  options.env = {{"TKW_COM2", device.path()}, {"TKW_CLOCK", "real"}};
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, kRefused) << result.errors;
  EXPECT_EQ(result.errors, "tkw: TKW_COM2=" + device.path() + ": " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Permission,
    ::testing::Values(
        PermissionCase{"dialoutDevice", "dialout", 0660,
                       "permission denied (add yourself to the dialout group and log in again, "
                       "or run as a member of it)"},
        PermissionCase{"otherDevice", "root", 0600,
                       "permission denied (owned by root, group root, mode crw-------)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
