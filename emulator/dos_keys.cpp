#include "emulator/dos_keys.h"

#include <cstdlib>

namespace tkw::emu {

namespace {
constexpr std::uint8_t kCtrlC = 0x03;
}  // namespace

DosKeyServices::DosKeyServices(Machine& machine, BiosKeyboard& bios, HostKeyInput& input)
    : machine_(machine), bios_(bios), input_(input) {
  previous_vector_1b_ = machine_.ReadVector(BiosKeyboard::kCtrlBreakVector);
  machine_.WriteVector(BiosKeyboard::kCtrlBreakVector,
                       machine_.RegisterHandler(segments::kDos,
                                                [this] { CtrlBreakInterrupt(); }));
}

DosKeyServices::~DosKeyServices() {
  machine_.WriteVector(BiosKeyboard::kCtrlBreakVector, previous_vector_1b_);
}

std::uint8_t DosKeyServices::ReadKey() {
  machine_.InterruptPoint(true);
  if (pending_scan_code_) {
    const std::uint8_t code = *pending_scan_code_;
    pending_scan_code_.reset();
    return code;
  }
  // DOS waits with interrupts enabled whatever the caller had: the key can
  // only come through the keyboard interrupt.
  const bool flag = machine_.interrupt_flag();
  if (!flag) machine_.set_interrupt_flag(true);
  while (bios_.Empty()) {
    input_.WaitForKeyPass();
    machine_.InterruptPoint(false);
  }
  if (!flag) machine_.set_interrupt_flag(false);
  const std::uint16_t key = bios_.Take();
  input_.NoteKeyTaken();
  const std::uint8_t ascii = BiosKeyboard::AsciiOf(key);
  const std::uint8_t scan_code = BiosKeyboard::ScanCodeOf(key);
  // A DOS that reads the enhanced keyboard hands a grey key on as E0h and
  // its scan code, as it does a function key with 0; E0h typed on the
  // keypad (scan code 0) is a character like any other.
  if (ascii == 0 || (ascii == BiosKeyboard::kGreyKeyCharacter && scan_code != 0)) {
    pending_scan_code_ = scan_code;
  }
  return ascii;
}

bool DosKeyServices::KeyWaiting() {
  machine_.InterruptPoint(false);
  if (status_tests_break_) CheckBreak();
  if (pending_scan_code_ || !bios_.Empty()) {
    input_.NotePollAnswer(true);
    return true;
  }
  input_.FetchAfterEmptyPoll();
  input_.NotePollAnswer(false);
  return false;
}

void DosKeyServices::SetBreakCheck(bool on) {
  machine_.InterruptPoint(true);
  break_check_ = on;
}

void DosKeyServices::SetBreakHandler(BreakHandlerFunction handler) {
  machine_.InterruptPoint(true);
  break_handler_ = handler;
}

void DosKeyServices::CheckBreak() {
  bool brk = false;
  if (ctrl_break_flag_) {
    ctrl_break_flag_ = false;
    brk = true;
  } else if (!bios_.Empty() && BiosKeyboard::AsciiOf(bios_.buffer().front()) == kCtrlC) {
    bios_.Take();
    brk = true;
  }
  if (!brk) return;
  machine_.NoteActivity();
  // Interrupt 23h. DOS prints "^C" first on a real console; here the output
  // stays exactly what the program wrote.
  if (break_handler_ != nullptr && break_handler_() != 0) return;
  EndOnBreak();
}

void DosKeyServices::EndOnBreak() { machine_.Exit(kBreakExitCode); }

}  // namespace tkw::emu
