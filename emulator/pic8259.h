// The master 8259 programmable interrupt controller, as the PC BIOS leaves it
// initialised: edge-triggered inputs, IRQ0 highest priority, vectors 8 to 15.
// A program may initialise it again (ICW1 to ICW4); the register names are
// shared with the driver in driver/pic8259_regs.h.
#ifndef TKW_EMULATOR_PIC8259_H
#define TKW_EMULATOR_PIC8259_H

#include <cstdint>

#include "driver/pic8259_regs.h"
#include "emulator/port_device.h"

namespace tkw::emu {

namespace pic = ::pic;

class Pic8259 : public PortDevice {
 public:
  // An input line's level. A rising edge latches a request; the line
  // falling again before the processor has taken the request withdraws it,
  // as on the 8259A (whose inputs must stay high until the acknowledge: it
  // answers a request that went away with line 7's vector instead).
  void SetLine(int line, bool high);
  // A request from a source that holds its line up until the processor has
  // taken it (the timer's output, high for most of each period): the line's
  // fall that follows withdraws nothing.
  void Pulse(int line);

  // The line the processor would be interrupted for now: the highest-priority
  // unmasked request above every line in service; -1 when none.
  int PendingLine() const;
  // The processor's acknowledge cycle: the request moves to in-service
  // (unless ICW4 chose automatic end-of-interrupt). Returns the vector, or -1
  // when nothing is pending.
  int Acknowledge();

  // Registers by port number (pic::kCommandPort, pic::kDataPort).
  std::uint8_t Read(std::uint16_t port);
  void Write(std::uint16_t port, std::uint8_t value);
  // The same by offset from pic::kCommandPort, for the machine's bus.
  std::uint8_t ReadPort(std::uint16_t offset) override;
  void WritePort(std::uint16_t offset, std::uint8_t value) override;

  std::uint8_t irr() const { return irr_; }
  std::uint8_t isr() const { return isr_; }
  std::uint8_t imr() const { return imr_; }
  void set_imr(std::uint8_t mask) { imr_ = mask; }
  std::uint8_t vector_base() const { return vector_base_; }
  // The slave lines ICW3 named; a PC with only the master has none to serve,
  // so it is kept for reading back only.
  std::uint8_t cascade() const { return cascade_; }
  bool auto_eoi() const { return auto_eoi_; }
  // True between ICW1 and the last word it asked for.
  bool initialising() const { return next_icw_ != Icw::kNone; }

 private:
  // The initialisation word the data port takes next.
  enum class Icw { kNone, kIcw2, kIcw3, kIcw4 };

  void WriteCommand(std::uint8_t value);
  void WriteData(std::uint8_t value);
  void StartInitialisation(std::uint8_t icw1);
  // After ICW2 or ICW3: which word ICW1 still asked for.
  Icw AfterIcw2() const;
  void EndOfInterrupt(std::uint8_t ocw2);

  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = pic::kBiosMask;
  std::uint8_t levels_ = 0;
  // Requests made by Pulse, which no fall of their line withdraws.
  std::uint8_t held_ = 0;
  bool read_isr_ = false;  // OCW3 selects what the command port reads
  std::uint8_t vector_base_ = pic::kVectorBase;
  std::uint8_t cascade_ = 0;
  bool auto_eoi_ = false;
  // ICW1's answers to "is there a slave" and "does ICW4 follow", kept until
  // the words they announce have come.
  bool single_ = true;
  bool icw4_needed_ = false;
  Icw next_icw_ = Icw::kNone;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PIC8259_H
