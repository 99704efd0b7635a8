// The build-time converter: what it refuses, and how it cuts and sizes an
// image it accepts.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "support/tkw_process.h"
#include "station/firmware/hex_payload.h"

namespace {

using namespace tkw::payload;

// Builds one Intel HEX line from its fields: count, big-endian offset, type, data, checksum. The
// data size must fit the one-byte count, so at most 255 bytes.
std::string Record(std::uint8_t type, std::uint16_t offset,
                   const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  // The checksum makes all bytes of the record add up to 0 modulo 256. For kData the bytes 04 00
  // 00 00 01 02 03 04 add up to 0x0E, so the checksum is 0xF2, the value the BadChecksum case
  // expects.
  bytes.push_back(static_cast<std::uint8_t>(-sum));
  std::string text = ":";
  static const char kDigits[] = "0123456789ABCDEF";
  for (auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text + "\n";
}

// Decoded, these four records take 7, 9, 9 and 5 bytes: four header bytes, the data and one
// checksum byte. The size checks below count in these units, not in text characters.
const std::string kSegment = Record(record::kExtendedSegmentAddress, 0, {0x10, 0x00});
const std::string kData = Record(record::kData, 0, {1, 2, 3, 4});
const std::string kStart = Record(record::kStartSegmentAddress, 0, {0x10, 0x00, 0x00, 0x40});
const std::string kEnd = Record(record::kEndOfFile, 0, {});

// A well-formed stream of `data_records` 16-byte records, a new segment
// every 4,096 of them.
std::string Stream(std::size_t data_records) {
  std::string text;
  for (std::size_t i = 0; i < data_records; ++i) {
    // 4,096 records of 16 bytes fill 65,536 bytes, which is all a 16-bit offset can reach, so the
    // next record needs a new segment.
    if (i % 4096 == 0) {
      // The high byte of the segment goes up by 0x10 each time: 0x1000, 0x2000 and so on, each
      // 65,536 bytes further on. It would wrap at 61,440 records; the largest stream here, 18,725
      // records, ends in segment 0x5000.
      text += Record(record::kExtendedSegmentAddress, 0,
                     {static_cast<std::uint8_t>(0x10 + i / 4096 * 0x10), 0});
    }
    // The fill value changes from one record to the next, so the stream is not one constant byte.
    // It wraps at 256.
    std::vector<std::uint8_t> data(16, static_cast<std::uint8_t>(i * 7));
    // The offset starts again at 0 with each segment and peaks at 4,095 * 16 = 65,520, so the cast
    // loses nothing.
    text += Record(record::kData, static_cast<std::uint16_t>(i % 4096 * 16), data);
  }
  return text + kStart + kEnd;
}

// One refused input. The label becomes part of the test's name, so it must be unique and made of
// letters and digits only; the message is compared in full.
struct Malformed {
  const char* what;
  std::string text;
  std::string message;
};

class ConverterRefuses : public testing::TestWithParam<Malformed> {};

TEST_P(ConverterRefuses, NamingFileLineAndFault) {
  std::string error;
  const auto image = ParseHexText(GetParam().text, "fw.hex", 64, &error);
  EXPECT_FALSE(image);
  EXPECT_EQ(error, GetParam().message);
}

// Lines and columns count from 1, with the colon in column 1. Some inputs break two rules and so
// fix which one is reported: LengthMismatch also has a wrong checksum, and UnknownType also lacks
// the leading segment record. The literal in ControlByteInRecord is split because a hex escape
// would otherwise swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Payload, ConverterRefuses,
    testing::Values(
        Malformed{"BadChecksum", kSegment + ":0400000001020304F1\n" + kStart + kEnd,
                  "fw.hex:2: bad checksum 0xF1, expected 0xF2"},
        Malformed{"BadHexDigit", kSegment + ":04000000010G0304F2\n" + kStart + kEnd,
                  "fw.hex:2: bad hex digit 'G' in column 13"},
        Malformed{"ControlByteInRecord", kSegment + ":04000000\x01" + "10203F2\n",
                  "fw.hex:2: bad hex digit byte 0x01 in column 10"},
        Malformed{"OddDigitCount", kSegment + ":0400000001020304F\n",
                  "fw.hex:2: odd number of hex digits"},
        Malformed{"NoRecordMark", kSegment + "0400000001020304F2\n",
                  "fw.hex:2: record does not begin with ':' (found '0')"},
        Malformed{"ShortRecord", ":0000\n", "fw.hex:1: record too short: 2 bytes, at least 5 needed"},
        Malformed{"LengthMismatch", kSegment + ":05000000010203F2\n",
                  "fw.hex:2: length field says 5 data bytes, record holds 3"},
        Malformed{"UnknownType", Record(0x04, 0, {0x00, 0x01}) + kData + kStart + kEnd,
                  "fw.hex:1: unknown record type 0x04"},
        Malformed{"DoesNotStartWithSegment", kData + kStart + kEnd,
                  "fw.hex:1: stream does not start with an extended segment "
                  "address record (found data record)"},
        Malformed{"NoEndOfFile", kSegment + kData + kStart,
                  "fw.hex:3: stream does not end with a start segment address "
                  "record followed by the end of file record"},
        Malformed{"NoStartBeforeEnd", kSegment + kData + kEnd,
                  "fw.hex:3: end of file record without a start segment "
                  "address record just before it"},
        Malformed{"DataAfterStart", kSegment + kStart + kData + kEnd,
                  "fw.hex:3: start segment address record followed by a data "
                  "record instead of the end of file record"},
        Malformed{"RecordAfterEnd", kSegment + kData + kStart + kEnd + kData,
                  "fw.hex:5: record after the end of file record"},
        // DOS's end-of-file mark is taken as the very last byte only.
        Malformed{"CtrlZThenRecord", kSegment + kData + kStart + kEnd + "\x1A" + kData,
                  "fw.hex:5: record after the end of file record"},
        Malformed{"CtrlZTwice", kSegment + kData + kStart + kEnd + "\x1A\x1A",
                  "fw.hex:5: record after the end of file record"},
        Malformed{"CtrlZThenLineEnd", kSegment + kData + kStart + kEnd + "\x1A\n",
                  "fw.hex:5: record after the end of file record"},
        Malformed{"CtrlZBeforeTheEnd", kSegment + kData + "\x1A" + kStart + kEnd + "\x1A",
                  "fw.hex:3: record does not begin with ':' (found byte 0x1A)"},
        Malformed{"CtrlZWithoutTheEnd", kSegment + kData + kStart + "\x1A",
                  "fw.hex:3: stream does not end with a start segment address "
                  "record followed by the end of file record"},
        Malformed{"EmptyFile", "",
                  "fw.hex:1: no records: stream does not start with an "
                  "extended segment address record"},
        Malformed{"LongDataRecord",
                  kSegment + Record(record::kData, 0, std::vector<std::uint8_t>(17, 0)),
                  "fw.hex:2: data record with 17 data bytes (1 to 16 allowed)"},
        Malformed{"EmptyDataRecord", kSegment + Record(record::kData, 0, {}),
                  "fw.hex:2: data record with 0 data bytes (1 to 16 allowed)"},
        Malformed{"SegmentWithThreeBytes",
                  Record(record::kExtendedSegmentAddress, 0, {1, 2, 3}),
                  "fw.hex:1: extended segment address record with 3 data "
                  "bytes, expected 2"},
        Malformed{"SegmentWithOffset",
                  Record(record::kExtendedSegmentAddress, 0x0100, {1, 2}),
                  "fw.hex:1: extended segment address record with load "
                  "offset 0x0100, expected 0"},
        Malformed{"TooLarge", kSegment + kData + kData + kData + kData + kData + kStart + kEnd,
                  "fw.hex:8: image too large: more than 64 bytes"}),
    [](const auto& info) { return info.param.what; });

TEST(Converter, AcceptsCrLfAndLowerCaseAndSkipsBlankLines) {
  std::string lower = kData;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // Removes the line feed that Record added, so that the CR LF below is the line's real ending.
  lower.pop_back();
  // kSegment already ends its line, so the CR LF after it forms a blank line of its own. The other
  // blank lines are bare line feeds, in the middle and at the end.
  const std::string text =
      kSegment + "\r\n" + lower + "\r\n\n" + kStart + kEnd + "\n\n";
  std::string error;
  const auto image = ParseHexText(text, "x.hex", kMaxCodeBytes, &error);
  ASSERT_TRUE(image) << error;
  // Blank lines count neither as records nor as bytes: only the four records remain, with their
  // headers and checksums.
  EXPECT_EQ(image->records, 4u);
  EXPECT_EQ(image->raw.size(), 7u + 9u + 9u + 5u);
}

TEST(Converter, AcceptsDosEndOfFileMarkAfterTheEnd) {
  // As DOS's editors and COPY /A leave a text file: Ctrl-Z as its last
  // byte, after the last line's end or right after the record.
  std::string bare_end = kEnd;
  // Without its line feed the end record is followed directly by Ctrl-Z, the case of a last line
  // that was never ended.
  bare_end.pop_back();
  const std::string crlf_end = bare_end + "\r\n";
  for (const std::string& end : {kEnd, bare_end, crlf_end}) {
    std::string error;
    const auto image = ParseHexText(kSegment + kData + kStart + end + "\x1A", "x.hex",
                                    kMaxCodeBytes, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->records, 4u);
    // The same 30 bytes for each ending show that the mark itself does not enter the image.
    EXPECT_EQ(image->raw.size(), 7u + 9u + 9u + 5u);
  }
}

TEST(Converter, CodeImageLimitIsSixFullChunks) {
  // 18,725 records of 21 bytes plus segments and the closing pair pass
  // 6 × 65,535 = 393,210 bytes.
  const std::string text = Stream(18'725);
  std::string error;
  EXPECT_FALSE(ParseHexText(text, "big.hex", kMaxCodeBytes, &error));
  EXPECT_NE(error.find("image too large: more than 393210 bytes do not fit "
                       "six chunks of at most 65,535 bytes"),
            std::string::npos)
      << error;
  // Just below the limit: 18,000 * 21 bytes of data records, five segment records of 7 and the
  // closing 14 make 378,049 bytes.
  EXPECT_TRUE(ParseHexText(Stream(18'000), "big.hex", kMaxCodeBytes, &error))
      << error;
}

TEST(Converter, ChunksKeepTheShippedLayoutWhereverItFits) {
  // The first five chunks are fixed and add up to 299,970 bytes; the sixth takes the remaining
  // 17,236.
  const auto shipped = SplitCodeChunks(317'206);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(*shipped, (std::array<std::size_t, 6>{59'950, 60'005, 60'005,
                                                  60'005, 60'005, 17'236}));
  // The two ends of the range where the fixed layout works: 299,971 leaves one byte for the sixth
  // chunk and 365,505 leaves it 65,535, the most a chunk may hold.
  for (std::size_t size : {299'971u, 300'000u, 365'505u}) {
    const auto chunks = SplitCodeChunks(size);
    ASSERT_TRUE(chunks) << size;
    EXPECT_EQ((*chunks)[0], 59'950u);
    EXPECT_EQ((*chunks)[4], 60'005u);
  }
}

TEST(Converter, ChunksOfAnySplittableSizeAreSixOfOneTo65535Bytes) {
  // Chosen around the edges: 6 allows only one byte a chunk, 299,970 would leave the sixth chunk
  // empty in the shipped layout, 365,506 would overfill it by one, and 393,210 needs all six full.
  std::vector<std::size_t> sizes = {6, 7, 11, 1'000, 299'969, 299'970,
                                    365'506, 393'209, 393'210};
  for (std::size_t size = 6; size <= 393'210; size += 4'111) sizes.push_back(size);
  for (std::size_t size : sizes) {
    const auto chunks = SplitCodeChunks(size);
    ASSERT_TRUE(chunks) << size;
    // The counts must add up to the size exactly, or the cut would lose bytes or run past the
    // image.
    EXPECT_EQ(std::accumulate(chunks->begin(), chunks->end(), std::size_t{0}),
              size);
    for (std::size_t count : *chunks) {
      EXPECT_GE(count, 1u) << size;
      EXPECT_LE(count, kMaxBlockBytes) << size;
    }
  }
  // Five bytes cannot give six chunks one byte each, and 393,211 is one more than six full chunks
  // hold.
  EXPECT_FALSE(SplitCodeChunks(5));
  EXPECT_FALSE(SplitCodeChunks(393'211));
}

TEST(Converter, ProgressBlockFillsFiftyCellsForAnySize) {
  // The exact value is checked because the bounds below do not settle it: 6,344 would also meet
  // them for this size.
  EXPECT_EQ(ProgressBlockFor(317'206), 6'343);
  // A block must lie above size / 51 and not above size / 50. From 2,550 bytes on that span is at
  // least 1 wide, so it always contains a whole number.
  for (std::size_t size = 2'550; size <= 393'210; size += 1'013) {
    const auto block = ProgressBlockFor(size);
    ASSERT_TRUE(block) << size;
    // Together the two bounds say that exactly 50 full blocks fit, with less than one block left
    // over.
    EXPECT_LE(50u * *block, size);
    EXPECT_LT(size, 51u * *block);
  }
  EXPECT_EQ(ProgressBlockFor(50), 1);
  // 99 bytes: one byte a cell leaves 49 over, two bytes a cell is 100.
  EXPECT_FALSE(ProgressBlockFor(99));
  // For an empty image no block size meets both bounds: 50 blocks must not exceed 0 bytes while 51
  // must.
  EXPECT_FALSE(ProgressBlockFor(0));
}

TEST(Converter, ProgramStopsTheBuildOnAMalformedFile) {
  const std::string dir = tkw::test::MakeTempDirectory();
  // The loader is good, so the refusal can only come from the code file, the second input.
  tkw::test::WriteFile(dir + "/loader.hex", Stream(100));
  tkw::test::WriteFile(dir + "/code.hex",
                       kSegment + ":0400000001020304F1\n" + kStart + kEnd);
  tkw::test::TkwOptions options;
  options.binary = TKW_PAYLOAD_CONVERTER;
  options.args = {dir + "/loader.hex", dir + "/code.hex", dir + "/out.cpp"};
  const auto result = tkw::test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 1);
  // The message starts with the path as it was given on the command line, which tells the two
  // inputs apart.
  EXPECT_EQ(result.errors,
            dir + "/code.hex:2: bad checksum 0xF1, expected 0xF2\n");
  std::ifstream out(dir + "/out.cpp");
  EXPECT_FALSE(out.good()) << "no output written";
}

TEST(Converter, ProgramWritesTablesForAGoodPair) {
  const std::string dir = tkw::test::MakeTempDirectory();
  const std::string code = Stream(3'000);
  tkw::test::WriteFile(dir + "/loader.hex", Stream(10));
  tkw::test::WriteFile(dir + "/code.hex", code);
  tkw::test::TkwOptions options;
  options.binary = TKW_PAYLOAD_CONVERTER;
  options.args = {dir + "/loader.hex", dir + "/code.hex", dir + "/out.cpp"};
  const auto result = tkw::test::RunTkwProcess(options);
  ASSERT_EQ(result.exit_code, 0) << result.errors;

  std::string error;
  // The expected values come from the same functions the test links, so this checks what the
  // program writes out, not the arithmetic behind it. The code stream is 63,021 bytes, large
  // enough for both a split and a progress block.
  const auto parsed = ParseHexText(code, "code.hex", kMaxCodeBytes, &error);
  ASSERT_TRUE(parsed);
  const std::size_t size = parsed->raw.size();
  const auto chunks = SplitCodeChunks(size);
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "const uint16_t ExpectedImageCrc = 0x%04X;\n"
                "const uint16_t ProgressBlockSize = %u;\n",
                Crc16Mcrf4xx(parsed->raw.data(), size),
                static_cast<unsigned>(*ProgressBlockFor(size)));
  std::ifstream in(dir + "/out.cpp");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find(expected), std::string::npos);
  // Looks up the sixth chunk's table row with its size, so the table must reach the last chunk.
  EXPECT_NE(text.find("{kCodeChunk6, " + std::to_string((*chunks)[5]) + "}"),
            std::string::npos);
  // Ten data records of 21 bytes, one segment record of 7 and the closing 9 + 5 make 231.
  EXPECT_NE(text.find("{kLoaderBytes, 231}"), std::string::npos);
}

}  // namespace
