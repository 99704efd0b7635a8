// DOS's key and break services over the BIOS keyboard buffer: functions 07h
// (read a key), 0Bh (is a key waiting), 33h/01h (break checking) and the
// break handler of interrupt 23h, with DOS's own handler on interrupt 1Bh
// that notes a Ctrl-Break.
#ifndef TKW_EMULATOR_DOS_KEYS_H
#define TKW_EMULATOR_DOS_KEYS_H

#include <cstdint>
#include <optional>

#include "emulator/bios_keyboard.h"
#include "emulator/host_keys.h"
#include "emulator/machine.h"
#include "platform/platform.h"

namespace tkw::emu {

class DosKeyServices {
 public:
  // A break that the program lets end it. DOS would leave errorlevel 0 here,
  // which a batch file would take for success; 128 + SIGINT is what a shell
  // reports for an interrupted command.
  static constexpr int kBreakExitCode = 130;

  // Takes interrupt 1Bh; the destructor gives it back.
  DosKeyServices(Machine& machine, BiosKeyboard& bios, HostKeyInput& input);
  ~DosKeyServices();
  DosKeyServices(const DosKeyServices&) = delete;
  DosKeyServices& operator=(const DosKeyServices&) = delete;

  // Function 07h: waits for a key; no break test.
  std::uint8_t ReadKey();
  // Function 0Bh: is a key waiting? Tests for a break first.
  bool KeyWaiting();
  // Function 33h/01h. Off, only 0Bh and console output test for a break;
  // on, every output does.
  void SetBreakCheck(bool on);
  bool break_check() const { return break_check_; }
  // Interrupt 23h.
  void SetBreakHandler(BreakHandlerFunction handler);
  // DOS's break test: the Ctrl-Break flag, or a Ctrl-C first in the buffer
  // (taken out); either calls interrupt 23h, whose handler decides whether
  // the program goes on.
  void CheckBreak();

  // Not every DOS tests for a break in 0Bh: with this off, a Ctrl-C stays
  // in the buffer for 07h to return as 03h, as some PC emulators' DOS does.
  void SetStatusTestsBreak(bool on) { status_tests_break_ = on; }

  bool ctrl_break_flag() const { return ctrl_break_flag_; }
  // A scan code 07h still owes its caller for an extended key.
  bool owes_scan_code() const { return pending_scan_code_.has_value(); }

 private:
  void CtrlBreakInterrupt() { ctrl_break_flag_ = true; }
  [[noreturn]] void EndOnBreak();

  Machine& machine_;
  BiosKeyboard& bios_;
  HostKeyInput& input_;
  FarPointer previous_vector_1b_{};
  // DOS starts with BREAK=OFF.
  bool break_check_ = false;
  bool ctrl_break_flag_ = false;
  bool status_tests_break_ = true;
  BreakHandlerFunction break_handler_ = nullptr;
  // 07h gives an extended key as 0 and then its scan code.
  std::optional<std::uint8_t> pending_scan_code_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_DOS_KEYS_H
