// Where the shipped firmware keeps the things the modem reports about
// itself, as flash addresses (segment base × 16 + offset) in the modem's
// 1 MiB flash. generators/make_firmware.py lays the images out this way; the
// simulated modem reads the name and version from here for ATI.
#ifndef TKW_PAYLOAD_FIRMWARE_LAYOUT_H
#define TKW_PAYLOAD_FIRMWARE_LAYOUT_H

#include <stdint.h>

namespace firmware {

// Each image begins with a 64-byte header: a 4-byte magic, a format word,
// the name and version, a build date, then the first instruction.
constexpr uint32_t kCodeHeaderAddress = 0x10000;
constexpr uint32_t kLoaderHeaderAddress = 0xF8000;
constexpr uint32_t kHeaderIdOffset = 0x10;
constexpr uint32_t kHeaderDateOffset = 0x30;
constexpr uint32_t kHeaderEntryOffset = 0x40;

// The name and version: ASCII, padded with NUL bytes to the field's width;
// a name that fills the field has no terminator.
constexpr uint32_t kIdFieldBytes = 32;
constexpr uint32_t kCodeIdAddress = kCodeHeaderAddress + kHeaderIdOffset;
constexpr uint32_t kLoaderIdAddress = kLoaderHeaderAddress + kHeaderIdOffset;
constexpr uint32_t kDateFieldBytes = kHeaderEntryOffset - kHeaderDateOffset;
constexpr uint32_t kCodeDateAddress = kCodeHeaderAddress + kHeaderDateOffset;

// What the shipped images hold there.
constexpr char kShippedCodeId[] = "ORVANE MODEM FIRMWARE V2.31";
constexpr char kShippedLoaderId[] = "ORVANE FLASH LOADER V1.07";

// The processor starts at the top of flash; the loader's reset vector sits
// there and jumps to the loader header's entry.
constexpr uint32_t kResetVectorAddress = 0xFFFF0;

}  // namespace firmware

#endif  // TKW_PAYLOAD_FIRMWARE_LAYOUT_H
