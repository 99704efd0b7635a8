// The keyboard side of the emulated PC, assembled from its rooms: the 8042
// controller at ports 0x60 and 0x64 on IRQ1 (emulator/i8042.h), the BIOS
// keyboard handler on vector 9 with its 16-key buffer
// (emulator/bios_keyboard.h), the DOS key and break services over them
// (emulator/dos_keys.h), and the host's standard input the keys come from
// (emulator/host_keys.h).
#ifndef TKW_EMULATOR_KEYBOARD_H
#define TKW_EMULATOR_KEYBOARD_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "emulator/bios_keyboard.h"
#include "emulator/dos_keys.h"
#include "emulator/host_keys.h"
#include "emulator/i8042.h"
#include "emulator/machine.h"
#include "emulator/scan_codes.h"
#include "platform/platform.h"

namespace tkw::emu {

struct KeyboardOptions {
  int input_fd = 0;  // host file descriptor the keys are read from
};

class Keyboard {
 public:
  static constexpr std::size_t kBufferKeys = BiosKeyboard::kBufferKeys;
  static constexpr int kEndOfInputExitCode = HostKeyInput::kEndOfInputExitCode;
  static constexpr int kBreakExitCode = DosKeyServices::kBreakExitCode;
  static constexpr Nanoseconds kEndOfInputPollLimit = HostKeyInput::kEndOfInputPollLimit;
  static constexpr Nanoseconds kPollRunGap = HostKeyInput::kPollRunGap;

  Keyboard(Machine& machine, const KeyboardOptions& options);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The DOS services the platform boundary calls.
  std::uint8_t DosReadKey() { return dos_.ReadKey(); }
  bool DosKeyWaiting() { return dos_.KeyWaiting(); }
  void DosSetBreakCheck(bool on) { dos_.SetBreakCheck(on); }
  bool break_check() const { return dos_.break_check(); }
  void DosSetBreakHandler(BreakHandlerFunction handler) { dos_.SetBreakHandler(handler); }
  void CheckBreak() { dos_.CheckBreak(); }

  // For tests: a key typed on the emulated keyboard, and Ctrl-Break. The
  // machine runs until the 8042 has passed every scan code on through IRQ1
  // (to whatever handler is on vector 9), or for kTypeLimit when it cannot.
  // controller().Send(ScanCodesForByte(...)) leaves the key on its way.
  static constexpr Nanoseconds kTypeLimit = 100 * kMillisecond;
  void Type(std::uint8_t ascii);
  void TypeCtrlBreak();
  // Scan codes exactly as the keyboard sends them (a function key, a
  // modifier held across keys), passed on as Type does.
  void Press(const std::vector<std::uint8_t>& codes);

  Keyboard8042& controller() { return controller_; }
  BiosKeyboard& bios() { return bios_; }
  DosKeyServices& dos() { return dos_; }
  // The BIOS buffer: (scan code << 8) | ASCII, oldest first.
  const std::deque<std::uint16_t>& bios_buffer() const { return bios_.buffer(); }
  bool ctrl_break_flag() const { return dos_.ctrl_break_flag(); }
  bool terminal() const { return host_.terminal(); }

 private:
  void RunUntilTyped();

  Machine& machine_;
  Keyboard8042 controller_;
  BiosKeyboard bios_;
  DosKeyServices dos_;
  // Last: it starts reading the host only once everything it types into is
  // in place.
  HostKeyInput host_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_KEYBOARD_H
