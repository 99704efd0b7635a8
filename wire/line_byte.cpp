#include "wire/line_byte.h"

#include "driver/uart_regs.h"

namespace tkw::wire {

namespace {

// Bit positions in a character as it goes over the line.
constexpr std::uint64_t kStartBit = 0;
constexpr std::uint64_t kFirstDataBit = 1;
constexpr std::uint64_t kDataBits = 8;
constexpr std::uint64_t kFirstStopBit = kFirstDataBit + kDataBits;

// The line's level during bit `position` of a character (the start bit is
// low, the stop bit and the idle line after it high).
bool LevelAt(std::uint8_t value, std::uint64_t position) {
  if (position == kStartBit) return false;
  if (position >= kFirstStopBit) return true;
  return ((value >> (position - kFirstDataBit)) & 1) != 0;
}

}  // namespace

std::uint8_t GarbleByte(std::uint8_t value, std::uint32_t sent_rate,
                        std::uint32_t receive_rate) {
  if (sent_rate == 0 || receive_rate == 0) return value;
  std::uint8_t received = 0;
  for (std::uint64_t bit = 0; bit < kDataBits; ++bit) {
    // The receiver samples its data bit `bit` at 1.5 + bit of its own bit
    // times after the start edge; in the sender's bit times that is
    // (3 + 2 * bit) * sent / (2 * receive).
    const std::uint64_t position =
        ((3 + 2 * bit) * sent_rate) / (2 * std::uint64_t{receive_rate});
    if (LevelAt(value, position)) received |= static_cast<std::uint8_t>(1u << bit);
  }
  return received;
}

Nanoseconds CharacterTimeAtRate(std::uint32_t bits_per_second) {
  if (bits_per_second == 0) bits_per_second = 1;
  const std::uint64_t bits = std::uint64_t{uart::kBitsPerCharacter} * kSecond;
  return (bits + bits_per_second - 1) / bits_per_second;
}

}  // namespace tkw::wire
