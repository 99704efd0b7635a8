// The BIOS's keyboard handler on vector 9: it takes each scan code from the
// 8042, keeps the state of the modifier keys, translates keys into the
// 16-key buffer and turns Ctrl-Break into interrupt 1Bh. Everything above it
// (DOS) reads only the buffer.
#ifndef TKW_EMULATOR_BIOS_KEYBOARD_H
#define TKW_EMULATOR_BIOS_KEYBOARD_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "emulator/machine.h"
#include "platform/platform.h"

namespace tkw::emu {

class BiosKeyboard {
 public:
  // The BIOS keeps this many keys; one more is lost.
  static constexpr std::size_t kBufferKeys = 16;
  // The BIOS's interrupt for Ctrl-Break; DOS hooks it to note the break.
  static constexpr std::uint8_t kCtrlBreakVector = 0x1B;

  // The character the enhanced BIOS stores with a grey key's scan code, so
  // that its callers can tell it from the keypad key of the same code.
  static constexpr std::uint8_t kGreyKeyCharacter = 0xE0;

  // A buffer entry: scan code in the high byte, ASCII in the low one.
  static constexpr std::uint8_t AsciiOf(std::uint16_t key) {
    return static_cast<std::uint8_t>(key & kAsciiMask);
  }
  static constexpr std::uint8_t ScanCodeOf(std::uint16_t key) {
    return static_cast<std::uint8_t>(key >> kScanCodeShift);
  }

  // The shift state at 0040:0017 (bios_data::k*Down).
  std::uint8_t shift_flags() const;

  // Takes vector 9; the destructor gives it back.
  explicit BiosKeyboard(Machine& machine);
  ~BiosKeyboard();
  BiosKeyboard(const BiosKeyboard&) = delete;
  BiosKeyboard& operator=(const BiosKeyboard&) = delete;

  // The buffer, oldest key first.
  const std::deque<std::uint16_t>& buffer() const { return buffer_; }
  bool Empty() const { return buffer_.empty(); }
  // The oldest key, taken out; the buffer must not be empty.
  std::uint16_t Take();

 private:
  static constexpr int kScanCodeShift = 8;
  static constexpr std::uint16_t kAsciiMask = 0x00FF;

  void Interrupt();
  void TakeScanCode(std::uint8_t code);
  void StoreKey(std::uint8_t scan_code, std::uint8_t ascii);
  void CtrlBreak();

  Machine& machine_;
  FarPointer previous_vector_{};
  std::deque<std::uint16_t> buffer_;

  // ---- the modifier keys, as the BIOS follows them ----
  // Shift, Ctrl and Alt live in the BIOS data area (0040:0017, 0018 and
  // 0096), where a program that swallows keys can keep them in step.
  void SetModifier(std::uint16_t offset, std::uint8_t bit, bool down);
  bool ModifierDown(std::uint8_t bit);
  // Bit 4 of 0040:0096, set at start: the right-hand Ctrl and Alt and the
  // E0h prefix exist only with it.
  bool EnhancedKeyboard();
  // The combined Ctrl or Alt bit at 0040:0017 from its two sides.
  void UpdateEither(std::uint8_t left_bit, std::uint8_t right_bit, std::uint8_t either_bit);
  bool extended_ = false;  // the last code was the extended prefix
  bool pause_ = false;     // the last code was the Pause key's prefix
  // Alt held with keypad digits: the byte being typed, and whether a digit
  // came at all.
  std::uint8_t alt_value_ = 0;
  bool alt_digits_ = false;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_BIOS_KEYBOARD_H
