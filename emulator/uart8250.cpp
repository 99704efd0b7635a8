#include "emulator/uart8250.h"

#include <utility>

namespace tkw::emu {

namespace {

std::uint64_t CeilDiv(std::uint64_t numerator, std::uint64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

// In loopback the modem-control outputs come back as the modem-status
// inputs: RTS as CTS, DTR as DSR, OUT1 as RI, OUT2 as DCD.
std::uint8_t LoopedBackLines(std::uint8_t mcr) {
  std::uint8_t lines = 0;
  if (mcr & uart::kMcrRts) lines |= uart::kMsrCts;
  if (mcr & uart::kMcrDtr) lines |= uart::kMsrDsr;
  if (mcr & uart::kMcrOut1) lines |= uart::kMsrRi;
  if (mcr & uart::kMcrOut2) lines |= uart::kMsrDcd;
  return lines;
}

}  // namespace

Nanoseconds CharacterTimeForDivisor(std::uint32_t divisor) {
  return CeilDiv(std::uint64_t{uart::kBitsPerCharacter} * kSecond * divisor,
                 uart::kBaseRate);
}

Uart8250::Uart8250(Clock& clock)
    : clock_(clock), character_time_(CharacterTimeForDivisor(divisor())) {}

Uart8250::~Uart8250() { clock_.Cancel(character_event_); }

void Uart8250::SetInterruptOutput(std::function<void(bool)> output) {
  interrupt_output_ = std::move(output);
}

void Uart8250::SetTransmitOutput(
    std::function<void(std::uint8_t, std::uint32_t)> output) {
  transmit_output_ = std::move(output);
}

void Uart8250::SetRateObserver(std::function<void(std::uint32_t)> observer) {
  rate_observer_ = std::move(observer);
}

std::uint32_t Uart8250::divisor() const {
  const std::uint32_t latch =
      (static_cast<std::uint32_t>(state_.dlm) << 8) | state_.dll;
  return latch == 0 ? uart::kLatchZeroDivisor : latch;
}

std::uint32_t Uart8250::rate() const { return uart::kBaseRate / divisor(); }

// ---- register file ------------------------------------------------------------

std::uint8_t Uart8250::ReadPort(std::uint16_t offset) {
  std::uint8_t value = 0;
  switch (offset) {
    case uart::kRbr:
      if (DlabSet()) return state_.dll;
      value = state_.rbr;
      state_.lsr &= static_cast<std::uint8_t>(~uart::kLsrDataReady);
      break;
    case uart::kIer:
      return DlabSet() ? state_.dlm : state_.ier;
    case uart::kIir:
      value = state_.iir;
      // The 8250 takes the read that reports transmitter-empty as its
      // acknowledgement; the other causes need their own register read.
      if (value == uart::kIirTransmitterEmpty) state_.thr_ipending = false;
      break;
    case uart::kLcr:
      return state_.lcr;
    case uart::kMcr:
      return state_.mcr;
    case uart::kLsr:
      value = state_.lsr;
      state_.lsr &= static_cast<std::uint8_t>(~uart::kLsrErrors);
      break;
    case uart::kMsr:
      value = state_.msr;
      state_.msr &= static_cast<std::uint8_t>(~uart::kMsrDeltas);
      break;
    case uart::kScr:
      return state_.scr;
    default:
      return value;
  }
  UpdateInterrupt();
  return value;
}

void Uart8250::WritePort(std::uint16_t offset, std::uint8_t value) {
  switch (offset) {
    case uart::kThr:
      if (DlabSet()) {
        WriteLatch(offset, value);
      } else {
        WriteThr(value);
      }
      break;
    case uart::kIer:
      if (DlabSet()) {
        WriteLatch(offset, value);
      } else {
        WriteIer(value);
      }
      break;
    case uart::kFcr:
      state_.fcr = value;
      break;
    case uart::kLcr:
      // Frame format and break are not modelled: every character is
      // kBitsPerCharacter bits on the line.
      state_.lcr = value;
      break;
    case uart::kMcr:
      WriteMcr(value);
      break;
    case uart::kScr:
      state_.scr = value;
      break;
    default:
      // LSR and MSR are read-only.
      break;
  }
  UpdateInterrupt();
}

void Uart8250::WriteThr(std::uint8_t value) {
  // A write while THR still holds a byte replaces that byte, as on the chip.
  state_.thr = value;
  state_.lsr &= static_cast<std::uint8_t>(
      ~(uart::kLsrThrEmpty | uart::kLsrTransmitterEmpty));
  state_.thr_ipending = false;
  if (!state_.tsr_busy && !transmitter_held_) StartCharacter();
}

void Uart8250::WriteIer(std::uint8_t value) {
  const bool was_enabled = (state_.ier & uart::kIerTransmitterEmpty) != 0;
  state_.ier = value & uart::kIerMask;
  const bool enabled = (state_.ier & uart::kIerTransmitterEmpty) != 0;
  // Enabling the interrupt while THR is already empty raises it at once:
  // that is how a driver gets its first transmitter-empty interrupt.
  if (!was_enabled && enabled && (state_.lsr & uart::kLsrThrEmpty)) {
    state_.thr_ipending = true;
  }
}

void Uart8250::WriteMcr(std::uint8_t value) {
  state_.mcr = value & uart::kMcrMask;
  SetMsrLines(loopback() ? LoopedBackLines(state_.mcr) : state_.modem_inputs);
}

void Uart8250::WriteLatch(std::uint16_t offset, std::uint8_t value) {
  const std::uint32_t before = divisor();
  if (offset == uart::kDll) {
    state_.dll = value;
  } else {
    state_.dlm = value;
  }
  if (divisor() == before) return;
  character_time_ = CharacterTimeForDivisor(divisor());
  if (rate_observer_) rate_observer_(rate());
}

// ---- transmitter -----------------------------------------------------------------

void Uart8250::StartCharacter() {
  state_.tsr = state_.thr;
  state_.tsr_busy = true;
  state_.tsr_rate = rate();
  state_.lsr |= uart::kLsrThrEmpty;
  state_.lsr &= static_cast<std::uint8_t>(~uart::kLsrTransmitterEmpty);
  state_.thr_ipending = true;
  character_event_ =
      clock_.ScheduleAfter(character_time_, [this] { FinishCharacter(); });
}

void Uart8250::FinishCharacter() {
  const std::uint8_t value = state_.tsr;
  const std::uint32_t rate = state_.tsr_rate;
  state_.tsr_busy = false;
  if (!(state_.lsr & uart::kLsrThrEmpty)) {
    if (!transmitter_held_) StartCharacter();
  } else {
    state_.lsr |= uart::kLsrTransmitterEmpty;
  }
  if (loopback()) {
    // The shift register feeds the receiver; the line stays idle.
    LatchReceived(value, false);
  } else if (transmit_output_) {
    transmit_output_(value, rate);
  }
  UpdateInterrupt();
}

void Uart8250::HoldTransmitter() { transmitter_held_ = true; }

void Uart8250::StickModemStatus() {
  modem_status_stuck_ = true;
  UpdateInterrupt();
}

void Uart8250::ReleaseModemStatus() {
  modem_status_stuck_ = false;
  UpdateInterrupt();
}

void Uart8250::FinishCharacterNow() {
  if (!state_.tsr_busy) return;
  clock_.Cancel(character_event_);
  FinishCharacter();
}

// ---- receiver and modem status ------------------------------------------------

void Uart8250::ReceiveFromLine(std::uint8_t value, bool framing_error) {
  if (loopback()) return;
  LatchReceived(value, framing_error);
  UpdateInterrupt();
}

void Uart8250::LatchReceived(std::uint8_t value, bool framing_error) {
  // One receive buffer: a byte that finds the previous one unread replaces
  // it, and LSR says so.
  if (state_.lsr & uart::kLsrDataReady) state_.lsr |= uart::kLsrOverrun;
  state_.rbr = value;
  state_.lsr |= uart::kLsrDataReady;
  if (framing_error) state_.lsr |= uart::kLsrFramingError;
}

void Uart8250::SetModemInputs(std::uint8_t lines) {
  state_.modem_inputs = lines & uart::kMsrLines;
  if (!loopback()) SetMsrLines(state_.modem_inputs);
  UpdateInterrupt();
}

void Uart8250::SetMsrLines(std::uint8_t lines) {
  const std::uint8_t before = state_.msr & uart::kMsrLines;
  const std::uint8_t changed = before ^ lines;
  std::uint8_t deltas = state_.msr & uart::kMsrDeltas;
  if (changed & uart::kMsrCts) deltas |= uart::kMsrDeltaCts;
  if (changed & uart::kMsrDsr) deltas |= uart::kMsrDeltaDsr;
  if (changed & uart::kMsrDcd) deltas |= uart::kMsrDeltaDcd;
  // Ring indicate reports only the end of a ring.
  if ((before & uart::kMsrRi) && !(lines & uart::kMsrRi)) {
    deltas |= uart::kMsrTrailingEdgeRi;
  }
  state_.msr = static_cast<std::uint8_t>(lines | deltas);
}

// ---- interrupt -----------------------------------------------------------------

void Uart8250::UpdateInterrupt() {
  const std::uint8_t ier = state_.ier;
  std::uint8_t id = uart::kIirNonePending;
  if ((ier & uart::kIerLineStatus) && (state_.lsr & uart::kLsrErrors)) {
    id = uart::kIirLineStatus;
  } else if ((ier & uart::kIerReceivedData) &&
             (state_.lsr & uart::kLsrDataReady)) {
    id = uart::kIirReceivedData;
  } else if ((ier & uart::kIerTransmitterEmpty) && state_.thr_ipending) {
    id = uart::kIirTransmitterEmpty;
  } else if (modem_status_stuck_ ||
             ((ier & uart::kIerModemStatus) && (state_.msr & uart::kMsrDeltas))) {
    id = uart::kIirModemStatus;
  }
  state_.iir = id;
  // On a PC the OUT2 output enables the card's interrupt driver. Loopback
  // forces OUT2's pin inactive, so the PC sees no interrupt then even though
  // the chip raises them.
  const bool gate_open =
      (state_.mcr & uart::kMcrOut2) && !(state_.mcr & uart::kMcrLoopback);
  const bool output = gate_open && !(id & uart::kIirNonePending);
  if (output == state_.interrupt_output) return;
  state_.interrupt_output = output;
  if (interrupt_output_) interrupt_output_(output);
}

}  // namespace tkw::emu
