// The Intel HEX record as the images carry it on the line: count, load offset
// (high byte first), type, data, checksum, each record directly behind the
// one before. The converter writes this form and the simulated modem reads
// it.
#ifndef TKW_PAYLOAD_HEX_RECORD_H
#define TKW_PAYLOAD_HEX_RECORD_H

#include <stddef.h>
#include <stdint.h>

namespace record {

// Types.
constexpr uint8_t kData = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
constexpr uint8_t kExtendedSegmentAddress = 0x02;
constexpr uint8_t kStartSegmentAddress = 0x03;

// Count, two offset bytes and type come before the data; the checksum after.
constexpr size_t kHeaderBytes = 4;
constexpr size_t kChecksumBytes = 1;
constexpr size_t kOverheadBytes = kHeaderBytes + kChecksumBytes;
// The count is one byte.
constexpr size_t kMaxDataBytes = 255;
constexpr size_t kSegmentDataBytes = 2;
constexpr size_t kStartDataBytes = 4;
// An extended segment address is a paragraph number.
constexpr uint32_t kParagraphBytes = 16;

}  // namespace record

#endif  // TKW_PAYLOAD_HEX_RECORD_H
