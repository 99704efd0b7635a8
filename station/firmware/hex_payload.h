// The firmware payload's Intel HEX text in, the raw record stream, its
// chunking and the generated C++ tables out: for the build's converter, and
// for firmware packages read at run time (station/firmware/firmware_package.h).
//
// The downloader never parses its images; this is the one place where their
// record form is checked, so that a malformed file stops the build, or is
// refused before a run, with a message naming the file, the line and the
// fault instead of reaching the modem.
#ifndef TKW_STATION_FIRMWARE_HEX_PAYLOAD_H
#define TKW_STATION_FIRMWARE_HEX_PAYLOAD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/hex_record.h"
#include "protocol/image_crc.h"

namespace tkw::payload {

namespace record = ::record;

// The images we build carry at most this many data bytes a record, fewer than
// the format allows, as the shipped ones do.
constexpr std::size_t kMaxRecordDataBytes = 16;

constexpr std::size_t kCodeChunkCount = 6;
// A chunk's count is a 16-bit value, and on DOS a chunk is one segment.
constexpr std::size_t kMaxBlockBytes = 65'535;
constexpr std::size_t kMaxLoaderBytes = kMaxBlockBytes;
constexpr std::size_t kMaxCodeBytes = kCodeChunkCount * kMaxBlockBytes;
constexpr unsigned kProgressCells = 50;

// The shipped image's chunking, kept for any image it fits: the first chunk
// ends kFirstChunkShortfall bytes before a whole kNominalChunkBytes, the next
// four are kNominalChunkBytes each, the sixth takes the rest.
constexpr std::size_t kNominalChunkBytes = 60'005;
constexpr std::size_t kFirstChunkShortfall = 55;

// The start segment address and end of file records that close a stream.
constexpr std::size_t kClosingRecordBytes =
    record::kOverheadBytes + record::kStartDataBytes + record::kOverheadBytes;

struct ParsedImage {
  std::vector<std::uint8_t> raw;  // the records' bytes, back to back
  std::size_t records = 0;
};

// How a refusal of a record type reads.
enum class RecordTypeWords {
  // "unknown record type 0x04", for every type the stream may not hold.
  kNumber,
  // The linear-address types (04, 05) by name, with why the modem cannot
  // take them: what a technician given a maker's file needs to hear.
  kNamed,
};

// Parses Intel HEX text into the raw record stream. `max_bytes` is the
// largest stream the image may have. On a fault returns nothing and sets
// `error` to "<file>:<line>: <fault>".
std::optional<ParsedImage> ParseHexText(
    std::string_view text, const std::string& file_name, std::size_t max_bytes,
    std::string* error, RecordTypeWords type_words = RecordTypeWords::kNumber);

// Byte counts of the six code chunks for a stream of `size` bytes, each
// between 1 and kMaxBlockBytes; nothing when no such split exists.
std::optional<std::array<std::size_t, kCodeChunkCount>> SplitCodeChunks(
    std::size_t size);

// Bytes per progress cell that make a stream of `size` bytes fill the
// fifty-cell bar exactly (50 × B ≤ size < 51 × B); nothing when no such B
// exists.
std::optional<std::uint16_t> ProgressBlockFor(std::size_t size);

// The images' own check over a flat array, with the downloader's step.
std::uint16_t Crc16Mcrf4xx(const std::uint8_t* data, std::size_t size,
                           std::uint16_t crc = ImageCrcInitial);

// Everything the program carries, worked out from the two streams.
struct PayloadTables {
  // As a package's manifest states them; empty for a pair of .hex files.
  std::string name;
  std::string version;
  std::vector<std::uint8_t> loader;
  std::vector<std::uint8_t> code;
  std::array<std::size_t, kCodeChunkCount> chunks{};
  std::uint16_t expected_crc = 0;
  std::uint16_t progress_block = 0;
};

// Splits and checks the code stream; on a fault returns nothing and sets
// `error` to "<code file>: <fault>".
std::optional<PayloadTables> BuildTables(std::vector<std::uint8_t> loader,
                                         std::vector<std::uint8_t> code,
                                         const std::string& code_file,
                                         std::string* error);

// The C++ source of the payload tables; `origin` names the files they came
// from, for the generated file's heading.
std::string EmitTables(const PayloadTables& tables, const std::string& origin);

}  // namespace tkw::payload

#endif  // TKW_STATION_FIRMWARE_HEX_PAYLOAD_H
