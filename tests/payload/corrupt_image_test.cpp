// Programs built from damaged copies of the firmware files: the code image
// check refuses a changed byte in any chunk before anything else happens,
// and a changed loader is not its concern.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/tkw_process.h"
#include "station/firmware/hex_payload.h"

namespace {

using namespace tkw::payload;

constexpr int kCorruptedStatus = 30;
// The whole output of a refused run, compared byte for byte, CR LF line ends included.
constexpr char kCorruptedOutput[] =
    "  ERROR(30) Modem code is corrupted\r\nProgram terminated\r\n";

// Reads a HEX file in binary mode, so its line ends reach the parser unchanged, and returns the
// decoded records. A file that does not parse fails the test but still returns, with an empty
// stream.
std::vector<std::uint8_t> RawStream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::string error;
  const auto image = ParseHexText(text, path, kMaxCodeBytes, &error);
  EXPECT_TRUE(image) << error;
  return image ? image->raw : std::vector<std::uint8_t>{};
}

// Stream positions where two streams differ.
std::vector<std::size_t> Differences(const std::vector<std::uint8_t>& a,
                                     const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> at;
  // A difference in length is a failure in itself; the loop then compares only the part both
  // streams have.
  EXPECT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) at.push_back(i);
  }
  return at;
}

tkw::test::TkwResult RunQuiet(const std::string& binary) {
  tkw::test::TkwOptions options;
  options.binary = binary;
  options.args = {"/q"};
  options.env = {{"TKW_CLOCK", "fast"}};
  return tkw::test::RunTkwProcess(options);
}

struct Variant {
  int chunk;  // 1 to 6
  const char* binary;
  const char* hex;
};

// Each row pairs a program with the HEX file for the same chunk: one test examines the file, the
// other runs the program.
const Variant kCodeVariants[] = {
    {1, TKW_CORRUPT_CHUNK1_BINARY, TKW_CORRUPT_CHUNK1_HEX},
    {2, TKW_CORRUPT_CHUNK2_BINARY, TKW_CORRUPT_CHUNK2_HEX},
    {3, TKW_CORRUPT_CHUNK3_BINARY, TKW_CORRUPT_CHUNK3_HEX},
    {4, TKW_CORRUPT_CHUNK4_BINARY, TKW_CORRUPT_CHUNK4_HEX},
    {5, TKW_CORRUPT_CHUNK5_BINARY, TKW_CORRUPT_CHUNK5_HEX},
    {6, TKW_CORRUPT_CHUNK6_BINARY, TKW_CORRUPT_CHUNK6_HEX},
};

class CorruptCodeChunk : public testing::TestWithParam<Variant> {};

TEST_P(CorruptCodeChunk, DamagedFileChangesOneDataByteInsideThatChunk) {
  const auto original = RawStream(TKW_PAYLOAD_CODE_HEX);
  const auto damaged = RawStream(GetParam().hex);
  const auto at = Differences(original, damaged);
  // The data byte and its record's checksum.
  ASSERT_EQ(at.size(), 2u);
  const auto chunks = SplitCodeChunks(original.size());
  ASSERT_TRUE(chunks);
  // The chunk's range is found by adding up the sizes before it. With 59,950, 60,005 and 60,005
  // bytes, chunk 3 runs from 119,955 up to but not including 179,960.
  std::size_t start = 0;
  for (int i = 1; i < GetParam().chunk; ++i) start += (*chunks)[i - 1];
  const std::size_t end = start + (*chunks)[GetParam().chunk - 1];
  // Only the first difference is placed: the checksum ends its record, so it comes after the data
  // byte and may already lie in the next chunk.
  EXPECT_GE(at[0], start);
  EXPECT_LT(at[0], end);
}

TEST_P(CorruptCodeChunk, EndsTheRunWithStatus30) {
  const auto result = RunQuiet(GetParam().binary);
  // Equality, not a search, so any output before the error would fail the test.
  EXPECT_EQ(result.output, kCorruptedOutput);
  EXPECT_EQ(result.exit_code, kCorruptedStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Payload, CorruptCodeChunk, testing::ValuesIn(kCodeVariants),
    [](const auto& info) { return "Chunk" + std::to_string(info.param.chunk); });

TEST(CorruptLoader, DamagedFileChangesOneDataByte) {
  const auto at = Differences(RawStream(TKW_PAYLOAD_LOADER_HEX),
                              RawStream(TKW_CORRUPT_LOADER_HEX));
  // The data byte and the checksum adjusted to it, without which the parser would refuse the file.
  EXPECT_EQ(at.size(), 2u);
}

TEST(CorruptLoader, PassesTheImageCheck) {
  const auto result = RunQuiet(TKW_CORRUPT_LOADER_BINARY);
  // Any other ending is accepted; the test only rules out the code image error.
  EXPECT_NE(result.exit_code, kCorruptedStatus);
  EXPECT_EQ(result.output.find("ERROR(30)"), std::string::npos)
      << result.output;
}

}  // namespace
