#include "modem/records.h"

#include "protocol/image_crc.h"

namespace tkw::modem {

namespace {
constexpr std::size_t kCountPosition = 0;
constexpr std::size_t kOffsetHighPosition = 1;
constexpr std::size_t kOffsetLowPosition = 2;
constexpr std::size_t kTypePosition = 3;
constexpr int kBitsPerByte = 8;
}  // namespace

std::optional<HexRecord> RecordReader::Take(std::uint8_t byte) {
  sum_ = static_cast<std::uint8_t>(sum_ + byte);
  switch (position_) {
    case kCountPosition:
      record_.count = byte;
      break;
    case kOffsetHighPosition:
      record_.offset = static_cast<std::uint16_t>(byte << kBitsPerByte);
      break;
    case kOffsetLowPosition:
      record_.offset = static_cast<std::uint16_t>(record_.offset | byte);
      break;
    case kTypePosition:
      record_.type = byte;
      break;
    default:
      if (position_ < record::kHeaderBytes + record_.count) {
        record_.data[position_ - record::kHeaderBytes] = byte;
        break;
      }
      // The checksum: the record is complete.
      record_.checksum_ok = sum_ == 0;
      HexRecord done = record_;
      Reset();
      return done;
  }
  ++position_;
  return std::nullopt;
}

std::uint16_t Crc16Mcrf4xx(const std::uint8_t* data, std::size_t size) {
  return ImageCrcOverBytes(ImageCrcInitial, data, size);
}

}  // namespace tkw::modem
