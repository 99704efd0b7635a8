// The master 8259 programmable interrupt controller, as the PC BIOS leaves it
// initialised: edge-triggered inputs, IRQ0 highest priority, vectors 8 to 15.
#ifndef TKW_EMULATOR_PIC8259_H
#define TKW_EMULATOR_PIC8259_H

#include <cstdint>

namespace tkw::emu {

namespace pic {
constexpr std::uint16_t kCommandPort = 0x20;  // OCW2/OCW3 write, IRR/ISR read
constexpr std::uint16_t kDataPort = 0x21;     // mask register (OCW1)
constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint8_t kOcw3 = 0x08;          // bits 4:3 = 01 mark OCW3
constexpr std::uint8_t kOcw3ReadIsr = 0x03;
constexpr std::uint8_t kOcw3ReadIrr = 0x02;
constexpr std::uint8_t kIcw1 = 0x10;          // bit 4 marks ICW1
constexpr std::uint8_t kVectorBase = 0x08;
constexpr int kLines = 8;
// The mask a PC BIOS leaves behind: timer, keyboard, cascade and floppy open.
constexpr std::uint8_t kBiosMask = 0xB8;
}  // namespace pic

class Pic8259 {
 public:
  // An input line's level; a rising edge latches a request.
  void SetLine(int line, bool high);
  void Pulse(int line) {
    SetLine(line, true);
    SetLine(line, false);
  }

  // The line the processor would be interrupted for now: the highest-priority
  // unmasked request above every line in service; -1 when none.
  int PendingLine() const;
  // The processor's acknowledge cycle: the request moves to in-service.
  // Returns the vector, or -1 when nothing is pending.
  int Acknowledge();

  std::uint8_t Read(std::uint16_t port);
  void Write(std::uint16_t port, std::uint8_t value);

  std::uint8_t irr() const { return irr_; }
  std::uint8_t isr() const { return isr_; }
  std::uint8_t imr() const { return imr_; }
  void set_imr(std::uint8_t mask) { imr_ = mask; }

 private:
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = pic::kBiosMask;
  std::uint8_t levels_ = 0;
  bool read_isr_ = false;  // OCW3 selects what the command port reads
  int init_step_ = 0;      // ICW2..ICW4 still expected on the data port
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PIC8259_H
