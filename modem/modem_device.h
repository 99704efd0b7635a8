// The simulated modem as a program of its own (tkw-modem): on a new
// pseudo-terminal, whose other end tkw opens as a host device, or on a
// serial device of the host at the end of a cable. Its virtual clock runs at
// wall time (modem/modem_host.h).
//
// A pseudo-terminal carries bytes without a rate, so the modem takes the
// rate the other side has set its end to (the master reads the terminal's
// settings) as the rate of every byte it reads, and when it sends at another
// rate it writes what a receiver at the other side's rate would make of the
// byte. Rate mismatches garble as on a wire.
//
// A real device's receiver hears one rate, so the device follows the
// modem: it sends each byte at the byte's rate, and listens at the rate the
// modem's receiver is set to, or at `listen_rate` while the modem listens
// for an entry sequence.
#ifndef TKW_MODEM_MODEM_DEVICE_H
#define TKW_MODEM_MODEM_DEVICE_H

#include <chrono>
#include <memory>
#include <string>

#include "modem/modem_host.h"

namespace tkw::modem {

class ModemOnDevice : public ModemHost {
 public:
  // On a pseudo-terminal, a byte at another rate than the other side's
  // waits until that side has read what came before it and has then had
  // this long to change its rate, as the PC does between the probe's echo
  // and the identification. The PC is judged by what it does once it has
  // the bytes, not by when its host gets round to running it. A side that
  // never changes hears the byte garbled, at the latest kRateSwitchPatience
  // after it was first offered.
  static constexpr std::chrono::milliseconds kRateSwitchGrace{100};
  static constexpr std::chrono::milliseconds kRateSwitchPatience{1000};

  static std::unique_ptr<ModemOnDevice> OnNewPseudoTerminal(
      const ModemDeviceOptions& options, std::string* error);
  static std::unique_ptr<ModemOnDevice> OnDevice(const std::string& path,
                                                 const ModemDeviceOptions& options,
                                                 std::string* error);

  // What the downloader's side opens: the pseudo-terminal, or the device
  // this modem is on (the other adapter of the cable is the user's).
  const std::string& path() const { return path_; }
  bool on_pseudo_terminal() const { return on_pseudo_terminal_; }
  // The rate the line runs at now: the other side's setting of the
  // pseudo-terminal, or the device's own rate.
  std::uint32_t line_rate() const;

 private:
  ModemOnDevice(const ModemDeviceOptions& options, std::unique_ptr<ByteTransport> transport,
                std::string path, bool on_pseudo_terminal);

  std::string path_;
  bool on_pseudo_terminal_;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_DEVICE_H
