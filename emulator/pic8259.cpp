#include "emulator/pic8259.h"

namespace tkw::emu {

namespace {
// ICW2 gives the vector of line 0; its low three bits are the line number.
constexpr std::uint8_t kIcw2VectorMask = 0xF8;
}  // namespace

void Pic8259::SetLine(int line, bool high) {
  const std::uint8_t bit = pic::LineBit(line);
  const bool was_high = (levels_ & bit) != 0;
  if (high && !was_high) irr_ |= bit;
  if (high) {
    levels_ |= bit;
  } else {
    levels_ &= static_cast<std::uint8_t>(~bit);
    if (!(held_ & bit)) irr_ &= static_cast<std::uint8_t>(~bit);
  }
}

void Pic8259::Pulse(int line) {
  const std::uint8_t bit = pic::LineBit(line);
  SetLine(line, true);
  held_ |= static_cast<std::uint8_t>(irr_ & bit);
  SetLine(line, false);
}

int Pic8259::PendingLine() const {
  const std::uint8_t requests = irr_ & static_cast<std::uint8_t>(~imr_);
  // Asked at every interrupt point; nearly always nothing is requested.
  if (requests == 0) return -1;
  for (int line = 0; line < pic::kLines; ++line) {
    const std::uint8_t bit = pic::LineBit(line);
    // Fully nested mode: a line in service blocks itself and every lower one.
    if (isr_ & bit) return -1;
    if (requests & bit) return line;
  }
  return -1;
}

int Pic8259::Acknowledge() {
  const int line = PendingLine();
  if (line < 0) return -1;
  const std::uint8_t bit = pic::LineBit(line);
  irr_ &= static_cast<std::uint8_t>(~bit);
  held_ &= static_cast<std::uint8_t>(~bit);
  if (!auto_eoi_) isr_ |= bit;
  return vector_base_ + line;
}

std::uint8_t Pic8259::Read(std::uint16_t port) {
  if (port == pic::kDataPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic8259::Write(std::uint16_t port, std::uint8_t value) {
  if (port == pic::kDataPort) {
    WriteData(value);
  } else {
    WriteCommand(value);
  }
}

std::uint8_t Pic8259::ReadPort(std::uint16_t offset) {
  return Read(static_cast<std::uint16_t>(pic::kCommandPort + offset));
}

void Pic8259::WritePort(std::uint16_t offset, std::uint8_t value) {
  Write(static_cast<std::uint16_t>(pic::kCommandPort + offset), value);
}

void Pic8259::WriteCommand(std::uint8_t value) {
  if (value & pic::kIcw1) {
    StartInitialisation(value);
    return;
  }
  if ((value & pic::kOcwSelectMask) == pic::kOcw3) {
    if (value & pic::kOcw3ReadRegister) read_isr_ = (value & pic::kOcw3ReadIsrBit) != 0;
    return;
  }
  EndOfInterrupt(value);
}

void Pic8259::WriteData(std::uint8_t value) {
  switch (next_icw_) {
    case Icw::kNone:
      imr_ = value;
      return;
    case Icw::kIcw2:
      vector_base_ = static_cast<std::uint8_t>(value & kIcw2VectorMask);
      next_icw_ = AfterIcw2();
      return;
    case Icw::kIcw3:
      cascade_ = value;
      next_icw_ = icw4_needed_ ? Icw::kIcw4 : Icw::kNone;
      return;
    case Icw::kIcw4:
      auto_eoi_ = (value & pic::kIcw4AutoEoi) != 0;
      next_icw_ = Icw::kNone;
      return;
  }
}

void Pic8259::StartInitialisation(std::uint8_t icw1) {
  // ICW1 starts over: nothing requested, in service or masked, IRR to be
  // read, and whatever ICW4 chose back to its defaults unless ICW4 follows.
  // Level-triggered mode (ICW1 bit 3) is not modelled: a PC's inputs are
  // edge-triggered, and the machine's devices drive them as edges.
  irr_ = isr_ = imr_ = held_ = 0;
  read_isr_ = false;
  single_ = (icw1 & pic::kIcw1Single) != 0;
  icw4_needed_ = (icw1 & pic::kIcw1Icw4Needed) != 0;
  if (!icw4_needed_) auto_eoi_ = false;
  if (single_) cascade_ = 0;
  next_icw_ = Icw::kIcw2;
}

Pic8259::Icw Pic8259::AfterIcw2() const {
  if (!single_) return Icw::kIcw3;
  return icw4_needed_ ? Icw::kIcw4 : Icw::kNone;
}

void Pic8259::EndOfInterrupt(std::uint8_t ocw2) {
  // Only the two end-of-interrupt commands matter on a PC; the rotation and
  // priority commands are taken and dropped.
  const std::uint8_t command = ocw2 & pic::kOcw2CommandMask;
  if (command == pic::kNonSpecificEoi) {
    // Ends the highest-priority line in service.
    for (int line = 0; line < pic::kLines; ++line) {
      const std::uint8_t bit = pic::LineBit(line);
      if (isr_ & bit) {
        isr_ &= static_cast<std::uint8_t>(~bit);
        break;
      }
    }
  } else if (command == pic::kSpecificEoi) {
    isr_ &= static_cast<std::uint8_t>(~pic::LineBit(ocw2 & pic::kOcw2LineMask));
  }
}

}  // namespace tkw::emu
