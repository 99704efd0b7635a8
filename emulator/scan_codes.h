// Scan code set 1 and the US layout the BIOS translates it with. The BIOS
// keyboard handler reads keys through it; the host's input types bytes
// through its inverse.
#ifndef TKW_EMULATOR_SCAN_CODES_H
#define TKW_EMULATOR_SCAN_CODES_H

#include <cstdint>
#include <vector>

#include "driver/bios_keyboard_data.h"

namespace tkw::emu {

// As the 8042 hands them to the PC: a make code per key, the same code with
// bit 7 set when the key is released.
namespace scan {
constexpr std::uint8_t kReleased = keys::kReleased;
constexpr std::uint8_t kCodeMask = keys::kCodeMask;
constexpr std::uint8_t kExtendedPrefix = keys::kExtendedPrefix;
constexpr std::uint8_t kPausePrefix = keys::kPausePrefix;
constexpr std::uint8_t kEscape = 0x01;
constexpr std::uint8_t kDigit2 = 0x03;
constexpr std::uint8_t kBackspace = 0x0E;
constexpr std::uint8_t kEnter = 0x1C;
constexpr std::uint8_t kCtrl = keys::kCtrl;
constexpr std::uint8_t kLeftShift = keys::kLeftShift;
constexpr std::uint8_t kRightShift = keys::kRightShift;
constexpr std::uint8_t kAlt = keys::kAlt;
// F1 to F10 are consecutive codes.
constexpr std::uint8_t kF1 = 0x3B;
constexpr std::uint8_t kF10 = 0x44;
// The grey cursor keys (with the prefix) share their codes with the keypad.
constexpr std::uint8_t kUp = 0x48;
// With the extended prefix and Ctrl held: the Break key (Ctrl-Pause).
constexpr std::uint8_t kPauseBreak = 0x46;
// Keypad digits 0 to 9 (without the prefix; with it they are the grey keys).
constexpr std::uint8_t kKeypad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                      0x4C, 0x4D, 0x47, 0x48, 0x49};

constexpr std::uint8_t Release(std::uint8_t code) {
  return static_cast<std::uint8_t>(code | kReleased);
}
}  // namespace scan

namespace layout {
// What TranslateKey gives for a key the shift state makes no character of.
constexpr int kNoCharacter = -1;
// The character a key (its make code) types with Shift or Ctrl held, as the
// BIOS's US tables give it; kNoCharacter when none.
int TranslateKey(std::uint8_t key, bool shift, bool ctrl);
// The digit of a keypad key, or -1 for any other key.
int KeypadDigit(std::uint8_t key);
// The scan code the BIOS reports with character 0 for F1 to F10 in each
// shift state (Shift-F1 is 54h, Ctrl-F1 5Eh, Alt-F1 68h); 0 for other keys.
std::uint8_t FunctionKeyCode(std::uint8_t key, bool shift, bool ctrl, bool alt);
// A grey key of the enhanced keyboard (after the prefix) that the BIOS puts
// in its buffer with character E0h: the cursor block and Insert/Delete.
bool GreyKey(std::uint8_t key);
}  // namespace layout

// The make and break codes that type one byte on a US PC keyboard, so that
// the BIOS turns them back into that byte: the plain key, Shift or Ctrl
// around it, or Alt with the byte's decimal value on the keypad for bytes no
// key gives. 0x00 is Ctrl-2, which the BIOS reports as an extended key.
std::vector<std::uint8_t> ScanCodesForByte(std::uint8_t byte);
// Ctrl-Break, as a keyboard sends it.
std::vector<std::uint8_t> CtrlBreakScanCodes();

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_SCAN_CODES_H
