#include "station/firmware/hex_payload.h"

#include <cstdio>
#include <utility>

#include "station/firmware/numbered_lines.h"

namespace tkw::payload {
namespace {

constexpr std::uint8_t kByteMask = 0xFF;
constexpr char kRecordMark = ':';
// DOS's end-of-file mark (Ctrl-Z), which its editors and COPY /A put after
// a text file's last line: a maker's file may end with one.
constexpr char kDosEndOfFile = 0x1A;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Printf(const char* format, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// A printable form of a byte of the file, for messages.
std::string Shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= ' ' && u < 0x7F) return Printf("'%c'", c);
  return Printf("byte 0x%02X", u);
}

const char* RecordName(std::uint8_t type) {
  switch (type) {
    case record::kData: return "data";
    case record::kEndOfFile: return "end of file";
    case record::kExtendedSegmentAddress: return "extended segment address";
    case record::kStartSegmentAddress: return "start segment address";
  }
  return "unknown";
}

// The 32-bit addressing of the format, which the modem's loader does not
// know.
constexpr std::uint8_t kExtendedLinearAddress = 0x04;
constexpr std::uint8_t kStartLinearAddress = 0x05;

// What the stream has seen of its closing records.
enum class Closing { kOpen, kStartSeen, kEnded };

}  // namespace

std::optional<ParsedImage> ParseHexText(std::string_view text,
                                        const std::string& file_name,
                                        std::size_t max_bytes,
                                        std::string* error,
                                        RecordTypeWords type_words) {
  // Only as the file's very last byte; anywhere else it is refused as any
  // other byte after the end of file record is.
  if (!text.empty() && text.back() == kDosEndOfFile) text.remove_suffix(1);
  ParsedImage image;
  std::size_t line_number = 0;
  std::size_t last_record_line = 0;
  Closing closing = Closing::kOpen;
  auto fail = [&](std::size_t line, const std::string& fault) {
    *error = file_name + ":" + std::to_string(line) + ": " + fault;
    return std::nullopt;
  };

  NumberedLines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    line_number = lines.number();
    if (line.empty()) continue;

    if (closing == Closing::kEnded) {
      return fail(line_number, "record after the end of file record");
    }
    if (line[0] != kRecordMark) {
      return fail(line_number, "record does not begin with ':' (found " +
                                   Shown(line[0]) + ")");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      const int high = HexDigitValue(line[i]);
      if (high < 0) {
        return fail(line_number, "bad hex digit " + Shown(line[i]) +
                                     " in column " + std::to_string(i + 1));
      }
      if (i + 1 >= line.size()) {
        return fail(line_number, "odd number of hex digits");
      }
      const int low = HexDigitValue(line[i + 1]);
      if (low < 0) {
        return fail(line_number, "bad hex digit " + Shown(line[i + 1]) +
                                     " in column " + std::to_string(i + 2));
      }
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    if (bytes.size() < record::kOverheadBytes) {
      return fail(line_number, Printf("record too short: %zu bytes, at least "
                                      "%zu needed",
                                      bytes.size(), record::kOverheadBytes));
    }
    const std::size_t count = bytes[0];
    if (bytes.size() != count + record::kOverheadBytes) {
      return fail(line_number,
                  Printf("length field says %zu data bytes, record holds %zu",
                         count, bytes.size() - record::kOverheadBytes));
    }
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    if ((sum & kByteMask) != 0) {
      const unsigned stored = bytes.back();
      const unsigned wanted = (stored - sum) & kByteMask;
      return fail(line_number, Printf("bad checksum 0x%02X, expected 0x%02X",
                                      stored, wanted));
    }
    const std::uint8_t type = bytes[3];
    const unsigned offset = static_cast<unsigned>(bytes[1]) << 8 | bytes[2];
    std::size_t wanted_count = 0;
    switch (type) {
      case record::kData:
        if (count == 0 || count > kMaxRecordDataBytes) {
          return fail(line_number,
                      Printf("data record with %zu data bytes (1 to %zu "
                             "allowed)",
                             count, kMaxRecordDataBytes));
        }
        wanted_count = count;
        break;
      case record::kEndOfFile: wanted_count = 0; break;
      case record::kExtendedSegmentAddress:
        wanted_count = record::kSegmentDataBytes;
        break;
      case record::kStartSegmentAddress:
        wanted_count = record::kStartDataBytes;
        break;
      case kExtendedLinearAddress:
      case kStartLinearAddress:
        if (type_words == RecordTypeWords::kNamed) {
          return fail(line_number,
                      Printf("%s record (type %02X): the modem takes only "
                             "segment addresses, record types 00 to 03",
                             type == kExtendedLinearAddress
                                 ? "extended linear address"
                                 : "start linear address",
                             type));
        }
        return fail(line_number, Printf("unknown record type 0x%02X", type));
      default:
        return fail(line_number, Printf("unknown record type 0x%02X", type));
    }
    if (count != wanted_count) {
      return fail(line_number, Printf("%s record with %zu data bytes, "
                                      "expected %zu",
                                      RecordName(type), count, wanted_count));
    }
    if (type != record::kData && offset != 0) {
      return fail(line_number, Printf("%s record with load offset 0x%04X, "
                                      "expected 0",
                                      RecordName(type), offset));
    }
    if (image.records == 0 && type != record::kExtendedSegmentAddress) {
      return fail(line_number,
                  std::string("stream does not start with an extended "
                              "segment address record (found ") +
                      RecordName(type) + " record)");
    }
    // The closing pair must be exactly start segment address, then end of
    // file: the modem starts the code from the one and stops at the other.
    if (closing == Closing::kStartSeen && type != record::kEndOfFile) {
      return fail(line_number,
                  std::string("start segment address record followed by a ") +
                      RecordName(type) +
                      " record instead of the end of file record");
    }
    if (type == record::kEndOfFile && closing != Closing::kStartSeen) {
      return fail(line_number,
                  "end of file record without a start segment address "
                  "record just before it");
    }
    if (image.raw.size() + bytes.size() > max_bytes) {
      return fail(line_number,
                  Printf("image too large: more than %zu bytes%s", max_bytes,
                         max_bytes == kMaxCodeBytes
                             ? " do not fit six chunks of at most 65,535 bytes"
                             : ""));
    }
    if (type == record::kStartSegmentAddress) closing = Closing::kStartSeen;
    if (type == record::kEndOfFile) closing = Closing::kEnded;
    image.raw.insert(image.raw.end(), bytes.begin(), bytes.end());
    ++image.records;
    last_record_line = line_number;
  }
  if (image.records == 0) {
    return fail(line_number == 0 ? 1 : line_number,
                "no records: stream does not start with an extended segment "
                "address record");
  }
  if (closing != Closing::kEnded) {
    return fail(last_record_line,
                "stream does not end with a start segment address record "
                "followed by the end of file record");
  }
  return image;
}

std::optional<std::array<std::size_t, kCodeChunkCount>> SplitCodeChunks(
    std::size_t size) {
  std::array<std::size_t, kCodeChunkCount> chunks{};
  const std::size_t shipped_head =
      (kCodeChunkCount - 1) * kNominalChunkBytes - kFirstChunkShortfall;
  if (size > shipped_head && size - shipped_head <= kMaxBlockBytes) {
    chunks.fill(kNominalChunkBytes);
    chunks.front() = kNominalChunkBytes - kFirstChunkShortfall;
    chunks.back() = size - shipped_head;
    return chunks;
  }
  // Any other size: as even as possible, the first chunks one byte longer.
  if (size < kCodeChunkCount || size > kMaxCodeBytes) return std::nullopt;
  for (std::size_t i = 0; i < kCodeChunkCount; ++i) {
    chunks[i] = size / kCodeChunkCount + (i < size % kCodeChunkCount ? 1 : 0);
  }
  return chunks;
}

std::optional<std::uint16_t> ProgressBlockFor(std::size_t size) {
  auto fits = [size](std::size_t block) {
    return block >= 1 && block <= kMaxBlockBytes &&
           kProgressCells * block <= size && size < (kProgressCells + 1) * block;
  };
  // The shipped rule: the bytes before the two closing records, shared out
  // over the cells, so the bar is full before the stream's closing records.
  if (size >= kClosingRecordBytes) {
    const std::size_t block = (size - kClosingRecordBytes) / kProgressCells;
    if (fits(block)) return static_cast<std::uint16_t>(block);
  }
  for (std::size_t block = size / kProgressCells; block >= 1; --block) {
    if (fits(block)) return static_cast<std::uint16_t>(block);
    if (size >= (kProgressCells + 1) * block) break;
  }
  return std::nullopt;
}

std::uint16_t Crc16Mcrf4xx(const std::uint8_t* data, std::size_t size,
                           std::uint16_t crc) {
  return ImageCrcOverBytes(crc, data, size);
}

std::optional<PayloadTables> BuildTables(std::vector<std::uint8_t> loader,
                                         std::vector<std::uint8_t> code,
                                         const std::string& code_file,
                                         std::string* error) {
  PayloadTables tables;
  const auto chunks = SplitCodeChunks(code.size());
  if (!chunks) {
    *error = code_file + Printf(": a code image of %zu bytes does not split "
                                "into six chunks of 1 to 65,535 bytes",
                                code.size());
    return std::nullopt;
  }
  const auto block = ProgressBlockFor(code.size());
  if (!block) {
    *error = code_file + Printf(": a code image of %zu bytes cannot fill the "
                                "%u-cell progress bar exactly",
                                code.size(), kProgressCells);
    return std::nullopt;
  }
  tables.chunks = *chunks;
  tables.progress_block = *block;
  tables.expected_crc = Crc16Mcrf4xx(code.data(), code.size());
  tables.loader = std::move(loader);
  tables.code = std::move(code);
  return tables;
}

namespace {

constexpr std::size_t kBytesPerLine = 16;

void EmitArray(std::string* out, const char* name, const std::uint8_t* data,
               std::size_t size) {
  *out += Printf("const uint8_t %s[%zu] = {\n", name, size);
  for (std::size_t i = 0; i < size; ++i) {
    if (i % kBytesPerLine == 0) *out += "    ";
    *out += Printf("0x%02X,", data[i]);
    *out += (i % kBytesPerLine == kBytesPerLine - 1 || i + 1 == size) ? "\n"
                                                                      : " ";
  }
  *out += "};\n";
}

// A C++ string literal of printable ASCII text.
std::string Literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EmitTables(const PayloadTables& tables, const std::string& origin) {
  std::string out;
  out += "// Generated at build time from " + origin + ".\n";
  out += "// Do not edit: change the .hex files and rebuild.\n";
  out += "#include \"payload/payload.h\"\n\n";
  // Each chunk is an object of its own so that a 16-bit build can give each
  // one its own segment.
  out += "namespace {\n\n";
  EmitArray(&out, "kLoaderBytes", tables.loader.data(), tables.loader.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < kCodeChunkCount; ++i) {
    out += "\n";
    EmitArray(&out, Printf("kCodeChunk%zu", i + 1).c_str(),
              tables.code.data() + start, tables.chunks[i]);
    start += tables.chunks[i];
  }
  out += "\n}  // namespace\n\n";
  out += Printf("const PayloadBlock LoaderImage[LoaderImageBlockCount] = {\n"
                "    {kLoaderBytes, %zu},\n};\n\n",
                tables.loader.size());
  out += "const PayloadBlock CodeImage[CodeImageChunkCount] = {\n";
  for (std::size_t i = 0; i < kCodeChunkCount; ++i) {
    out += Printf("    {kCodeChunk%zu, %zu},\n", i + 1, tables.chunks[i]);
  }
  out += "};\n\n";
  out += Printf("const uint16_t ExpectedImageCrc = 0x%04X;\n",
                tables.expected_crc);
  out += Printf("const uint16_t ProgressBlockSize = %u;\n",
                static_cast<unsigned>(tables.progress_block));
  out += Printf("\nconst FirmwareImages BuiltInFirmware = {\n"
                "    LoaderImageBlocks, CodeImageChunks, 0x%04X, %u};\n",
                tables.expected_crc,
                static_cast<unsigned>(tables.progress_block));
  out += "const char BuiltInFirmwareName[] = " + Literal(tables.name) + ";\n";
  out += "const char BuiltInFirmwareVersion[] = " + Literal(tables.version) +
         ";\n";
  return out;
}

}  // namespace tkw::payload
