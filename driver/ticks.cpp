#include "driver/ticks.h"

#include "driver/bios_keyboard_data.h"
#include "driver/i8042_regs.h"
#include "driver/pic8259_regs.h"

namespace {
void CountDown(Shared<uint16_t>& countdown) {
  const uint16_t value = countdown;
  // A countdown that has run out stays at 0 until the main flow stores a
  // new value; it must never wrap to 65,535.
  if (value != 0) countdown = static_cast<uint16_t>(value - 1);
}

void SetModifier(uint16_t offset, uint8_t bit, bool down) {
  const uint8_t flags = BiosDataRead(offset);
  BiosDataWrite(offset, static_cast<uint8_t>(down ? flags | bit : flags & ~bit));
}

// Only then is 0040:0096 the keyboard's to read and write.
bool EnhancedKeyboard() {
  return (BiosDataRead(bios_data::kKeyboardStatus3) & bios_data::kEnhancedKeyboard) != 0;
}

// The BIOS's combined Ctrl or Alt bit follows its two sides, or its one
// side where the BIOS knows no other.
void UpdateEither(uint8_t leftBit, uint8_t rightBit, uint8_t eitherBit) {
  bool down = (BiosDataRead(bios_data::kShiftFlags2) & leftBit) != 0;
  if (!down && EnhancedKeyboard()) {
    down = (BiosDataRead(bios_data::kKeyboardStatus3) & rightBit) != 0;
  }
  SetModifier(bios_data::kShiftFlags, eitherBit, down);
}

// What the BIOS would have done with a swallowed Shift, Ctrl or Alt code, so
// that a key let go during the download is not still held afterwards. A BIOS
// without the enhanced keyboard ignores the E0h prefix and takes the code
// after it for the key itself (a right Ctrl for its one Ctrl), and so does
// the lock there.
void FollowModifiers(uint8_t code) {
  const uint8_t prefix = KeyboardLockPrefix;
  KeyboardLockPrefix = 0;
  if ((code == keys::kExtendedPrefix && EnhancedKeyboard()) || code == keys::kPausePrefix) {
    KeyboardLockPrefix = code;
    return;
  }
  if (prefix == keys::kPausePrefix) return;
  const bool extended = prefix == keys::kExtendedPrefix;
  const bool down = (code & keys::kReleased) == 0;
  switch (code & keys::kCodeMask) {
    case keys::kLeftShift:
      if (!extended) SetModifier(bios_data::kShiftFlags, bios_data::kLeftShiftDown, down);
      break;
    case keys::kRightShift:
      if (!extended) SetModifier(bios_data::kShiftFlags, bios_data::kRightShiftDown, down);
      break;
    case keys::kCtrl:
      if (extended) {
        SetModifier(bios_data::kKeyboardStatus3, bios_data::kRightCtrlDown, down);
      } else {
        SetModifier(bios_data::kShiftFlags2, bios_data::kLeftCtrlDown, down);
      }
      UpdateEither(bios_data::kLeftCtrlDown, bios_data::kRightCtrlDown, bios_data::kCtrlDown);
      break;
    case keys::kAlt:
      if (extended) {
        SetModifier(bios_data::kKeyboardStatus3, bios_data::kRightAltDown, down);
      } else {
        SetModifier(bios_data::kShiftFlags2, bios_data::kLeftAltDown, down);
      }
      UpdateEither(bios_data::kLeftAltDown, bios_data::kRightAltDown, bios_data::kAltDown);
      break;
    default:
      break;
  }
}
}  // namespace

Shared<uint16_t> TimeoutCountdown;
Shared<uint16_t> DelayCountdown;
Shared<uint16_t> QuietCountdown;

FarPointer SavedTickVector;
FarPointer SavedKeyboardVector;
Shared<uint8_t> KeyboardLockPrefix;

void TickHandler() {
  CountDown(TimeoutCountdown);
  CountDown(DelayCountdown);
  CountDown(QuietCountdown);
  // The BIOS's timer handler calls us and sends the end-of-interrupt itself;
  // whoever had the vector before still gets every tick.
  VectorCall(SavedTickVector);
}

void KeyboardLockInstall() {
  const InterruptsOffSection section;
  SavedKeyboardVector = VectorRead(kKeyboardVector);
  KeyboardLockPrefix = 0;
  VectorWrite(kKeyboardVector, HandlerAddress(KeyboardLock));
}

void KeyboardLockRemove() {
  const InterruptsOffSection section;
  VectorWrite(kKeyboardVector, SavedKeyboardVector);
}

void KeyboardLock() {
  // Presses and releases alike are taken from the controller and dropped, so
  // nothing reaches the system's keyboard handling during a download; only
  // the BIOS's record of the modifier keys is kept as the hands leave them.
  if (PortRead(kbc::kStatusPort) & kbc::kStatusOutputFull) {
    FollowModifiers(PortRead(kbc::kDataPort));
  }
  PortWrite(pic::kCommandPort, pic::kNonSpecificEoi);
}
