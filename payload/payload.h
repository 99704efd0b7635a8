// The two payloads the downloader carries: the modem's loader and its code.
//
// Both are Intel HEX record streams held as raw record bytes, sent to the
// modem exactly as stored. The tables behind these declarations are generated
// at build time from payload/loader.hex and payload/code.hex.
#ifndef TKW_PAYLOAD_PAYLOAD_H
#define TKW_PAYLOAD_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

// One run of image bytes that lies in a single segment. On DOS a chunk is a
// far object of its own, so the bytes are only ever read through
// PayloadByte(), never by pointer arithmetic across blocks.
struct PayloadBlock {
  const uint8_t* Bytes;
  uint16_t Count;  // never 0
};

#if defined(TKW_PLATFORM_DOS)
#include "platform/far_read.h"
// `Bytes` is the block's far address: its own segment and an offset.
inline uint8_t PayloadByte(const PayloadBlock& block, uint16_t index) {
  return DosFarByte(block.Bytes, index);
}
#else
inline uint8_t PayloadByte(const PayloadBlock& block, uint16_t index) {
  return block.Bytes[index];
}
#endif

// An image as the sender and the validation see it: its blocks in stream
// order.
struct PayloadImage {
  const PayloadBlock* Blocks;
  uint16_t BlockCount;
};

constexpr uint16_t LoaderImageBlockCount = 1;
constexpr uint16_t CodeImageChunkCount = 6;

// The loader is small enough for one block; the code image is read through
// its chunk table, always in table order.
extern const PayloadBlock LoaderImage[LoaderImageBlockCount];
extern const PayloadBlock CodeImage[CodeImageChunkCount];

// Inline, so that only what uses them emits them: a program that includes
// this header without being linked with the tables (the converter) links in
// an unoptimised build too.
inline constexpr PayloadImage LoaderImageBlocks = {LoaderImage, LoaderImageBlockCount};
inline constexpr PayloadImage CodeImageChunks = {CodeImage, CodeImageChunkCount};

// The CRC-16/MCRF4XX of the whole code image as built; the program refuses
// to run with an image that no longer matches it.
extern const uint16_t ExpectedImageCrc;

// Code image bytes per progress cell, chosen so that the image fills the
// fifty-cell bar exactly.
extern const uint16_t ProgressBlockSize;

// A firmware as a run checks and downloads it: the loader, the code image
// through its chunk table, the CRC the code image must have, and the code
// image's bytes per progress cell.
struct FirmwareImages {
  PayloadImage Loader;
  PayloadImage Code;
  uint16_t ExpectedCrc;
  uint16_t ProgressBlock;
};

// The firmware the program was built with: the tables above.
extern const FirmwareImages BuiltInFirmware;

// Its name and version as the package it was built from states them; empty
// when it was built from the two .hex files alone.
extern const char BuiltInFirmwareName[];
extern const char BuiltInFirmwareVersion[];

// What a run checks and downloads: the built-in firmware, unless the host
// program chose another before the run (a firmware package given on Linux).
// DOS has no way to choose.
extern const FirmwareImages* RunFirmware;

#endif  // TKW_PAYLOAD_PAYLOAD_H
