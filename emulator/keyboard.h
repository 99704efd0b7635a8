// The keyboard side of the emulated PC: the 8042 controller at ports 0x60 and
// 0x64 on IRQ1, the BIOS keyboard handler on vector 9 with its 16-key buffer,
// and the DOS key and break services over them. Keys come from the host's
// standard input.
#ifndef TKW_EMULATOR_KEYBOARD_H
#define TKW_EMULATOR_KEYBOARD_H

#include <cstdint>
#include <deque>

#include "emulator/machine.h"
#include "platform/platform.h"

namespace tkw::emu {

struct KeyboardOptions {
  int input_fd = 0;  // host file descriptor the keys are read from
};

class Keyboard {
 public:
  Keyboard(Machine& machine, const KeyboardOptions& options);
  ~Keyboard();

  // DOS function 07h: waits for a key; no break test.
  std::uint8_t DosReadKey();
  // DOS function 0Bh: is a key waiting? Tests for a break first.
  bool DosKeyWaiting();
  // DOS function 33h/01h.
  void DosSetBreakCheck(bool on);
  bool break_check() const { return break_check_; }
  // Interrupt 23h.
  void DosSetBreakHandler(BreakHandlerFunction handler);
  // DOS's own break test, as made by the services that test for a break.
  void CheckBreak();

  // For tests: a key typed on the emulated keyboard.
  void Type(std::uint8_t ascii);

 private:
  Machine& machine_;
  KeyboardOptions options_;
  std::deque<std::uint8_t> buffer_;
  bool break_check_ = true;
  BreakHandlerFunction break_handler_ = nullptr;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_KEYBOARD_H
