#include "emulator/pc.h"

#include <algorithm>

namespace tkw::emu {

namespace {
Pc* g_current_pc = nullptr;
}  // namespace

Pc::Pc(std::unique_ptr<Machine> machine, const PcHostIo& io)
    : machine_(std::move(machine)) {
  console_ = std::make_unique<Console>(
      *machine_, ConsoleOptions{io.output_fd, io.error_fd, io.input_fd});
  keyboard_ = std::make_unique<Keyboard>(*machine_, KeyboardOptions{io.input_fd});
  console_->SetBreakTest([keyboard = keyboard_.get()](bool console) {
    if (console || keyboard->break_check()) keyboard->CheckBreak();
  });
  files_ = std::make_unique<DosFiles>(*machine_);
  for (int index = 0; index < com::kPorts; ++index) {
    uarts_[index] = std::make_unique<Uart8250>(machine_->clock());
    machine_->MapPorts(com::kAddresses[index].base, uart::kRegisterCount,
                       uarts_[index].get());
    uarts_[index]->SetInterruptOutput(
        [this, index](bool high) { UartInterruptChanged(index, high); });
    lines_[index] = std::make_unique<SerialLine>(
        machine_->clock(), *uarts_[index], "COM" + std::to_string(index + 1));
  }
  g_current_pc = this;
}

Pc::~Pc() {
  if (g_current_pc == this) g_current_pc = nullptr;
  machine_->RunShutdownHooks();
}

Pc* Pc::Current() { return g_current_pc; }

bool Pc::UartsHoldBytes() const {
  for (const auto& chip : uarts_) {
    const Uart8250State& state = chip->state();
    // A held transmitter never sends what its THR keeps.
    if (state.tsr_busy || (!(state.lsr & uart::kLsrThrEmpty) && !chip->transmitter_held())) {
      return true;
    }
  }
  for (const auto& line : lines_) {
    if (line->BytesOnTheirWay() > 0) return true;
  }
  return false;
}

void Pc::RunOn() {
  Clock& clock = machine_->clock();
  Nanoseconds slowest = 0;
  for (const auto& chip : uarts_) {
    slowest = std::max(slowest, chip->character_time());
    if (chip->state().tsr_busy) {
      slowest = std::max(slowest, CharacterTimeAtRate(chip->state().tsr_rate));
    }
  }
  // An adapter on a line sends what its buffers hold as well.
  std::size_t on_their_way = 0;
  for (const auto& line : lines_) on_their_way += line->BytesOnTheirWay();
  const Nanoseconds limit = clock.Now() + (kRunOnCharacters + on_their_way) * slowest;
  // The clock alone, without interrupt points: the UARTs, the far ends and
  // the timer go on, the program's handlers (given back already) do not.
  while (UartsHoldBytes() && clock.AdvanceToNextEvent(limit)) {
  }
}

void Pc::UartInterruptChanged(int index, bool high) {
  uart_interrupt_[index] = high;
  const int irq = com::kAddresses[index].irq;
  bool level = false;
  for (int other = 0; other < com::kPorts; ++other) {
    if (com::kAddresses[other].irq == irq) level = level || uart_interrupt_[other];
  }
  machine_->pic().SetLine(irq, level);
}

}  // namespace tkw::emu
