// Record streams for the modem's tests: small images laid out as the shipped
// ones are, and the shipped ones read from their Intel HEX files.
#ifndef TKW_TESTS_MODEM_IMAGES_H
#define TKW_TESTS_MODEM_IMAGES_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modem/records.h"
#include "payload/firmware_layout.h"

namespace tkw::test {

// One run of bytes loaded from offset 0 of its own segment base.
struct Section {
  std::uint16_t paragraph = 0;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> Record(std::uint8_t type, std::uint16_t offset,
                                        const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(data.size()),
                                   static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset & 0xFF), type};
  raw.insert(raw.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : raw) sum = static_cast<std::uint8_t>(sum + b);
  raw.push_back(static_cast<std::uint8_t>(-sum));
  return raw;
}

// Stores the image's own check (CRC of every data byte before the last two,
// low byte first) in the last two data bytes.
inline void Seal(std::vector<Section>& sections) {
  std::vector<std::uint8_t> all;
  for (const Section& s : sections) all.insert(all.end(), s.data.begin(), s.data.end());
  const std::uint16_t crc = modem::Crc16Mcrf4xx(all.data(), all.size() - 2);
  std::vector<std::uint8_t>& last = sections.back().data;
  last[last.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  last[last.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

inline std::vector<std::uint8_t> BuildImage(const std::vector<Section>& sections,
                                            std::uint16_t start_paragraph) {
  constexpr std::size_t kRecordData = 16;
  std::vector<std::uint8_t> image;
  auto append = [&image](const std::vector<std::uint8_t>& raw) {
    image.insert(image.end(), raw.begin(), raw.end());
  };
  for (const Section& s : sections) {
    append(Record(modem::record::kExtendedSegmentAddress, 0,
                  {static_cast<std::uint8_t>(s.paragraph >> 8),
                   static_cast<std::uint8_t>(s.paragraph & 0xFF)}));
    for (std::size_t at = 0; at < s.data.size(); at += kRecordData) {
      const std::size_t n = std::min(kRecordData, s.data.size() - at);
      append(Record(modem::record::kData, static_cast<std::uint16_t>(at),
                    std::vector<std::uint8_t>(s.data.begin() + at, s.data.begin() + at + n)));
    }
  }
  append(Record(modem::record::kStartSegmentAddress, 0,
                {static_cast<std::uint8_t>(start_paragraph >> 8),
                 static_cast<std::uint8_t>(start_paragraph & 0xFF), 0x00, 0x40}));
  append(Record(modem::record::kEndOfFile, 0, {}));
  return image;
}

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  }
  return data;
}

// An image header at the start of `data`: the name and version at its
// offset, NUL padded, and a build date.
inline void PutHeader(std::vector<std::uint8_t>& data, const std::string& id,
                      const std::string& date) {
  std::fill(data.begin() + firmware::kHeaderIdOffset,
            data.begin() + firmware::kHeaderEntryOffset, 0);
  std::copy(id.begin(), id.end(), data.begin() + firmware::kHeaderIdOffset);
  std::copy(date.begin(), date.end(), data.begin() + firmware::kHeaderDateOffset);
}

constexpr char kTestCodeId[] = "TEST FIRMWARE V9.99";
constexpr char kTestCodeDate[] = "2026-01-02";
constexpr std::uint16_t kCodeParagraph = firmware::kCodeHeaderAddress / 16;
constexpr std::uint16_t kLoaderParagraph = firmware::kLoaderHeaderAddress / 16;

struct TestImages {
  std::vector<Section> loader_sections;
  std::vector<Section> code_sections;
  std::vector<std::uint8_t> loader;
  std::vector<std::uint8_t> code;
};

// A loader of 400 bytes in the boot block; a code image of 2,000 bytes in
// flash segment 1 (125 records) and 600 in segment 2, so that it commits one
// segment in mid-stream and one at its end.
inline TestImages MakeTestImages() {
  TestImages images;
  images.loader_sections = {{kLoaderParagraph, Pattern(400, 0x31)}};
  PutHeader(images.loader_sections[0].data, "TEST LOADER V0.01", "2026-01-01");
  Seal(images.loader_sections);
  images.loader = BuildImage(images.loader_sections, kLoaderParagraph);

  images.code_sections = {{kCodeParagraph, Pattern(2000, 0x52)},
                          {0x2000, Pattern(600, 0x17)}};
  PutHeader(images.code_sections[0].data, kTestCodeId, kTestCodeDate);
  Seal(images.code_sections);
  images.code = BuildImage(images.code_sections, kCodeParagraph);
  return images;
}

// Where a byte of a section lies in flash.
inline std::uint32_t FlashAddress(const Section& s, std::size_t index) {
  return (static_cast<std::uint32_t>(s.paragraph) * 16 + index) & 0xFFFFF;
}

// The raw record stream of an Intel HEX text file.
inline std::vector<std::uint8_t> ReadHexFile(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::uint8_t> raw;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != ':') continue;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
      raw.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
  }
  return raw;
}

}  // namespace tkw::test

#endif  // TKW_TESTS_MODEM_IMAGES_H
