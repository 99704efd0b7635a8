// The firmware a run flashes, as the host names it: in the "start" event,
// in tkw --version and in tkw-campaign's heading.
#ifndef TKW_STATION_FIRMWARE_FIRMWARE_NOTE_H
#define TKW_STATION_FIRMWARE_FIRMWARE_NOTE_H

#include <cstdint>
#include <string>

namespace tkw::station {

struct FirmwareNote {
  std::string name;
  std::string version;
  // The code image's expected CRC.
  std::uint16_t crc = 0;
  // kBuiltInPackage, or the package's path as the user gave it.
  std::string package;
};
inline constexpr char kBuiltInPackage[] = "built-in";

// The name and version field of the firmware image the program carries,
// read where the modem's ATI reads it: what the modem will report.
std::string CarriedFirmwareName();

// The built-in firmware's name, version and expected CRC. Built from the
// .hex files alone it has no manifest: the name and version are then the
// carried name's, the last word being the version.
FirmwareNote BuiltInFirmwareNote();

}  // namespace tkw::station

#endif  // TKW_STATION_FIRMWARE_FIRMWARE_NOTE_H
