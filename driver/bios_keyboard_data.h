// The keyboard state the PC BIOS keeps in its data area (segment 0040h), and
// the scan codes of the modifier keys it follows. Shared by the driver's
// keyboard lock, which must keep that state in step while it swallows the
// keys, and by the emulated BIOS, which reads it back.
#ifndef TKW_DRIVER_BIOS_KEYBOARD_DATA_H
#define TKW_DRIVER_BIOS_KEYBOARD_DATA_H

#include <stdint.h>

namespace bios_data {

constexpr uint16_t kSegment = 0x0040;

// Offsets in the data area.
constexpr uint16_t kShiftFlags = 0x17;
constexpr uint16_t kShiftFlags2 = 0x18;
// Keyboard status of the enhanced (101-key) BIOS: the right-hand Ctrl and Alt.
constexpr uint16_t kKeyboardStatus3 = 0x96;
// One past the last byte of the area the program may touch.
constexpr uint16_t kSize = 0x100;

// kShiftFlags: what the BIOS consults when it translates a key.
constexpr uint8_t kRightShiftDown = 0x01;
constexpr uint8_t kLeftShiftDown = 0x02;
constexpr uint8_t kCtrlDown = 0x04;  // either Ctrl
constexpr uint8_t kAltDown = 0x08;   // either Alt
constexpr uint8_t kModifiersDown = kRightShiftDown | kLeftShiftDown | kCtrlDown | kAltDown;

// kShiftFlags2.
constexpr uint8_t kLeftCtrlDown = 0x01;
constexpr uint8_t kLeftAltDown = 0x02;

// kKeyboardStatus3.
constexpr uint8_t kRightCtrlDown = 0x04;
constexpr uint8_t kRightAltDown = 0x08;
// Set by a BIOS that found a 101/102-key keyboard at start. Without it the
// byte is not the keyboard's: that BIOS keeps no right-hand Ctrl or Alt and
// takes no notice of the E0h prefix.
constexpr uint8_t kEnhancedKeyboard = 0x10;

}  // namespace bios_data

// Scan code set 1 as the 8042 hands it to the PC: a make code per key, the
// same code with bit 7 set when the key is released.
namespace keys {

constexpr uint8_t kReleased = 0x80;
constexpr uint8_t kCodeMask = 0x7F;
// Precedes the codes of the keys the 84-key keyboard did not have: with it,
// Ctrl and Alt are the right-hand ones and the Shift codes are the fake
// shifts that grey keys send around themselves.
constexpr uint8_t kExtendedPrefix = 0xE0;
// Precedes the Pause key's codes, whose first is a Ctrl code that is no Ctrl.
constexpr uint8_t kPausePrefix = 0xE1;
constexpr uint8_t kCtrl = 0x1D;
constexpr uint8_t kLeftShift = 0x2A;
constexpr uint8_t kRightShift = 0x36;
constexpr uint8_t kAlt = 0x38;

}  // namespace keys

#endif  // TKW_DRIVER_BIOS_KEYBOARD_DATA_H
