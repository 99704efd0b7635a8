// The keyboard side of the emulated PC: the 8042 controller at ports 0x60 and
// 0x64 on IRQ1, the BIOS keyboard handler on vector 9 with its 16-key buffer,
// and the DOS key and break services over them. Keys come from the host's
// standard input.
#ifndef TKW_EMULATOR_KEYBOARD_H
#define TKW_EMULATOR_KEYBOARD_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "driver/i8042_regs.h"
#include "emulator/machine.h"
#include "platform/platform.h"

namespace tkw::emu {

namespace kbc = ::kbc;

// Scan code set 1, as the 8042 hands it to the PC: a make code per key, the
// same code with bit 7 set when the key is released.
namespace scan {
constexpr std::uint8_t kReleased = 0x80;
constexpr std::uint8_t kCodeMask = 0x7F;
// Precedes the codes of the keys the 84-key keyboard did not have.
constexpr std::uint8_t kExtendedPrefix = 0xE0;
constexpr std::uint8_t kEscape = 0x01;
constexpr std::uint8_t kDigit2 = 0x03;
constexpr std::uint8_t kBackspace = 0x0E;
constexpr std::uint8_t kEnter = 0x1C;
constexpr std::uint8_t kCtrl = 0x1D;
constexpr std::uint8_t kLeftShift = 0x2A;
constexpr std::uint8_t kRightShift = 0x36;
constexpr std::uint8_t kAlt = 0x38;
// With the extended prefix and Ctrl held: the Break key (Ctrl-Pause).
constexpr std::uint8_t kPauseBreak = 0x46;
// Keypad digits 0 to 9 (without the prefix; with it they are the grey keys).
constexpr std::uint8_t kKeypad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                      0x4C, 0x4D, 0x47, 0x48, 0x49};
}  // namespace scan

// The make and break codes that type one byte on a US PC keyboard, so that
// the BIOS turns them back into that byte: the plain key, Shift or Ctrl
// around it, or Alt with the byte's decimal value on the keypad for bytes no
// key gives. 0x00 is Ctrl-2, which the BIOS reports as an extended key.
std::vector<std::uint8_t> ScanCodesForByte(std::uint8_t byte);
// Ctrl-Break, as a keyboard sends it.
std::vector<std::uint8_t> CtrlBreakScanCodes();

// The 8042 keyboard controller: one output buffer, filled from the keyboard's
// own queue one scan code at a time, each a serial transfer's time after the
// previous one was read, as the real link does. IRQ1 follows the output
// buffer: high while it holds a byte.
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

struct KeyboardOptions {
  int input_fd = 0;  // host file descriptor the keys are read from
};

class Keyboard {
 public:
  // The BIOS keeps this many keys; one more is lost.
  static constexpr std::size_t kBufferKeys = 16;
  // A wait for a key that standard input can no longer give.
  static constexpr int kEndOfInputExitCode = 66;
  // A break that the program lets end it. DOS would leave errorlevel 0 here,
  // which a batch file would take for success; 128 + SIGINT is what a shell
  // reports for an interrupted command.
  static constexpr int kBreakExitCode = 130;
  // 0Bh answering "no key" at end of input for this long, each call within
  // kPollRunGap of the one before, is a wait that can never end.
  static constexpr Nanoseconds kEndOfInputPollLimit = 3 * kSecond;
  static constexpr Nanoseconds kPollRunGap = 100 * kMillisecond;

  Keyboard(Machine& machine, const KeyboardOptions& options);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // DOS function 07h: waits for a key; no break test.
  std::uint8_t DosReadKey();
  // DOS function 0Bh: is a key waiting? Tests for a break first.
  bool DosKeyWaiting();
  // DOS function 33h/01h. Off, only 0Bh and console output test for a
  // break; on, every output does.
  void DosSetBreakCheck(bool on);
  bool break_check() const { return break_check_; }
  // Interrupt 23h.
  void DosSetBreakHandler(BreakHandlerFunction handler);
  // DOS's break test: the Ctrl-Break flag, or a Ctrl-C first in the buffer
  // (taken out); either calls interrupt 23h, whose handler decides whether
  // the program goes on.
  void CheckBreak();

  // For tests: a key typed on the emulated keyboard, and Ctrl-Break. The
  // machine runs until the 8042 has passed every scan code on through IRQ1
  // (to whatever handler is on vector 9), or for kTypeLimit when it cannot.
  // controller().Send(ScanCodesForByte(...)) leaves the key on its way.
  static constexpr Nanoseconds kTypeLimit = 100 * kMillisecond;
  void Type(std::uint8_t ascii);
  void TypeCtrlBreak();
  Keyboard8042& controller() { return controller_; }
  // The BIOS buffer: (scan code << 8) | ASCII, oldest first.
  const std::deque<std::uint16_t>& bios_buffer() const { return buffer_; }
  bool ctrl_break_flag() const { return ctrl_break_flag_; }
  bool terminal() const { return terminal_; }

 private:
  // Where keys come from.
  // A terminal: typed keys are read as they come, on a recurring event.
  static constexpr Nanoseconds kTerminalPollInterval = kMillisecond;
  // Not a terminal: bytes are read on demand; a host SIGINT is looked for
  // this often.
  static constexpr Nanoseconds kInterruptPollInterval = 10 * kMillisecond;
  // On the fast clock a program polling 0Bh for a typist would spin the
  // host; after this much virtual time of polling, each poll waits on the
  // terminal for a little wall time instead.
  static constexpr Nanoseconds kFastIdleAfter = 100 * kMillisecond;
  static constexpr int kFastIdleWaitMilliseconds = 10;

  void RunUntilTyped();
  void BiosKeyboardInterrupt();
  void BiosStoreKey(std::uint8_t scan_code, std::uint8_t ascii);
  void BiosCtrlBreak();
  void DosCtrlBreakInterrupt();
  [[noreturn]] void EndOnBreak();

  void SchedulePoll();
  void Poll();
  // Reads what the terminal has ready into host_bytes_, waiting for it at
  // most `timeout` (forever when null).
  void ReadTerminal(const struct timespec* timeout);
  void TakeHostInterrupt();
  // Not a terminal: the next byte, when nothing is buffered or on its way.
  void FetchFromStream();
  bool NothingOnTheWay() const;
  void NotePollAnswer(bool key);
  [[noreturn]] void AbortAtEndOfInput();

  Machine& machine_;
  KeyboardOptions options_;
  Keyboard8042 controller_;
  bool terminal_ = false;
  bool input_ended_ = false;
  std::optional<Clock::EventId> poll_event_;
  // Read from the terminal, not yet typed on the keyboard.
  std::deque<std::uint8_t> host_bytes_;

  // ---- BIOS keyboard data ----
  std::deque<std::uint16_t> buffer_;
  bool shift_left_ = false;
  bool shift_right_ = false;
  bool ctrl_ = false;
  bool alt_ = false;
  bool extended_ = false;  // the last code was the extended prefix
  // Alt held with keypad digits: the byte being typed, and whether a digit
  // came at all.
  std::uint8_t alt_value_ = 0;
  bool alt_digits_ = false;
  FarPointer previous_vector_9_{};
  FarPointer previous_vector_1b_{};

  // ---- DOS ----
  // DOS starts with BREAK=OFF.
  bool break_check_ = false;
  bool ctrl_break_flag_ = false;
  BreakHandlerFunction break_handler_ = nullptr;
  // 07h gives an extended key as 0 and then its scan code.
  std::optional<std::uint8_t> pending_scan_code_;
  // The current unbroken run of 0Bh calls that found no key.
  std::optional<Nanoseconds> empty_polls_since_;
  Nanoseconds last_empty_poll_ = 0;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_KEYBOARD_H
