#include "emulator/i8042.h"

namespace tkw::emu {

Keyboard8042::Keyboard8042(Clock& clock) : clock_(clock) {}

Keyboard8042::~Keyboard8042() {
  if (delivery_) clock_.Cancel(*delivery_);
}

std::uint8_t Keyboard8042::Read(std::uint16_t port) {
  if (port == kbc::kStatusPort) {
    return static_cast<std::uint8_t>(kbc::kStatusSystemFlag | kbc::kStatusNotInhibited |
                                     (output_full_ ? kbc::kStatusOutputFull : 0));
  }
  // Reading the data port empties the output buffer (the byte stays
  // readable) and lets the keyboard send its next code.
  if (output_full_) {
    output_full_ = false;
    UpdateInterrupt();
    ScheduleDelivery();
  }
  return output_buffer_;
}

void Keyboard8042::Write(std::uint16_t, std::uint8_t) {
  // Commands to the controller or the keyboard (LEDs, typematic rate) change
  // nothing a program here can see; they are taken and dropped.
}

void Keyboard8042::SetInterruptOutput(std::function<void(bool high)> output) {
  interrupt_output_ = std::move(output);
  UpdateInterrupt();
}

void Keyboard8042::Send(const std::vector<std::uint8_t>& codes) {
  queue_.insert(queue_.end(), codes.begin(), codes.end());
  ScheduleDelivery();
}

void Keyboard8042::ScheduleDelivery() {
  if (output_full_ || delivery_ || queue_.empty()) return;
  delivery_ = clock_.ScheduleAfter(kScanCodeTime, [this] { Deliver(); });
}

void Keyboard8042::Deliver() {
  delivery_.reset();
  if (queue_.empty()) return;
  output_buffer_ = queue_.front();
  queue_.pop_front();
  output_full_ = true;
  UpdateInterrupt();
}

void Keyboard8042::UpdateInterrupt() {
  const bool level = output_full_;
  if (level == interrupt_level_) return;
  interrupt_level_ = level;
  if (interrupt_output_) interrupt_output_(level);
}

}  // namespace tkw::emu
