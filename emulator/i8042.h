// The 8042 keyboard controller as a device of the emulated PC. Its register
// names are shared with the driver's keyboard lock (driver/i8042_regs.h).
#ifndef TKW_EMULATOR_I8042_H
#define TKW_EMULATOR_I8042_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "driver/i8042_regs.h"
#include "emulator/time.h"
#include "emulator/port_device.h"

namespace tkw::emu {

namespace kbc = ::kbc;

// One output buffer, filled from the keyboard's own queue one scan code at a
// time, each a serial transfer's time after the previous one was read, as
// the real link does. IRQ1 follows the output buffer: high while it holds a
// byte.
class Keyboard8042 {
 public:
  // One byte from the keyboard over its serial link and through the
  // controller: 11 bits at 10 to 16.7 kHz, about a millisecond.
  static constexpr Nanoseconds kScanCodeTime = kMillisecond;

  explicit Keyboard8042(Clock& clock);
  ~Keyboard8042();
  Keyboard8042(const Keyboard8042&) = delete;
  Keyboard8042& operator=(const Keyboard8042&) = delete;

  // Registers by port number (kbc::kDataPort, kbc::kStatusPort).
  std::uint8_t Read(std::uint16_t port);
  void Write(std::uint16_t port, std::uint8_t value);
  // The two ports as devices for the machine's bus.
  PortDevice& data_port() { return data_window_; }
  PortDevice& status_port() { return status_window_; }

  void SetInterruptOutput(std::function<void(bool high)> output);
  // Scan codes from the keyboard, in order.
  void Send(const std::vector<std::uint8_t>& codes);
  // Nothing in the output buffer and nothing on its way from the keyboard.
  bool Idle() const { return !output_full_ && queue_.empty(); }
  bool output_full() const { return output_full_; }

 private:
  // The PC decodes the two ports apart (0x60 and 0x64), so each is a device
  // of one port on the bus.
  class Window : public PortDevice {
   public:
    Window(Keyboard8042& owner, std::uint16_t port) : owner_(owner), port_(port) {}
    std::uint8_t ReadPort(std::uint16_t) override { return owner_.Read(port_); }
    void WritePort(std::uint16_t, std::uint8_t value) override {
      owner_.Write(port_, value);
    }

   private:
    Keyboard8042& owner_;
    std::uint16_t port_;
  };

  void ScheduleDelivery();
  void Deliver();
  void UpdateInterrupt();

  Clock& clock_;
  Window data_window_{*this, kbc::kDataPort};
  Window status_window_{*this, kbc::kStatusPort};
  std::function<void(bool)> interrupt_output_;
  std::uint8_t output_buffer_ = 0;
  bool output_full_ = false;
  // Codes the keyboard holds until the controller takes them.
  std::deque<std::uint8_t> queue_;
  // The transfer of the next code is under way; the controller takes one
  // byte at a time.
  std::optional<Clock::EventId> delivery_;
  bool interrupt_level_ = false;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_I8042_H
