// A serial device of the host (a USB-serial adapter, a built-in port, a
// pseudo-terminal) on the far end of one of the PC's lines.
//
// The device runs at the UART's rate, 8N1, raw, with no flow control of the
// host's own: XON and XOFF are the downloader's to see. Bytes the UART sends
// are written to the device within a millisecond of their stop bit's end,
// and never faster than the wire carries them; bytes the device receives
// enter the line no faster than the device's rate allows, so the UART sees
// them at the line's pace.
//
// Devices are opened through libserialport. A device it has no record of
// (it finds ports through sysfs, where a pseudo-terminal has no entry) is
// opened as a plain terminal with termios instead.
#ifndef TKW_EMULATOR_HOST_SERIAL_H
#define TKW_EMULATOR_HOST_SERIAL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/clock.h"
#include "emulator/serial_line.h"

struct sp_port;

namespace tkw::emu {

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
};

// The far end of a line is a host device. Works on either clock; the PC
// allows it on the real one only, since the device keeps wall time.
class HostSerialPeer : public SerialPeer {
 public:
  // How often the device is asked for what it received, and handed what
  // the UART sent since the last time. Bytes wait in the host's buffer
  // until then: at 115,200 bit/s about 12 bytes, far below what the
  // modem's flow control leaves room for. The real clock runs in steps of
  // about this size anyway (it sleeps when a millisecond ahead of the wall
  // clock), so a byte per write would only cost the host a system call per
  // byte without leaving any sooner in wall time.
  static constexpr Nanoseconds kPollInterval = kMillisecond;
  // A run of bytes this long is written at once without waiting for the
  // poll (a machine catching up with the wall clock sends them fast).
  static constexpr std::size_t kWriteBatch = 64;
  // Bytes the UART sent that the device could not take yet. A device that
  // stops taking bytes for this long at 115,200 bit/s has stalled for good;
  // the line then drops what does not fit, as a silent line would.
  static constexpr std::size_t kPendingOutputLimit = 64 * 1024;
  // How far the bytes written may run ahead of the wire. A machine that fell
  // behind the wall clock (a busy host) catches up by running fast; its
  // bytes must still leave no faster than the line carries them, or they
  // wait in the host's buffers where the far end's XOFF cannot stop them.
  // The machine waits instead. Two milliseconds: 23 bytes at 115,200 bit/s,
  // well inside the modem's flow-control margin.
  static constexpr std::chrono::nanoseconds kWireLead = std::chrono::milliseconds(2);

  // Attaches itself to `line`, sets the device to the UART's rate, and
  // detaches when it goes.
  HostSerialPeer(Clock& clock, SerialLine& line,
                 std::unique_ptr<HostSerialDevice> device);
  ~HostSerialPeer() override;
  HostSerialPeer(const HostSerialPeer&) = delete;
  HostSerialPeer& operator=(const HostSerialPeer&) = delete;

  void Receive(LineByte byte) override;
  void UartRateChanged(std::uint32_t rate) override;

  const std::string& path() const { return path_; }
  // The device's rate (the UART's, unless the device refused it).
  std::uint32_t device_rate() const { return device_rate_; }
  // The device went away during the run; the line has been silent since.
  bool gone() const { return !device_; }
  const std::string& gone_reason() const { return gone_reason_; }
  // The first rate the device refused, if any.
  const std::string& rate_problem() const { return rate_problem_; }
  std::uint64_t bytes_to_device() const { return bytes_to_device_; }
  std::uint64_t bytes_from_device() const { return bytes_from_device_; }

  // Reads the device now rather than at the next poll (tests).
  void PollNow() { Poll(); }

 private:
  void SchedulePoll();
  void Poll();
  void FlushPending();
  // Waits until the wire has room for as many of `wanted` bytes as fit
  // within kWireLead, and says how many that is.
  std::size_t WaitForWire(std::size_t wanted);
  void Lose(const std::string& reason);

  Clock& clock_;
  SerialLine& line_;
  std::unique_ptr<HostSerialDevice> device_;
  std::string path_;
  std::uint32_t device_rate_ = 0;
  Clock::EventId poll_event_ = 0;
  std::deque<std::uint8_t> pending_output_;
  // When the wire has carried every byte written so far, by the wall clock.
  std::chrono::steady_clock::time_point wire_free_at_{};
  std::vector<std::uint8_t> read_buffer_;
  std::string gone_reason_;
  std::string rate_problem_;
  std::uint64_t bytes_to_device_ = 0;
  std::uint64_t bytes_from_device_ = 0;
};

// The host's serial ports as libserialport knows them, one block per port:
// path, description, and for USB adapters vendor and product IDs, maker,
// product, serial number and the stable /dev/serial/by-id name. A line that
// says so when there is none.
std::string DescribeHostSerialPorts();

// Whether a process named ModemManager runs (looked for under `proc_root`,
// normally /proc). It opens serial devices that look like modems and sends
// them AT commands of its own, which a loader waiting for its entry
// sequence takes as garbage.
bool ModemManagerRunning(const std::string& proc_root = "/proc");
// One line for standard error: the danger and the remedy.
std::string ModemManagerWarning(const std::string& device_path);

// termios speeds of the rates a UART divisor can give that the host knows
// by name; 0 for another rate.
unsigned TermiosSpeedForRate(std::uint32_t rate);
std::uint32_t RateForTermiosSpeed(unsigned speed);

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_HOST_SERIAL_H
