/*
 * Handles a serial port by two routes: ioctls on the open descriptor read, change and put back the
 * driver's flags, while sysfs, reached through the device's path, is only read for the latency
 * timer. RestoreSerialFlags needs the value RequestLowLatency stored, so the request comes first.
 */
#include "hostio/low_latency.h"

#include <limits.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <fstream>

namespace tkw::hostio {

namespace {

// The device's own name (ttyUSB0) behind whatever path it was given by.
std::string KernelName(const std::string& device_path) {
  char resolved[PATH_MAX];
  // Links are followed first, since sysfs lists the adapter under its kernel name: a link to
  // /dev/ttyUSB0 gives ttyUSB0. A path that cannot be resolved is used as given.
  const std::string real = realpath(device_path.c_str(), resolved) ? resolved : device_path;
  const auto slash = real.rfind('/');
  return slash == std::string::npos ? real : real.substr(slash + 1);
}

std::string LatencyTimerPath(const std::string& name, const std::string& sysfs_root) {
  return sysfs_root + "/bus/usb-serial/devices/" + name + "/latency_timer";
}

}  // namespace

bool RequestLowLatency(int fd, int* previous) {
  struct serial_struct serial {};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  *previous = serial.flags;
  if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return true;
  serial.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void RestoreSerialFlags(int fd, int previous) {
  struct serial_struct serial {};
  // The structure is read afresh so that only its flags differ when it is written back; equal
  // flags need no write.
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.flags == previous) return;
  serial.flags = previous;
  ioctl(fd, TIOCSSERIAL, &serial);
}

std::optional<int> ReadLatencyTimer(const std::string& device_path,
                                    const std::string& sysfs_root) {
  std::ifstream file(LatencyTimerPath(KernelName(device_path), sysfs_root));
  int milliseconds = 0;
  // A missing file and text that is no number both end here.
  if (!(file >> milliseconds)) return std::nullopt;
  return milliseconds;
}

std::string LatencyTimerWarning(const std::string& name, const std::string& device_path,
                                const std::string& sysfs_root) {
  const std::optional<int> timer = ReadLatencyTimer(device_path, sysfs_root);
  if (!timer || *timer <= kLatencyTimerLimitMs) return "";
  return name + ": the adapter's latency timer is " + std::to_string(*timer) +
         " ms, above the " + std::to_string(kLatencyTimerLimitMs) +
         " ms a download survives at every rate; set it to 1 ms with: echo 1 | sudo tee " +
         LatencyTimerPath(KernelName(device_path), sysfs_root);
}

}  // namespace tkw::hostio
