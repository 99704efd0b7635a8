#include "protocol/image_crc.h"

uint16_t ImageCrcUpdate(uint16_t crc, const PayloadImage& image) {
  for (uint16_t block = 0; block < image.BlockCount; ++block) {
    const PayloadBlock& chunk = image.Blocks[block];
    for (uint16_t index = 0; index < chunk.Count; ++index) {
      crc = ImageCrcStep(crc, PayloadByte(chunk, index));
    }
  }
  return crc;
}

uint16_t ComputeImageCrc() {
  return ImageCrcUpdate(ImageCrcInitial, RunFirmware->Code);
}
