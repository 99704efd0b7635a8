// The images the program carries: their record form, chunking, own checks
// and the firmware identification the modem reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "payload/firmware_layout.h"
#include "payload/payload.h"
#include "protocol/image_crc.h"
#include "station/firmware/hex_payload.h"

namespace {

namespace rec = tkw::payload::record;

// Segment bases count in units of 16 bytes: a base of 0x1000 stands for address 0x10000.
constexpr std::size_t kParagraph = 16;

// One record of the binary stream, whose bytes run count, offset high, offset low, type, data,
// checksum. The count and checksum bytes are not kept; data.size() stands for the first and
// checksum_ok for the second.
struct Record {
  std::uint8_t type;
  std::uint16_t offset;
  std::vector<std::uint8_t> data;
  bool checksum_ok;
};

// Joins the blocks in table order. The tests parse the joined stream, so a chunk boundary has no
// say in where a record may begin or end.
std::vector<std::uint8_t> Flatten(const PayloadImage& image) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t b = 0; b < image.BlockCount; ++b) {
    for (std::uint16_t i = 0; i < image.Blocks[b].Count; ++i) {
      out.push_back(PayloadByte(image.Blocks[b], i));
    }
  }
  return out;
}

// Walks the raw stream; a record running past the end is a test failure.
std::vector<Record> Records(const std::vector<std::uint8_t>& raw) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t count = raw[at];
    // Tested before the rest of the record is touched, since the count byte alone says how far the
    // reads below go. On failure the records found so far are still returned.
    if (at + rec::kOverheadBytes + count > raw.size()) {
      ADD_FAILURE() << "record at " << at << " runs past the stream's end";
      break;
    }
    Record r;
    r.offset = static_cast<std::uint16_t>(raw[at + 1] << 8 | raw[at + 2]);
    r.type = raw[at + 3];
    r.data.assign(raw.begin() + at + rec::kHeaderBytes,
                  raw.begin() + at + rec::kHeaderBytes + count);
    // The sum takes in the checksum byte itself, so a sound record adds up to a multiple of 256.
    // The end record 00 00 00 01 FF gives 0x100, whose low byte is 0.
    unsigned sum = 0;
    for (std::size_t i = 0; i < rec::kOverheadBytes + count; ++i) {
      sum += raw[at + i];
    }
    r.checksum_ok = (sum & 0xFF) == 0;
    records.push_back(r);
    at += rec::kOverheadBytes + count;
  }
  return records;
}

// Expected totals for one image. Besides data and segment records there is one start record and
// one end record, so records is data + segments + 2: 293 + 4 + 2 = 299 for the loader, 15,104 + 16
// + 2 = 15,122 for the code.
struct Shape {
  const char* name;
  PayloadImage image;
  std::size_t bytes, records, data, segments, short_records;
};

const Shape kShapes[] = {
    {"LoaderImage", LoaderImageBlocks, 6'187, 299, 293, 4, 1},
    {"CodeImage", CodeImageChunks, 317'206, 15'122, 15'104, 16, 12},
};

class ShippedImage : public testing::TestWithParam<Shape> {};

TEST_P(ShippedImage, HasTheRecordShapeOfTheShippedFirmware) {
  const Shape& shape = GetParam();
  const auto raw = Flatten(shape.image);
  const auto records = Records(raw);
  EXPECT_EQ(raw.size(), shape.bytes);
  // Fatal on a mismatch, because front() and the index size() - 2 further down need a list that is
  // not empty or too short.
  ASSERT_EQ(records.size(), shape.records);

  std::map<std::uint8_t, std::size_t> by_type;
  std::size_t short_records = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    EXPECT_TRUE(r.checksum_ok) << "record " << i;
    ++by_type[r.type];
    if (r.type != rec::kData) continue;
    ASSERT_GE(r.data.size(), 1u);
    ASSERT_LE(r.data.size(), tkw::payload::kMaxRecordDataBytes);
    if (r.data.size() < tkw::payload::kMaxRecordDataBytes) {
      ++short_records;
      // A shorter record only ends a segment.
      ASSERT_LT(i + 1, records.size());
      EXPECT_TRUE(records[i + 1].type == rec::kExtendedSegmentAddress ||
                  records[i + 1].type == rec::kStartSegmentAddress)
          << "record " << i;
    }
  }
  EXPECT_EQ(by_type[rec::kData], shape.data);
  EXPECT_EQ(by_type[rec::kExtendedSegmentAddress], shape.segments);
  EXPECT_EQ(by_type[rec::kStartSegmentAddress], 1u);
  EXPECT_EQ(by_type[rec::kEndOfFile], 1u);
  // The four lookups above add an entry of zero for a type that is absent, so this size catches
  // extra types only. A missing type is caught by its own count.
  EXPECT_EQ(by_type.size(), 4u) << "no other record types";
  EXPECT_EQ(short_records, shape.short_records);

  EXPECT_EQ(records.front().type, rec::kExtendedSegmentAddress);
  const Record& start = records[records.size() - 2];
  EXPECT_EQ(start.type, rec::kStartSegmentAddress);
  EXPECT_EQ(start.data.size(), rec::kStartDataBytes);
  // The end of file record is the stream's last five bytes.
  const std::vector<std::uint8_t> eof(raw.end() - rec::kOverheadBytes, raw.end());
  EXPECT_EQ(eof, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x01, 0xFF}));
}

// Each data record must start where the one before it ended, and a segment record sets the
// expected offset back to 0. The expected offset is kept in 32 bits, so after a segment filled to
// 65,536 bytes it doesn't wrap to 0 and accept a record that starts over without a new segment.
TEST_P(ShippedImage, LoadOffsetsFollowWithoutGapsInsideEachSegment) {
  const auto records = Records(Flatten(GetParam().image));
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.type == rec::kExtendedSegmentAddress) {
      EXPECT_EQ(r.offset, 0);
      next = 0;
    } else if (r.type == rec::kData) {
      EXPECT_EQ(r.offset, next) << "record " << i;
      next = r.offset + static_cast<std::uint32_t>(r.data.size());
    }
  }
}

TEST_P(ShippedImage, LastTwoDataBytesHoldTheCrcOfAllDataBefore) {
  std::vector<std::uint8_t> data;
  for (const Record& r : Records(Flatten(GetParam().image))) {
    if (r.type == rec::kData) data.insert(data.end(), r.data.begin(), r.data.end());
  }
  ASSERT_GE(data.size(), 2u);
  // The CRC runs over the data bytes alone, in stream order, without record headers, segment bases
  // or checksums. It is stored low byte first, so a CRC of 0x1234 would end the data as 34 12.
  const std::uint16_t crc =
      tkw::payload::Crc16Mcrf4xx(data.data(), data.size() - 2);
  EXPECT_EQ(data[data.size() - 2], crc & 0xFF);
  EXPECT_EQ(data[data.size() - 1], crc >> 8);
}

TEST_P(ShippedImage, IsWhatTheConverterMakesOfTheCommittedHexFile) {
  const Shape& shape = GetParam();
  // The table's address tells which image is under test, so the choice of hex file does not hang
  // on the name in the shape.
  const std::string path = shape.image.Blocks == LoaderImage
                               ? TKW_PAYLOAD_LOADER_HEX
                               : TKW_PAYLOAD_CODE_HEX;
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::string error;
  const auto parsed = tkw::payload::ParseHexText(
      text, path, tkw::payload::kMaxCodeBytes, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->raw, Flatten(shape.image));
  EXPECT_EQ(parsed->records, shape.records);
}

INSTANTIATE_TEST_SUITE_P(Payload, ShippedImage, testing::ValuesIn(kShapes),
                         [](const auto& info) { return info.param.name; });

TEST(ShippedCodeImage, ChunkTableHasTheShippedCounts) {
  // The six counts add up to 317,206, the size the shape table expects of the joined code image. A
  // change to the image has to be carried into both places.
  const std::uint16_t expected[CodeImageChunkCount] = {59'950, 60'005, 60'005,
                                                       60'005, 60'005, 17'236};
  for (std::size_t i = 0; i < CodeImageChunkCount; ++i) {
    EXPECT_EQ(CodeImage[i].Count, expected[i]) << "chunk " << i + 1;
  }
  EXPECT_EQ(LoaderImage[0].Count, 6'187);
}

TEST(ShippedCodeImage, ProgressBlockSizeFillsTheBarExactly) {
  const std::size_t size = Flatten(CodeImageChunks).size();
  EXPECT_EQ(ProgressBlockSize, 6'343);
  // Counting as the sender does: a cell each time the counter reaches the
  // block size, the counter carried across chunk boundaries.
  unsigned cells = 0;
  std::uint16_t counter = 0;
  std::size_t first_cell = 0;
  std::size_t last_cell = 0;
  for (std::size_t n = 1; n <= size; ++n) {
    // Fifty full blocks of 6,343 bytes make 317,150. The last 56 of the 317,206 bytes leave the
    // counter short of another block, so no 51st cell is drawn.
    if (++counter == ProgressBlockSize) {
      counter = 0;
      ++cells;
      if (first_cell == 0) first_cell = n;
      last_cell = n;
    }
  }
  EXPECT_EQ(cells, 50u);
  EXPECT_EQ(first_cell, 6'343u);
  EXPECT_EQ(last_cell, 317'150u);
}

// The flash the modem ends up with: data records placed at segment base × 16
// plus offset.
std::map<std::uint32_t, std::uint8_t> Flash(const PayloadImage& image) {
  std::map<std::uint32_t, std::uint8_t> flash;
  std::uint32_t base = 0;
  for (const Record& r : Records(Flatten(image))) {
    if (r.type == rec::kExtendedSegmentAddress) {
      // The base comes high byte first and holds for all data records up to the next segment
      // record. Data 10 00 gives 0x10000, and a record at offset 0x20 then lands at 0x10020.
      base = static_cast<std::uint32_t>(r.data[0] << 8 | r.data[1]) * kParagraph;
    } else if (r.type == rec::kData) {
      for (std::size_t i = 0; i < r.data.size(); ++i) {
        const std::uint32_t address = base + r.offset + static_cast<std::uint32_t>(i);
        EXPECT_EQ(flash.count(address), 0u) << "address written twice";
        flash[address] = r.data[i];
      }
    }
  }
  return flash;
}

// Reads text up to a zero byte, an address the image does not fill, or the field's full length,
// whichever comes first. An address outside the image therefore gives an empty string and not a
// failure here.
std::string IdAt(const std::map<std::uint32_t, std::uint8_t>& flash,
                 std::uint32_t address) {
  std::string id;
  for (std::uint32_t i = 0; i < firmware::kIdFieldBytes; ++i) {
    const auto it = flash.find(address + i);
    if (it == flash.end() || it->second == 0) break;
    id += static_cast<char>(it->second);
  }
  return id;
}

TEST(ShippedFirmware, NameAndVersionLieAtTheirFlashAddresses) {
  const auto code = Flash(CodeImageChunks);
  const auto loader = Flash(LoaderImageBlocks);
  EXPECT_EQ(IdAt(code, firmware::kCodeIdAddress), firmware::kShippedCodeId);
  EXPECT_EQ(IdAt(loader, firmware::kLoaderIdAddress),
            firmware::kShippedLoaderId);
  // Both fit the 1 MiB flash and do not overlap.
  constexpr std::uint32_t kFlashBytes = 1u << 20;
  // The map is ordered by address, so its last entry is the highest byte written; 0xFFFFF is the
  // largest that passes.
  EXPECT_LT(code.rbegin()->first, kFlashBytes);
  EXPECT_LT(loader.rbegin()->first, kFlashBytes);
  for (const auto& [address, value] : loader) {
    ASSERT_EQ(code.count(address), 0u) << std::hex << address;
  }
  EXPECT_TRUE(loader.count(firmware::kResetVectorAddress));
}

}  // namespace
