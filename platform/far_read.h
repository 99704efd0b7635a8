// Reads from outside the program's own segment, for the payload blocks that
// each live in a segment of their own.
#ifndef TKW_PLATFORM_FAR_READ_H
#define TKW_PLATFORM_FAR_READ_H

#include <stdint.h>

extern "C" uint16_t DosImageSegment;

// `far_address` holds a segment (counted from DosImageSegment) in its high
// word and an offset in its low word, as the linker places each block.
inline uint8_t DosFarByte(const uint8_t* far_address, uint16_t index) {
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(far_address));
  const uint16_t segment =
      static_cast<uint16_t>(DosImageSegment + static_cast<uint16_t>(address >> 16));
  const uint32_t offset = static_cast<uint16_t>(static_cast<uint16_t>(address) + index);
  uint8_t byte;
  // FS is the program's own: neither the start-up, DOS nor the handlers
  // depend on it, and the handler stubs keep it.
  asm("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(byte) : "r"(segment), "r"(offset));
  return byte;
}

#endif  // TKW_PLATFORM_FAR_READ_H
