// Low latency on a USB-serial adapter. Most adapters hold received bytes
// back until a packet fills or their latency timer runs out (16 ms by
// default on many), which makes the downloader late in switching rates and
// in hearing the modem's XOFF. Serial programs ask the driver for low
// latency themselves (ASYNC_LOW_LATENCY, which such drivers turn into a
// 1 ms timer), with no root needed; where the timer still reads too high in
// sysfs, the user is told how to set it.
#ifndef TKW_HOSTIO_LOW_LATENCY_H
#define TKW_HOSTIO_LOW_LATENCY_H

#include <cstdint>
#include <optional>
#include <string>

namespace tkw::hostio {

// The largest latency timer at which every download of the adapter bench
// (bench/adapter_latency.cpp) still succeeded, at the most demanding rate:
// above it, downloads fail.
constexpr int kLatencyTimerLimitMs = 4;
constexpr char kSysfsRoot[] = "/sys";

// Asks the driver of `fd` for low latency and keeps the flags it had in
// `previous`. False, and nothing changed, when the device has no such
// setting (a pseudo-terminal) or refuses it.
bool RequestLowLatency(int fd, int* previous);
// Puts back the flags RequestLowLatency found.
void RestoreSerialFlags(int fd, int previous);

// The latency timer in milliseconds of the device at `device_path` (a
// /dev name or a link to one), as sysfs under `sysfs_root` shows it;
// nothing when it has none.
std::optional<int> ReadLatencyTimer(const std::string& device_path,
                                    const std::string& sysfs_root = kSysfsRoot);

// One line for standard error, after the program's name, when the device's
// latency timer reads above kLatencyTimerLimitMs, with the command that sets
// it; "" otherwise.
// `name` is how the user gave the device (TKW_COM2=/dev/ttyUSB0).
std::string LatencyTimerWarning(const std::string& name, const std::string& device_path,
                                const std::string& sysfs_root = kSysfsRoot);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_LOW_LATENCY_H
