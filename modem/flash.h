// The modem's flash memory: 1 MiB of NOR flash in 64 KiB segments. Erasing
// sets cells to 0xFF; programming can only clear bits, so a cell written
// twice without an erase holds the AND of the two values, and the loader's
// read-back after a commit catches that as a write error.
#ifndef TKW_MODEM_FLASH_H
#define TKW_MODEM_FLASH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tkw::modem {

class FlashMemory {
 public:
  static constexpr std::uint32_t kSize = 1u << 20;
  static constexpr std::uint32_t kSegmentSize = 1u << 16;
  static constexpr std::uint32_t kAddressMask = kSize - 1;
  static constexpr std::uint8_t kErased = 0xFF;

  // A fresh part: every cell erased.
  FlashMemory() : cells_(kSize, kErased) {}

  // Erases the cells in [first, end).
  void Erase(std::uint32_t first, std::uint32_t end);
  // Programs one cell (the address wraps at 1 MiB). False when the cell does
  // not read back as `value`: a bit that was already 0 where `value` has a 1.
  bool Program(std::uint32_t address, std::uint8_t value);

  std::uint8_t Read(std::uint32_t address) const {
    return cells_[address & kAddressMask];
  }
  // Up to `max_bytes` from `address`, ending before the first NUL or erased
  // cell: how the firmware keeps its texts.
  std::string ReadText(std::uint32_t address, std::size_t max_bytes) const;
  const std::vector<std::uint8_t>& cells() const { return cells_; }

  static std::uint32_t SegmentOf(std::uint32_t address) {
    return (address & kAddressMask) / kSegmentSize;
  }

 private:
  std::vector<std::uint8_t> cells_;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_FLASH_H
