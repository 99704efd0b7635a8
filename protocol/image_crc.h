// Validation of the code image: CRC-16/MCRF4XX over the whole record stream.
#ifndef TKW_PROTOCOL_IMAGE_CRC_H
#define TKW_PROTOCOL_IMAGE_CRC_H

#include <stddef.h>
#include <stdint.h>

#include "payload/payload.h"

// CRC-16/MCRF4XX: polynomial 0x1021 reflected, register preset to all ones,
// no final XOR.
constexpr uint16_t ImageCrcInitial = 0xFFFF;

// Folds one byte into the register: eight reflected single-bit steps done as
// a fixed sequence of shifts, so no lookup table is needed.
inline uint16_t ImageCrcStep(uint16_t crc, uint8_t byte) {
  constexpr unsigned kLowByte = 0xFF;
  unsigned x = (crc ^ byte) & kLowByte;
  x ^= (x << 4) & kLowByte;
  return static_cast<uint16_t>((crc >> 8) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
}

// Continues a CRC over bytes that lie in one flat array (the host's
// programs: the converter, the simulated modem).
inline uint16_t ImageCrcOverBytes(uint16_t crc, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = ImageCrcStep(crc, data[i]);
  return crc;
}

// Continues a CRC over the blocks of an image in order; the register carries
// over block boundaries unchanged.
uint16_t ImageCrcUpdate(uint16_t crc, const PayloadImage& image);

// The CRC of the whole code image of the run's firmware, chunk after chunk
// in table order, read where the chunks lie.
uint16_t ComputeImageCrc();

#endif  // TKW_PROTOCOL_IMAGE_CRC_H
