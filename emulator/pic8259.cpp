#include "emulator/pic8259.h"

namespace tkw::emu {

void Pic8259::SetLine(int line, bool high) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
  const bool was_high = (levels_ & bit) != 0;
  if (high && !was_high) irr_ |= bit;
  if (high) {
    levels_ |= bit;
  } else {
    levels_ &= static_cast<std::uint8_t>(~bit);
  }
}

int Pic8259::PendingLine() const {
  const std::uint8_t requests = irr_ & static_cast<std::uint8_t>(~imr_);
  // Asked at every interrupt point; nearly always nothing is requested.
  if (requests == 0) return -1;
  for (int line = 0; line < pic::kLines; ++line) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    // Fully nested mode: a line in service blocks itself and every lower one.
    if (isr_ & bit) return -1;
    if (requests & bit) return line;
  }
  return -1;
}

int Pic8259::Acknowledge() {
  const int line = PendingLine();
  if (line < 0) return -1;
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
  irr_ &= static_cast<std::uint8_t>(~bit);
  isr_ |= bit;
  return pic::kVectorBase + line;
}

std::uint8_t Pic8259::Read(std::uint16_t port) {
  if (port == pic::kDataPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic8259::Write(std::uint16_t port, std::uint8_t value) {
  if (port == pic::kDataPort) {
    if (init_step_ > 0) {
      // ICW2 (vector base), ICW3, ICW4: the PC's values are fixed here.
      --init_step_;
      return;
    }
    imr_ = value;
    return;
  }
  if (value & pic::kIcw1) {
    irr_ = isr_ = imr_ = 0;
    read_isr_ = false;
    init_step_ = (value & 0x01) ? 3 : 2;  // ICW4 needed?
    return;
  }
  if ((value & 0x18) == pic::kOcw3) {
    if (value & 0x02) read_isr_ = (value & 0x01) != 0;
    return;
  }
  // OCW2. Only the non-specific end-of-interrupt matters on a PC: it ends the
  // highest-priority line in service. A specific EOI names its line.
  if (value == pic::kNonSpecificEoi) {
    for (int line = 0; line < pic::kLines; ++line) {
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
      if (isr_ & bit) {
        isr_ &= static_cast<std::uint8_t>(~bit);
        break;
      }
    }
  } else if ((value & 0xE0) == 0x60) {
    isr_ &= static_cast<std::uint8_t>(~(1u << (value & 0x07)));
  }
}

}  // namespace tkw::emu
