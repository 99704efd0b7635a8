// A serial device of the host on the far end of one of the PC's lines.
//
// The device runs at the UART's rate. Bytes the UART sends are written to
// the device within a millisecond of their stop bit's end, and never faster
// than the wire carries them; bytes the device receives enter the line no
// faster than the device's rate allows, so the UART sees them at the line's
// pace.
#ifndef TKW_EMULATOR_HOST_SERIAL_PEER_H
#define TKW_EMULATOR_HOST_SERIAL_PEER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "hostio/serial_device.h"

namespace tkw::emu {

using hostio::HostSerialDevice;

// The far end of a line is a host device. Works on either clock; the
// machine configuration allows it on the real one only, since the device
// keeps wall time.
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
  // Bytes the UART sent that the device could not take yet, at most: its
  // reader has stopped (a modem's process behind a pseudo-terminal that the
  // host does not run, a network link that stands still). Beyond this the
  // machine is held, its clock standing still, until the device takes them:
  // a wire carries no more than it can, and a byte dropped here would reach
  // the modem as a bad record, the station's stall told as the line's.
  static constexpr std::size_t kPendingOutputLimit = 4 * 1024;
  // A device that takes nothing for this long while the machine is held has
  // gone, as one that reports an error has.
  static constexpr std::chrono::seconds kDeviceStallLimit{20};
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
  // Called once, at the moment the device is found gone (the line is
  // silent from then on).
  void SetGoneHandler(std::function<void()> handler) { gone_handler_ = std::move(handler); }
  // The first rate the device refused, if any.
  const std::string& rate_problem() const { return rate_problem_; }
  std::uint64_t bytes_to_device() const { return bytes_to_device_; }
  std::uint64_t bytes_from_device() const { return bytes_from_device_; }

  // Reads the device now rather than at the next poll (tests).
  void PollNow() { Poll(); }

  // At the end of the run, once the machine has run on: hands the device
  // what the UART sent since the last poll and lets it all leave before the
  // device is closed, for as long as the bytes take plus kDrainMargin.
  static constexpr std::chrono::milliseconds kDrainMargin{200};
  void Finish();
  // Bytes the device still held when the drain gave up; "" when none.
  const std::string& drain_problem() const { return drain_problem_; }

 private:
  void SchedulePoll();
  void Poll();
  void FlushPending();
  // Holds the machine while kPendingOutputLimit bytes wait for the device.
  void HoldForDevice();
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
  std::function<void()> gone_handler_;
  std::string rate_problem_;
  std::string drain_problem_;
  std::uint64_t bytes_to_device_ = 0;
  std::uint64_t bytes_from_device_ = 0;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_HOST_SERIAL_PEER_H
