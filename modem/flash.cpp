/*
 * Erases, programs and reads text from one cell array; erase ranges are clamped to the flash's
 * size, whereas other addresses wrap.
 */
#include "modem/flash.h"

#include <algorithm>

namespace tkw::modem {

void FlashMemory::Erase(std::uint32_t first, std::uint32_t end) {
  first = std::min(first, kSize);
  end = std::min(end, kSize);
  if (first >= end) return;
  std::fill(cells_.begin() + first, cells_.begin() + end, kErased);
}

bool FlashMemory::Program(std::uint32_t address, std::uint8_t value) {
  std::uint8_t& cell = cells_[address & kAddressMask];
  // The cell changes even on failure: 0x0F programmed over 0xF0 leaves 0x00 and returns false.
  cell &= value;
  return cell == value;
}

std::string FlashMemory::ReadText(std::uint32_t address,
                                  std::size_t max_bytes) const {
  std::string text;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    const std::uint8_t cell = Read(address + static_cast<std::uint32_t>(i));
    if (cell == 0 || cell == kErased) break;
    text.push_back(static_cast<char>(cell));
  }
  return text;
}

}  // namespace tkw::modem
