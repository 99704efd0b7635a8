// The bytes of one of the program's images as one string, in stream order.
#ifndef TKW_TESTS_SUPPORT_PAYLOAD_BYTES_H
#define TKW_TESTS_SUPPORT_PAYLOAD_BYTES_H

#include <string>

#include "payload/payload.h"

namespace tkw::test {

inline std::string ImageBytes(const PayloadImage& image) {
  std::string bytes;
  for (std::uint16_t i = 0; i < image.BlockCount; ++i) {
    for (std::uint16_t j = 0; j < image.Blocks[i].Count; ++j) {
      bytes.push_back(static_cast<char>(PayloadByte(image.Blocks[i], j)));
    }
  }
  return bytes;
}

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_PAYLOAD_BYTES_H
