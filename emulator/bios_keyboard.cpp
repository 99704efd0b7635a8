#include "emulator/bios_keyboard.h"

#include "emulator/i8042.h"
#include "emulator/scan_codes.h"

namespace tkw::emu {

BiosKeyboard::BiosKeyboard(Machine& machine) : machine_(machine) {
  // The keyboard found at start is a 101/102-key one, as on any PC since
  // the AT's last years.
  const std::uint8_t status3 = machine_.ReadBiosData(bios_data::kKeyboardStatus3);
  machine_.WriteBiosData(bios_data::kKeyboardStatus3,
                         static_cast<std::uint8_t>(status3 | bios_data::kEnhancedKeyboard));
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

std::uint8_t BiosKeyboard::shift_flags() const {
  return machine_.ReadBiosData(bios_data::kShiftFlags);
}

void BiosKeyboard::SetModifier(std::uint16_t offset, std::uint8_t bit, bool down) {
  const std::uint8_t flags = machine_.ReadBiosData(offset);
  machine_.WriteBiosData(offset, static_cast<std::uint8_t>(down ? flags | bit : flags & ~bit));
}

bool BiosKeyboard::ModifierDown(std::uint8_t bit) {
  return (machine_.ReadBiosData(bios_data::kShiftFlags) & bit) != 0;
}

bool BiosKeyboard::EnhancedKeyboard() {
  return (machine_.ReadBiosData(bios_data::kKeyboardStatus3) & bios_data::kEnhancedKeyboard) != 0;
}

void BiosKeyboard::UpdateEither(std::uint8_t left_bit, std::uint8_t right_bit,
                                std::uint8_t either_bit) {
  const bool down = (machine_.ReadBiosData(bios_data::kShiftFlags2) & left_bit) != 0 ||
                    (EnhancedKeyboard() &&
                     (machine_.ReadBiosData(bios_data::kKeyboardStatus3) & right_bit) != 0);
  SetModifier(bios_data::kShiftFlags, either_bit, down);
}

void BiosKeyboard::TakeScanCode(std::uint8_t code) {
  using namespace bios_data;
  const bool extended = extended_;
  const bool pause = pause_;
  extended_ = false;
  pause_ = false;
  // A BIOS that found no enhanced keyboard (a test clears the bit to make
  // one) knows no prefix: E0h is a code of no key, and the code after it is
  // the key itself, so a right Ctrl is its one Ctrl.
  if (code == scan::kExtendedPrefix && EnhancedKeyboard()) {
    extended_ = true;
    return;
  }
  if (code == scan::kPausePrefix) {
    pause_ = true;
    return;
  }
  // The code after the Pause prefix is a Ctrl code of no Ctrl key.
  if (pause) return;
  const bool released = (code & scan::kReleased) != 0;
  const auto key = static_cast<std::uint8_t>(code & scan::kCodeMask);
  switch (key) {
    // With the prefix, the shift codes are the fake shifts that grey keys
    // send around themselves; they are not the Shift keys.
    case scan::kLeftShift:
      if (!extended) SetModifier(kShiftFlags, kLeftShiftDown, !released);
      break;
    case scan::kRightShift:
      if (!extended) SetModifier(kShiftFlags, kRightShiftDown, !released);
      break;
    case scan::kCtrl:
      if (extended) {
        SetModifier(kKeyboardStatus3, kRightCtrlDown, !released);
      } else {
        SetModifier(kShiftFlags2, kLeftCtrlDown, !released);
      }
      UpdateEither(kLeftCtrlDown, kRightCtrlDown, kCtrlDown);
      break;
    case scan::kAlt: {
      const bool was_down = ModifierDown(kAltDown);
      if (extended) {
        SetModifier(kKeyboardStatus3, kRightAltDown, !released);
      } else {
        SetModifier(kShiftFlags2, kLeftAltDown, !released);
      }
      UpdateEither(kLeftAltDown, kRightAltDown, kAltDown);
      const bool down = ModifierDown(kAltDown);
      if (was_down && !down) {
        if (alt_digits_ && alt_value_ != 0) StoreKey(0, alt_value_);
      } else if (!was_down && down) {
        alt_value_ = 0;
        alt_digits_ = false;
      }
      break;
    }
    default: {
      if (released) break;
      const bool shift = ModifierDown(kLeftShiftDown | kRightShiftDown);
      const bool ctrl = ModifierDown(kCtrlDown);
      const bool alt = ModifierDown(kAltDown);
      if (extended) {
        if (key == scan::kPauseBreak && ctrl) {
          CtrlBreak();
        } else if (layout::GreyKey(key) && !ctrl && !alt) {
          StoreKey(key, kGreyKeyCharacter);
        }
        break;
      }
      if (const std::uint8_t function = layout::FunctionKeyCode(key, shift, ctrl, alt)) {
        StoreKey(function, 0);
        break;
      }
      if (alt) {
        const int digit = layout::KeypadDigit(key);
        if (digit >= 0) {
          alt_value_ = static_cast<std::uint8_t>(alt_value_ * 10 + digit);
          alt_digits_ = true;
        }
        break;
      }
      const int ascii = layout::TranslateKey(key, shift, ctrl);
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
