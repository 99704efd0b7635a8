// A desktop service that probes serial devices on its own and so gets in
// the way of a download.
#ifndef TKW_HOSTIO_MODEM_MANAGER_H
#define TKW_HOSTIO_MODEM_MANAGER_H

#include <string>

namespace tkw::hostio {

// Whether a process named ModemManager runs (looked for under `proc_root`,
// normally /proc). It opens serial devices that look like modems and sends
// them AT commands of its own, which a loader waiting for its entry
// sequence takes as garbage.
bool ModemManagerRunning(const std::string& proc_root = "/proc");
// One line for standard error, after the program's name: the danger and
// the remedy.
std::string ModemManagerWarning(const std::string& device_path);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_MODEM_MANAGER_H
