// Checks and care around a host device given as a COM port's far end, kept
// apart from the device's own code: what a device must not be (the terminal
// tkw runs on), how a refused open is explained, and giving every terminal
// device back with the settings it had.
#ifndef TKW_HOSTIO_DEVICE_CHECKS_H
#define TKW_HOSTIO_DEVICE_CHECKS_H

#include <sys/stat.h>

#include <string>

namespace tkw::hostio {

// Why the device stat'ed as `device` cannot be a serial line of the PC: it is /dev/tty, the controlling terminal, or standard
// input, output or error. Empty when it may be. Protocol bytes on the
// user's own screen, and a shell left raw at 9,600 bit/s, are what it would
// otherwise come to.
std::string OwnTerminalProblem(const struct stat& device);

// Why an open of a device with this ownership and mode was refused: the
// dialout group is advised only when the device belongs to it; otherwise
// its owner, group and mode are named.
std::string PermissionProblem(const struct stat& device);

// Whether two paths lead to one device, whatever the names (a symlink such
// as /dev/serial/by-id/..., "/dev/pts//1" for /dev/pts/1): the same device
// number for device files, else the same file. False when either cannot be
// stat'ed: opening it will say why.
bool SameDevice(const std::string& one, const std::string& other);

// Keeps the terminal settings `fd` has now, to be given back by
// RestoreTerminalSettings before the descriptor is closed: a device is left
// as it was found, whatever kind of terminal it is.
void SaveTerminalSettings(int fd);
void RestoreTerminalSettings(int fd);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_DEVICE_CHECKS_H
