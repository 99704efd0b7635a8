/*
 * Connects the controller, BIOS, DOS and host-input parts to the machine's ports and interrupt
 * line, and types keys by sending scan codes to the controller and running the machine until it is
 * idle.
 */
#include "emulator/keyboard.h"

namespace tkw::emu {

Keyboard::Keyboard(Machine& machine, const KeyboardOptions& options)
    : machine_(machine),
      controller_(machine.clock()),
      bios_(machine),
      dos_(machine, bios_, host_),
      host_(machine, controller_, options.input_fd,
            [this] { return !bios_.Empty() || dos_.owes_scan_code(); }) {
  controller_.SetInterruptOutput([&machine](bool high) {
    machine.pic().SetLine(kbc::kIrqLine, high);
  });
  machine_.MapPorts(kbc::kDataPort, 1, &controller_.data_port());
  machine_.MapPorts(kbc::kStatusPort, 1, &controller_.status_port());
}

// The machine's port table holds plain pointers into controller_, so they must be cleared before
// the members are destroyed.
Keyboard::~Keyboard() {
  machine_.UnmapPorts(kbc::kDataPort, 1);
  machine_.UnmapPorts(kbc::kStatusPort, 1);
  machine_.pic().SetLine(kbc::kIrqLine, false);
}

void Keyboard::Type(std::uint8_t ascii) {
  controller_.Send(ScanCodesForByte(ascii));
  RunUntilTyped();
}

void Keyboard::TypeCtrlBreak() {
  controller_.Send(CtrlBreakScanCodes());
  RunUntilTyped();
}

void Keyboard::Press(const std::vector<std::uint8_t>& codes) {
  controller_.Send(codes);
  RunUntilTyped();
}

// Each InterruptPoint moves the virtual clock on, so the limit is reached even if the controller
// never goes idle.
void Keyboard::RunUntilTyped() {
  machine_.NoteActivity();
  const Nanoseconds limit = machine_.clock().Now() + kTypeLimit;
  while (!controller_.Idle() && machine_.clock().Now() < limit) {
    machine_.InterruptPoint(false);
  }
}

}  // namespace tkw::emu
