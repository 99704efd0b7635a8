/*
 * Works out the name, version and CRC under which the built-in firmware is reported. The
 * compiled-in name and version are preferred. Only when that name is empty are the code image's
 * records replayed into a flash model and the identity text read from it.
 */
#include "station/firmware/firmware_note.h"

#include "modem/flash.h"
#include "modem/records.h"
#include "payload/firmware_layout.h"
#include "payload/payload.h"

namespace tkw::station {

std::string CarriedFirmwareName() {
  // The image's records programmed into a flash model, then read where the
  // modem's ATI reads them.
  modem::FlashMemory flash;
  // The reader outlives the block loop, so a record cut by a block boundary is still put together.
  modem::RecordReader reader;
  std::uint32_t base = 0;
  for (std::uint16_t b = 0; b < CodeImageChunks.BlockCount; ++b) {
    const PayloadBlock& block = CodeImageChunks.Blocks[b];
    for (std::uint16_t i = 0; i < block.Count; ++i) {
      const auto record = reader.Take(PayloadByte(block, i));
      if (!record || !record->checksum_ok) continue;
      if (record->type == modem::record::kExtendedSegmentAddress) {
        // The base applies to later data records until the next segment record. With 16-byte
        // paragraphs, data bytes 10 00 give 0x1000 * 16 = 0x10000.
        base = static_cast<std::uint32_t>(record->data[0] << 8 | record->data[1]) *
               modem::record::kParagraphBytes;
      } else if (record->type == modem::record::kData) {
        for (std::size_t d = 0; d < record->count; ++d) {
          (void)flash.Program(base + record->offset + static_cast<std::uint32_t>(d),
                              record->data[d]);
        }
      }
    }
  }
  return flash.ReadText(firmware::kCodeIdAddress, firmware::kIdFieldBytes);
}

FirmwareNote BuiltInFirmwareNote() {
  FirmwareNote note;
  note.name = BuiltInFirmwareName;
  note.version = BuiltInFirmwareVersion;
  if (note.name.empty()) {
    const std::string id = CarriedFirmwareName();
    // Splitting at the last space keeps spaces inside the name: "MODEM FIRMWARE V2.40" gives
    // "MODEM FIRMWARE" and "V2.40". Without a space the whole text is the name and the version is
    // empty.
    const auto space = id.rfind(' ');
    note.name = space == std::string::npos ? id : id.substr(0, space);
    note.version = space == std::string::npos ? "" : id.substr(space + 1);
  }
  note.crc = BuiltInFirmware.ExpectedCrc;
  note.package = kBuiltInPackage;
  return note;
}

}  // namespace tkw::station
