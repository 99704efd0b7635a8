/*
 * Looks for a running ModemManager by comparing the name kept in each numbered process folder, and
 * words the warning for the user.
 */
#include "hostio/modem_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tkw::hostio {

bool ModemManagerRunning(const std::string& proc_root) {
  static constexpr char kProcessName[] = "ModemManager";
  std::error_code error;
  // With the error code passed, a folder that cannot be opened gives an empty loop, hence false.
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A process that ended since the listing has no name to read and is passed over.
    if (std::getline(comm, name) && name == kProcessName) return true;
  }
  return false;
}

std::string ModemManagerWarning(const std::string& device_path) {
  return "warning: ModemManager is running and may send " + device_path +
         " commands of its own, which spoil a download; stop it for the run with "
         "\"sudo systemctl stop ModemManager\", or have it ignore the adapter with a "
         "udev rule setting ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

}  // namespace tkw::hostio
