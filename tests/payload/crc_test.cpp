// The code image check: CRC-16/MCRF4XX as the downloader computes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "payload/payload.h"
#include "protocol/image_crc.h"
#include "station/firmware/hex_payload.h"

namespace {

constexpr std::uint16_t kReflectedPolynomial = 0x8408;

// The definition, one bit at a time, least significant bit first.
std::uint16_t BitwiseCrc(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = ImageCrcInitial;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      const bool out = crc & 1;
      crc >>= 1;
      if (out) crc ^= kReflectedPolynomial;
    }
  }
  return crc;
}

std::uint16_t CrcOverBlocks(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<PayloadBlock> blocks;
  for (const auto& part : parts) {
    blocks.push_back({part.data(), static_cast<std::uint16_t>(part.size())});
  }
  const PayloadImage image{blocks.data(),
                           static_cast<std::uint16_t>(blocks.size())};
  return ImageCrcUpdate(ImageCrcInitial, image);
}

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(byte(engine));
  return data;
}

TEST(ImageCrc, CheckValueOfTheNineDigits) {
  EXPECT_EQ(CrcOverBlocks({Bytes("123456789")}), 0x6F91);
  EXPECT_EQ(BitwiseCrc(Bytes("123456789")), 0x6F91);
}

TEST(ImageCrc, NoBytesLeaveThePreset) {
  EXPECT_EQ(CrcOverBlocks({}), 0xFFFF);
  const PayloadImage nothing{nullptr, 0};
  EXPECT_EQ(ImageCrcUpdate(ImageCrcInitial, nothing), 0xFFFF);
}

TEST(ImageCrc, StepAgreesWithTheBitwiseDefinitionOnRandomData) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const auto data = RandomBytes(1 + seed * 397, seed);
    EXPECT_EQ(CrcOverBlocks({data}), BitwiseCrc(data)) << "seed " << seed;
  }
}

TEST(ImageCrc, StepAgreesWithTheBitwiseDefinitionForEveryByteAndRegister) {
  // Exhaustive over the low register byte and the data byte, which are all
  // the step mixes; the high byte only shifts down.
  for (unsigned high : {0x00u, 0x5Au, 0xFFu}) {
    for (unsigned low = 0; low < 256; ++low) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint16_t reference = static_cast<std::uint16_t>(high << 8 | low);
        reference ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
          reference = (reference & 1) ? (reference >> 1) ^ kReflectedPolynomial
                                      : reference >> 1;
        }
        ASSERT_EQ(ImageCrcStep(static_cast<std::uint16_t>(high << 8 | low),
                               static_cast<std::uint8_t>(byte)),
                  reference);
      }
    }
  }
}

TEST(ImageCrc, RegisterCarriesOverBlockBoundaries) {
  const auto data = RandomBytes(200'000, 7);
  const std::uint16_t whole = BitwiseCrc(data);
  // Six blocks cut at uneven places, one of them a single byte and one of
  // the largest count a block can hold.
  const std::vector<std::size_t> cuts = {0, 1, 65'535 + 1, 100'003, 100'004,
                                         150'000, data.size()};
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    parts.emplace_back(data.begin() + cuts[i], data.begin() + cuts[i + 1]);
  }
  EXPECT_EQ(parts[1].size(), 65'535u);
  EXPECT_EQ(CrcOverBlocks(parts), whole);
}

TEST(ImageCrc, BuildToolAgreesWithTheDownloader) {
  for (unsigned seed = 30; seed < 35; ++seed) {
    const auto data = RandomBytes(4'099, seed);
    EXPECT_EQ(tkw::payload::Crc16Mcrf4xx(data.data(), data.size()),
              BitwiseCrc(data));
  }
}

TEST(ImageCrc, ShippedCodeImageMatchesItsExpectedCrc) {
  EXPECT_EQ(ComputeImageCrc(), ExpectedImageCrc);
}

TEST(ImageCrc, AnySingleChangedByteOfTheCodeImageIsNoticed) {
  // Copies of the shipped chunks, one byte changed in each in turn, at its
  // first, middle and last position.
  std::vector<std::vector<std::uint8_t>> chunks;
  for (const PayloadBlock& block : CodeImage) {
    chunks.emplace_back(block.Bytes, block.Bytes + block.Count);
  }
  for (auto& chunk : chunks) {
    for (std::size_t at : {std::size_t{0}, chunk.size() / 2, chunk.size() - 1}) {
      chunk[at] ^= 0x01;
      EXPECT_NE(CrcOverBlocks(chunks), ExpectedImageCrc);
      chunk[at] ^= 0x01;
    }
  }
  EXPECT_EQ(CrcOverBlocks(chunks), ExpectedImageCrc);
}

}  // namespace
