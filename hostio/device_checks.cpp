#include "hostio/device_checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "hostio/network_port.h"

namespace tkw::hostio {

namespace {

// /dev/tty: whichever terminal the opening process has.
constexpr unsigned kTtyMajor = 5;
constexpr unsigned kTtyMinor = 0;
constexpr char kSerialGroup[] = "dialout";
// In /proc/self/stat, the controlling terminal's device number is the
// fifth field after the command name.
constexpr int kTtyFieldAfterName = 5;

// The controlling terminal's device number; 0 when there is none.
dev_t ControllingTerminal() {
  std::ifstream stat_file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold anything, spaces too.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < kTtyFieldAfterName && fields >> field; ++i) {
  }
  // The kernel's old encoding: major in bits 8-15, minor in bits 0-7 and 20-31.
  const unsigned long number = std::strtoul(field.c_str(), nullptr, 10);
  const unsigned major_number = (number >> 8) & 0xFFF;
  const unsigned minor_number = (number & 0xFF) | ((number >> 12) & 0xFFF00);
  return number == 0 ? 0 : makedev(major_number, minor_number);
}

std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : "-";
  const char letters[] = "rwx";
  for (int shift = 8; shift >= 0; --shift) {
    text.push_back((mode & (1u << shift)) != 0 ? letters[(8 - shift) % 3] : '-');
  }
  return text;
}

std::string UserName(uid_t uid) {
  if (const passwd* user = getpwuid(uid)) return user->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* found = getgrgid(gid)) return found->gr_name;
  return std::to_string(gid);
}

std::map<int, termios>& SavedSettings() {
  static std::map<int, termios> saved;
  return saved;
}

}  // namespace

std::string OwnTerminalProblem(const struct stat& device) {
  if (!S_ISCHR(device.st_mode)) return "";
  const dev_t number = device.st_rdev;
  if (number == makedev(kTtyMajor, kTtyMinor)) {
    return "is the terminal tkw runs on, not a serial line (give the modem's port, such as "
           "/dev/ttyUSB0 or /dev/ttyS1)";
  }
  if (number == ControllingTerminal()) {
    return "is the terminal tkw runs on (its controlling terminal), not a serial line";
  }
  const char* const kStandard[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd < 3; ++fd) {
    struct stat standard {};
    // Only a terminal: /dev/null as standard input is no one's screen.
    if (isatty(fd) && fstat(fd, &standard) == 0 && standard.st_rdev == number) {
      return std::string("is tkw's ") + kStandard[fd] + ", not a serial line";
    }
  }
  return "";
}

std::string PermissionProblem(const struct stat& device) {
  const std::string group = GroupName(device.st_gid);
  if (group == kSerialGroup) {
    return "permission denied (add yourself to the dialout group and log in again, or run as "
           "a member of it)";
  }
  return "permission denied (owned by " + UserName(device.st_uid) + ", group " + group +
         ", mode " + ModeText(device.st_mode) + ")";
}

bool SameDevice(const std::string& one, const std::string& other) {
  // A port on the network is one name for one port (a server could be
  // reached under two names, which no check here can tell).
  if (IsNetworkPortName(one) || IsNetworkPortName(other)) return one == other;
  struct stat first {};
  struct stat second {};
  if (stat(one.c_str(), &first) != 0 || stat(other.c_str(), &second) != 0) return false;
  const bool device_files = (S_ISCHR(first.st_mode) || S_ISBLK(first.st_mode)) &&
                            (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT);
  if (device_files) return first.st_rdev == second.st_rdev;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void SaveTerminalSettings(int fd) {
  termios settings {};
  if (tcgetattr(fd, &settings) == 0) SavedSettings()[fd] = settings;
}

void RestoreTerminalSettings(int fd) {
  auto found = SavedSettings().find(fd);
  if (found == SavedSettings().end()) return;
  tcsetattr(fd, TCSANOW, &found->second);
  SavedSettings().erase(found);
}

}  // namespace tkw::hostio
