// How a code image's CRC is written wherever a person or a program reads
// it: in a package's manifest, in tkw's messages and in the "start" event.
#ifndef TKW_STATION_FIRMWARE_CRC_TEXT_H
#define TKW_STATION_FIRMWARE_CRC_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tkw::payload {

// "0x1A2B": four upper-case digits, as the maker's manifest states it.
inline std::string CrcText(std::uint16_t crc) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(crc));
  return text;
}

}  // namespace tkw::payload

#endif  // TKW_STATION_FIRMWARE_CRC_TEXT_H
