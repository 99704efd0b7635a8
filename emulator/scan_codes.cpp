#include "emulator/scan_codes.h"

#include <cstddef>
#include <cstdio>

namespace tkw::emu {

namespace {

// Key planes indexed by scan code, up to the space bar. 0 means the plane
// gives no character for the key (Shift, Ctrl, Alt, Shift-Tab).
constexpr std::size_t kPlaneKeys = 0x3A;
constexpr char kNormalPlane[kPlaneKeys + 1] =
    "\0\x1b"
    "1234567890-=\b\t"
    "qwertyuiop[]\r\0"
    "asdfghjkl;'`\0"
    "\\zxcvbnm,./\0*\0 ";
constexpr char kShiftPlane[kPlaneKeys + 1] =
    "\0\x1b"
    "!@#$%^&*()_+\b\0"
    "QWERTYUIOP{}\r\0"
    "ASDFGHJKL:\"~\0"
    "|ZXCVBNM<>?\0*\0 ";
static_assert(sizeof kNormalPlane == kPlaneKeys + 1);
static_assert(sizeof kShiftPlane == kPlaneKeys + 1);

constexpr std::uint8_t kFirstLetter = 'A';
constexpr std::uint8_t kLastLetter = 'Z';
// Ctrl with a letter gives its position in the alphabet (Ctrl-A is 1).
constexpr std::uint8_t kCtrlLetterBase = 'A' - 1;

// Ctrl gives control codes for the letters and for these keys; Ctrl-2 gives
// the extended key 00h (the only character 0 a key can type).
int CtrlPlane(std::uint8_t key) {
  if (key >= kPlaneKeys) return layout::kNoCharacter;
  const auto shifted = static_cast<std::uint8_t>(kShiftPlane[key]);
  if (shifted >= kFirstLetter && shifted <= kLastLetter) {
    return shifted - kCtrlLetterBase;
  }
  switch (kNormalPlane[key]) {
    case '\x1b': return 0x1B;  // Esc
    case '2': return 0x00;
    case '6': return 0x1E;
    case '-': return 0x1F;
    case '\b': return 0x7F;    // Ctrl-Backspace
    case '[': return 0x1B;
    case ']': return 0x1D;
    case '\\': return 0x1C;
    case '\r': return 0x0A;    // Ctrl-Enter
    case ' ': return ' ';
    default: return layout::kNoCharacter;
  }
}

}  // namespace

namespace layout {

int TranslateKey(std::uint8_t key, bool shift, bool ctrl) {
  if (key >= kPlaneKeys) return kNoCharacter;
  if (ctrl) return CtrlPlane(key);
  const char c = shift ? kShiftPlane[key] : kNormalPlane[key];
  return c == '\0' ? kNoCharacter : static_cast<std::uint8_t>(c);
}

int KeypadDigit(std::uint8_t key) {
  for (int digit = 0; digit < 10; ++digit) {
    if (scan::kKeypad[digit] == key) return digit;
  }
  return -1;
}

std::uint8_t FunctionKeyCode(std::uint8_t key, bool shift, bool ctrl, bool alt) {
  constexpr std::uint8_t kShiftF1 = 0x54;
  constexpr std::uint8_t kCtrlF1 = 0x5E;
  constexpr std::uint8_t kAltF1 = 0x68;
  if (key < scan::kF1 || key > scan::kF10) return 0;
  const auto index = static_cast<std::uint8_t>(key - scan::kF1);
  // The BIOS gives Alt precedence over Ctrl, and Ctrl over Shift.
  if (alt) return static_cast<std::uint8_t>(kAltF1 + index);
  if (ctrl) return static_cast<std::uint8_t>(kCtrlF1 + index);
  if (shift) return static_cast<std::uint8_t>(kShiftF1 + index);
  return key;
}

bool GreyKey(std::uint8_t key) {
  // Home, Up, PgUp, Left, Right, End, Down, PgDn, Ins, Del.
  constexpr std::uint8_t kGreyKeys[] = {0x47, 0x48, 0x49, 0x4B, 0x4D,
                                        0x4F, 0x50, 0x51, 0x52, 0x53};
  for (std::uint8_t grey : kGreyKeys) {
    if (grey == key) return true;
  }
  return false;
}

}  // namespace layout

std::vector<std::uint8_t> ScanCodesForByte(std::uint8_t byte) {
  using layout::TranslateKey;
  using scan::Release;
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (TranslateKey(key, false, false) == byte) return {key, Release(key)};
  }
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (TranslateKey(key, true, false) == byte) {
      return {scan::kLeftShift, key, Release(key), Release(scan::kLeftShift)};
    }
  }
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (TranslateKey(key, false, true) == byte) {
      return {scan::kCtrl, key, Release(key), Release(scan::kCtrl)};
    }
  }
  // No key gives it: Alt held while its decimal value is typed on the keypad.
  std::vector<std::uint8_t> codes = {scan::kAlt};
  char digits[4];
  const int count = std::snprintf(digits, sizeof digits, "%u", byte);
  for (int i = 0; i < count; ++i) {
    const std::uint8_t key = scan::kKeypad[digits[i] - '0'];
    codes.push_back(key);
    codes.push_back(Release(key));
  }
  codes.push_back(Release(scan::kAlt));
  return codes;
}

std::vector<std::uint8_t> CtrlBreakScanCodes() {
  using scan::Release;
  return {scan::kCtrl,           scan::kExtendedPrefix, scan::kPauseBreak,
          scan::kExtendedPrefix, Release(scan::kPauseBreak), Release(scan::kCtrl)};
}

}  // namespace tkw::emu
