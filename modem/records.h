// The loader's side of the image stream: Intel HEX records as raw bytes,
// each directly behind the one before (count, offset high and low, type,
// data, checksum), taken one byte at a time as they leave the receive buffer.
#ifndef TKW_MODEM_RECORDS_H
#define TKW_MODEM_RECORDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "payload/hex_record.h"

namespace tkw::modem {

namespace record = ::record;

struct HexRecord {
  std::uint8_t type = 0;
  std::uint16_t offset = 0;
  std::uint8_t count = 0;
  std::array<std::uint8_t, record::kMaxDataBytes> data{};
  // All bytes of the record, checksum included, sum to 0 modulo 256.
  bool checksum_ok = false;
};

class RecordReader {
 public:
  // Takes the next byte of the stream; the record it completes, if any.
  std::optional<HexRecord> Take(std::uint8_t byte);
  void Reset() { *this = RecordReader(); }

 private:
  HexRecord record_;
  std::size_t position_ = 0;  // bytes of the current record taken so far
  std::uint8_t sum_ = 0;
};

// CRC-16/MCRF4XX from the preset: the images' own check, with the
// downloader's own step.
std::uint16_t Crc16Mcrf4xx(const std::uint8_t* data, std::size_t size);

}  // namespace tkw::modem

#endif  // TKW_MODEM_RECORDS_H
