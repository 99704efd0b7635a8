// payload_corrupt: makes a damaged copy of a firmware .hex file for the
// tests that check the program refuses a corrupted image. One data byte is
// inverted and its record's checksum fixed, so that the file stays well
// formed and only the image check can notice.
//
//   payload_corrupt <in.hex> <out.hex> chunk<N>|middle
//
// chunk<N> changes a byte in the middle of code chunk N (1 to 6) as the
// converter splits the stream; middle changes one in the middle of the
// stream.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "station/firmware/hex_payload.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr std::uint8_t kInvert = 0xFF;

std::string HexByte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "payload_corrupt: %s\n", message.c_str());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tkw::payload;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <in.hex> <out.hex> chunk<N>|middle\n",
                 argv[0]);
    return kUsage;
  }
  const std::string in_file = argv[1];
  const std::string out_file = argv[2];
  const std::string part = argv[3];

  std::ifstream in(in_file, std::ios::binary);
  if (!in) return Fail(in_file + ": cannot open: " + std::strerror(errno));
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::string error;
  const auto image = ParseHexText(text, in_file, kMaxCodeBytes, &error);
  if (!image) return Fail(error);

  std::size_t target = image->raw.size() / 2;
  if (part.rfind("chunk", 0) == 0) {
    const auto chunks = SplitCodeChunks(image->raw.size());
    const int number = std::atoi(part.c_str() + 5);
    if (!chunks || number < 1 || number > static_cast<int>(kCodeChunkCount)) {
      return Fail("no chunk " + part.substr(5) + " in " + in_file);
    }
    std::size_t start = 0;
    for (int i = 1; i < number; ++i) start += (*chunks)[i - 1];
    target = start + (*chunks)[number - 1] / 2;
  } else if (part != "middle") {
    return Fail("unknown part '" + part + "'");
  }

  // Rewrite the first data record whose data reaches past the target.
  std::string out;
  std::size_t position = 0;
  std::size_t raw = 0;
  bool done = false;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(position, end - position);
    position = end;
    std::string body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
      body.pop_back();
    }
    if (body.empty()) {
      out += line;
      continue;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i + 1 < body.size(); i += 2) {
      bytes.push_back(
          static_cast<std::uint8_t>(std::stoul(body.substr(i, 2), nullptr, 16)));
    }
    const std::size_t count = bytes[0];
    const std::size_t data_end = raw + record::kHeaderBytes + count;
    if (!done && bytes[3] == record::kData && data_end > target) {
      const std::size_t data_start = raw + record::kHeaderBytes;
      const std::size_t index = target > data_start ? target - data_start : 0;
      bytes[record::kHeaderBytes + index] ^= kInvert;
      unsigned sum = 0;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
      bytes.back() = static_cast<std::uint8_t>(-sum);
      std::string rebuilt = ":";
      for (std::uint8_t b : bytes) rebuilt += HexByte(b);
      line = rebuilt + line.substr(body.size());
      done = true;
    }
    raw += bytes.size();
    out += line;
  }
  if (!done) return Fail("no data record to change in " + in_file);

  std::ofstream file(out_file, std::ios::binary | std::ios::trunc);
  file << out;
  if (!file.flush()) return Fail(out_file + ": cannot write");
  return 0;
}
