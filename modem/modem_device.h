// The simulated modem as a program of its own (tkw-modem): on a new
// pseudo-terminal, whose other end tkw opens as a host device, or on a
// serial device of the host at the end of a cable. Its virtual clock runs at
// wall time.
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
#include <cstdint>
#include <memory>
#include <string>

#include "hostio/serial_device.h"
#include "modem/modem.h"
#include "wire/clock.h"

namespace tkw::modem {

struct ModemDeviceOptions {
  ModemOptions modem;
  // The downloader's default rate.
  std::uint32_t listen_rate = 57'600;
};

class ModemOnDevice {
 public:
  static std::unique_ptr<ModemOnDevice> OnNewPseudoTerminal(
      const ModemDeviceOptions& options, std::string* error);
  static std::unique_ptr<ModemOnDevice> OnDevice(const std::string& path,
                                                 const ModemDeviceOptions& options,
                                                 std::string* error);
  ~ModemOnDevice();
  ModemOnDevice(const ModemOnDevice&) = delete;
  ModemOnDevice& operator=(const ModemOnDevice&) = delete;

  // What the downloader's side opens: the pseudo-terminal, or the device
  // this modem is on (the other adapter of the cable is the user's).
  const std::string& path() const { return path_; }
  bool on_pseudo_terminal() const { return master_fd_ >= 0; }

  // Runs the modem for up to `wall` of wall time, sleeping on the device
  // between events. Returns early, false, when the device has gone away,
  // and early, true, when a signal arrives.
  bool RunFor(std::chrono::nanoseconds wall);

  SimulatedModem& modem() { return *modem_; }
  wire::Clock& clock() { return clock_; }
  // The rate the line runs at now: the other side's setting of the
  // pseudo-terminal, or the device's own rate.
  std::uint32_t line_rate() const;
  const std::string& gone_reason() const { return gone_reason_; }

 private:
  explicit ModemOnDevice(const ModemDeviceOptions& options);
  // Lets the virtual clock catch up with the wall clock.
  void CatchUp();
  wire::Nanoseconds WallNow() const;
  void Send(std::uint8_t value, std::uint32_t rate);
  void Transmit(std::uint8_t value, std::uint32_t rate);
  void TakeBytes();
  void FollowReceiver();

  ModemDeviceOptions options_;
  wire::Clock clock_{wire::ClockMode::kFast};
  std::chrono::steady_clock::time_point wall_start_;
  std::unique_ptr<SimulatedModem> modem_;
  std::string path_;
  // A pseudo-terminal: its master, and its terminal side held open so that
  // the master never sees a hang-up between two runs of tkw.
  int master_fd_ = -1;
  int terminal_fd_ = -1;
  // A device.
  std::unique_ptr<hostio::HostSerialDevice> device_;
  std::string gone_reason_;

  // When the last byte from the other side ended at the modem, and when
  // the modem's transmitter is free: bytes pass one character time apart.
  wire::Nanoseconds receive_idle_at_ = 0;
  wire::Nanoseconds transmit_idle_at_ = 0;
  int transmits_pending_ = 0;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_DEVICE_H
