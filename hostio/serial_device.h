// A serial device of the host (a USB-serial adapter, a built-in port, a
// pseudo-terminal), opened raw at 8N1 with no flow control of the host's
// own: XON and XOFF are for the programs on either end to see.
//
// Devices are opened through libserialport. A device it has no record of
// (it finds ports through sysfs, where a pseudo-terminal has no entry) is
// opened as a plain terminal with termios instead. A name rfc2217://HOST:PORT
// is a port of a terminal server on the network (hostio/network_port.h).
#ifndef TKW_HOSTIO_SERIAL_DEVICE_H
#define TKW_HOSTIO_SERIAL_DEVICE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostio/network_port.h"

struct sp_port;

namespace tkw::hostio {

class HostSerialDevice {
 public:
  // Opens `path` at `rate` bit/s, 8N1, raw, without flow control, and takes
  // it for this process alone. On failure returns nullptr and sets `reason`
  // to what went wrong, in words for a user (the path is not repeated).
  static std::unique_ptr<HostSerialDevice> Open(const std::string& path,
                                                std::uint32_t rate,
                                                std::string* reason);
  ~HostSerialDevice();
  HostSerialDevice(const HostSerialDevice&) = delete;
  HostSerialDevice& operator=(const HostSerialDevice&) = delete;

  const std::string& path() const { return path_; }
  // -1 once closed.
  int fd() const { return fd_; }
  // Through libserialport, or through termios.
  bool through_library() const { return port_ != nullptr; }
  std::uint32_t rate() const { return rate_; }
  // Whether the driver took the request for low latency (hostio/low_latency.h);
  // the flags it had are put back when the device is closed.
  bool low_latency() const { return low_latency_; }
  // The network port behind it; nullptr for a device of this host.
  const NetworkPort* network() const { return network_.get(); }

  // Lets the bytes already written leave at the old rate (for a bounded
  // time), then switches. False when the device refuses the rate; it then
  // keeps the old one.
  bool SetRate(std::uint32_t rate, std::string* reason);

  // Without blocking: appends what the device has received to `bytes`.
  // False when the device has gone away (hung up, unplugged, failed).
  bool Read(std::vector<std::uint8_t>* bytes, std::string* reason);
  // Without blocking: `*written` is how many bytes the device took (fewer
  // than `size` when its output buffer is full). False when it has gone.
  bool Write(const std::uint8_t* data, std::size_t size, std::size_t* written,
             std::string* reason);
  // Waits until what was written has left the device (tcdrain), for at most
  // `limit`. False when it had not by then: what is left is discarded, so
  // that closing the device does not wait for it either (the kernel would,
  // for up to half a minute, on a device the far end holds up).
  bool Drain(std::chrono::milliseconds limit);
  // Bytes written and not yet sent, as the kernel counts them (an adapter's
  // own buffer is not among them); 0 when it cannot tell.
  int OutputQueued() const;
  // Gives the device back; later reads and writes report it gone.
  void Close();

 private:
  HostSerialDevice(std::string path, int fd, sp_port* port, std::uint32_t rate)
      : path_(std::move(path)), fd_(fd), port_(port), rate_(rate) {}
  bool Configure(std::uint32_t rate, std::string* reason);
  void WaitForOutputToLeave();

  std::string path_;
  int fd_ = -1;
  sp_port* port_ = nullptr;
  std::uint32_t rate_ = 0;
  bool low_latency_ = false;
  int saved_serial_flags_ = 0;
  std::unique_ptr<NetworkPort> network_;
};

// termios speeds of the rates a UART divisor can give that the host knows
// by name; 0 for another rate.
unsigned TermiosSpeedForRate(std::uint32_t rate);
std::uint32_t RateForTermiosSpeed(unsigned speed);

// libserialport's last error, in its own words.
std::string LibraryError();

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_SERIAL_DEVICE_H
