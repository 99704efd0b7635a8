#include "emulator/bios_keyboard.h"

#include "emulator/i8042.h"
#include "emulator/scan_codes.h"

namespace tkw::emu {

BiosKeyboard::BiosKeyboard(Machine& machine) : machine_(machine) {
  previous_vector_ = machine_.ReadVector(kbc::kVector);
  machine_.WriteVector(kbc::kVector,
                       machine_.RegisterHandler(segments::kBios, [this] { Interrupt(); }));
}

BiosKeyboard::~BiosKeyboard() { machine_.WriteVector(kbc::kVector, previous_vector_); }

std::uint16_t BiosKeyboard::Take() {
  const std::uint16_t key = buffer_.front();
  buffer_.pop_front();
  return key;
}

void BiosKeyboard::Interrupt() {
  TakeScanCode(machine_.In(kbc::kDataPort));
  machine_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
}

void BiosKeyboard::TakeScanCode(std::uint8_t code) {
  const bool extended = extended_;
  extended_ = false;
  if (code == scan::kExtendedPrefix) {
    extended_ = true;
    return;
  }
  const bool released = (code & scan::kReleased) != 0;
  const auto key = static_cast<std::uint8_t>(code & scan::kCodeMask);
  switch (key) {
    // With the prefix, the shift codes are the fake shifts that grey keys
    // send around themselves; they are not the Shift keys.
    case scan::kLeftShift:
      if (!extended) shift_left_ = !released;
      break;
    case scan::kRightShift:
      if (!extended) shift_right_ = !released;
      break;
    case scan::kCtrl:  // left, or right with the prefix
      ctrl_ = !released;
      break;
    case scan::kAlt:
      if (released) {
        if (alt_digits_ && alt_value_ != 0) StoreKey(0, alt_value_);
        alt_ = false;
      } else if (!alt_) {
        alt_ = true;
        alt_value_ = 0;
        alt_digits_ = false;
      }
      break;
    default: {
      if (released) break;
      if (extended) {
        if (key == scan::kPauseBreak && ctrl_) CtrlBreak();
        break;
      }
      if (alt_) {
        const int digit = layout::KeypadDigit(key);
        if (digit >= 0) {
          alt_value_ = static_cast<std::uint8_t>(alt_value_ * 10 + digit);
          alt_digits_ = true;
        }
        break;
      }
      const int ascii = layout::TranslateKey(key, shift_left_ || shift_right_, ctrl_);
      if (ascii != layout::kNoCharacter) StoreKey(key, static_cast<std::uint8_t>(ascii));
      break;
    }
  }
}

void BiosKeyboard::StoreKey(std::uint8_t scan_code, std::uint8_t ascii) {
  // A full buffer loses the key (the real BIOS beeps as well).
  if (buffer_.size() >= kBufferKeys) return;
  buffer_.push_back(static_cast<std::uint16_t>((scan_code << kScanCodeShift) | ascii));
}

void BiosKeyboard::CtrlBreak() {
  // Whatever was typed before the break is thrown away with it.
  buffer_.clear();
  machine_.CallVector(kCtrlBreakVector);
}

}  // namespace tkw::emu
