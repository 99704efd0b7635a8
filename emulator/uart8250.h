// The 8250/16450 UART (a 16550 with its FIFOs off, which behaves the same):
// one transmit holding register in front of the shift register, one receive
// buffer register, the divisor latch behind LCR's DLAB bit, and the 8250's
// interrupt identification with its transmitter-empty quirks.
//
// The UART knows nothing of the interrupt controller or of what is at the
// other end of its line: it drives callbacks, and the PC wires them.
#ifndef TKW_EMULATOR_UART8250_H
#define TKW_EMULATOR_UART8250_H

#include <cstdint>
#include <functional>

#include "driver/uart_regs.h"
#include "emulator/machine.h"
#include "emulator/time.h"

namespace tkw::emu {

// Time one character of kBitsPerCharacter bits takes on the line, rounded up
// so that a byte never finishes early.
Nanoseconds CharacterTimeForDivisor(std::uint32_t divisor);

struct Uart8250State {
  // ---- registers as the program sees them ----
  std::uint8_t rbr = 0;  // the last byte received
  std::uint8_t thr = 0;  // the byte waiting to enter the shift register
  std::uint8_t ier = 0;
  // What IIR would read now; rebuilt by every change.
  std::uint8_t iir = uart::kIirNonePending;
  // Write-only. A 16450 has no FIFOs, so this is kept only to be looked at.
  std::uint8_t fcr = 0;
  std::uint8_t lcr = 0;
  std::uint8_t mcr = 0;
  std::uint8_t lsr = uart::kLsrThrEmpty | uart::kLsrTransmitterEmpty;
  std::uint8_t msr = 0;
  std::uint8_t scr = 0;
  // The chip does not reset its latch; 12 (9,600 bit/s) gives a program that
  // never loads it a sane rate rather than 65,536.
  std::uint8_t dll = 12;
  std::uint8_t dlm = 0;

  // ---- hidden state ----
  // The byte on its way out bit by bit. THR and the shift register are two
  // places: the program may write the next byte while one is still going.
  std::uint8_t tsr = 0;
  bool tsr_busy = false;
  // The bit rate the byte in the shift register goes out at: the rate in force
  // when it entered, since the shift register's clock is already running.
  std::uint32_t tsr_rate = 0;
  // The transmitter-empty interrupt is an event, not the level of LSR's THRE
  // bit: raised when THR empties or when the interrupt is enabled while THR is
  // empty, and cleared by writing THR or by the IIR read that reports it, while
  // THRE itself stays set. Without this flag a driver that reads IIR would see
  // the same transmitter-empty interrupt forever.
  bool thr_ipending = false;
  // The modem-status inputs (CTS, DSR, RI, DCD as MSR's high bits) as the far
  // end drives them; in loopback MSR shows MCR's outputs instead.
  std::uint8_t modem_inputs = 0;
  // The level last driven on the interrupt output, so that the callback hears
  // of changes only.
  bool interrupt_output = false;
};

class Uart8250 : public PortDevice {
 public:
  explicit Uart8250(Clock& clock);
  ~Uart8250() override;
  Uart8250(const Uart8250&) = delete;
  Uart8250& operator=(const Uart8250&) = delete;

  // ---- the register file, by offset from the base port ----
  std::uint8_t ReadPort(std::uint16_t offset) override;
  void WritePort(std::uint16_t offset, std::uint8_t value) override;

  // ---- wiring ----
  // The interrupt output after the OUT2 gate, called when its level changes.
  void SetInterruptOutput(std::function<void(bool high)> output);
  // A byte whose stop bit has just left the shift register onto the line.
  void SetTransmitOutput(
      std::function<void(std::uint8_t value, std::uint32_t rate)> output);
  // The bit rate changed (the divisor latch was written with a new value).
  void SetRateObserver(std::function<void(std::uint32_t rate)> observer);

  // ---- the line side ----
  // A byte whose stop bit has just arrived on the receiver's input. Ignored
  // in loopback, where the input is cut off from the line.
  void ReceiveFromLine(std::uint8_t value, bool framing_error);
  // The far end's modem-status lines, as MSR's high four bits.
  void SetModemInputs(std::uint8_t lines);

  // ---- looking in ----
  const Uart8250State& state() const { return state_; }
  // 1 to 65,536.
  std::uint32_t divisor() const;
  // Bit/s, whole (115,200 / divisor, rounded down).
  std::uint32_t rate() const;
  Nanoseconds character_time() const { return character_time_; }
  bool interrupt_output() const { return state_.interrupt_output; }
  bool loopback() const { return (state_.mcr & uart::kMcrLoopback) != 0; }
  // Ends the byte in the shift register now, as though its time were up. For
  // tests that need a transmitter-empty interrupt at one exact moment.
  void FinishCharacterNow();
  // The far end takes no more bytes, for good: a USB-serial adapter, which is
  // this UART to the program, has been pulled out. The byte in the shift
  // register ends; THR keeps what is written to it and never empties again,
  // so the driver's queue fills up and its waits for the modem run out.
  void HoldTransmitter();
  bool transmitter_held() const { return transmitter_held_; }
  // A chip that is no true 8250 (or a bus that reads 0 where nothing
  // answers): IIR reports a modem-status cause whatever IER says, and no
  // read of MSR clears it. The causes above it in priority are still
  // reported and served; once they are, IIR never reads "none pending" again
  // and the interrupt output never falls, so the edge-triggered 8259 hears
  // nothing more from the line. Until ReleaseModemStatus.
  void StickModemStatus();
  void ReleaseModemStatus();
  bool modem_status_stuck() const { return modem_status_stuck_; }

 private:
  bool DlabSet() const { return (state_.lcr & uart::kLcrDlab) != 0; }
  void WriteThr(std::uint8_t value);
  void WriteIer(std::uint8_t value);
  void WriteMcr(std::uint8_t value);
  void WriteLatch(std::uint16_t offset, std::uint8_t value);
  void LatchReceived(std::uint8_t value, bool framing_error);
  void StartCharacter();
  void FinishCharacter();
  void SetMsrLines(std::uint8_t lines);
  // The one place that decides IIR and the interrupt output; called at the end
  // of every change.
  void UpdateInterrupt();

  Clock& clock_;
  Uart8250State state_;
  Nanoseconds character_time_;
  Clock::EventId character_event_ = 0;
  bool transmitter_held_ = false;
  bool modem_status_stuck_ = false;
  std::function<void(bool)> interrupt_output_;
  std::function<void(std::uint8_t, std::uint32_t)> transmit_output_;
  std::function<void(std::uint32_t)> rate_observer_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_UART8250_H
