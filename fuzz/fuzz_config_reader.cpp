// The configuration runner's reader (protocol/text_file.cpp) over arbitrary
// orv.cfg bytes.
//
// The reader's only contact with its machine is three DOS calls: open, read,
// close. This target links the reader alone with a stand-in for those calls
// that serves the file from the input, and lets the input choose how many
// bytes each read gives and whether one fails, as DOS may: short reads and a
// read error at any block boundary are cases a file on the emulated PC never
// shows (the host hands over whole blocks). Without a machine it runs at
// memory speed.
//
// Input: byte 0 the line buffer's size (bit 7 clear: the runner's 80 bytes;
// set: 1 to 128), byte 1 the read sizes (0: whole requests; else reads of 1
// to 16 bytes in turn), byte 2 the read that fails (0: none), then the file.
//
// Each line must be what a C library's text mode gives: the file's bytes
// with every carriage return dropped, up to a Ctrl-Z or a failed read, cut
// after each line feed and after every size - 1 characters, NUL-terminated,
// and "no line" for good once the text has ended.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/text_file.h"

namespace {

constexpr char kFileName[] = "orv.cfg";
constexpr std::int32_t kHandle = 5;
constexpr std::int32_t kReadFailed = -1;
constexpr std::uint16_t kRunnerBufferSize = 80;
constexpr std::uint8_t kOwnSizeBit = 0x80;
constexpr std::uint8_t kSizeMask = 0x7F;
constexpr std::uint8_t kReadSizeSteps = 16;
constexpr std::size_t kHeaderBytes = 3;
// Reads past the end of the text must keep saying so.
constexpr int kReadsAfterEnd = 2;

struct DosFile {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
  std::uint8_t read_sizes = 0;
  std::uint32_t failing_read = 0;
  std::uint32_t reads = 0;
  bool open = false;
};
DosFile g_file;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_config_reader: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

std::size_t ReadSize(std::uint32_t read, std::uint16_t count) {
  if (g_file.read_sizes == 0) return count;
  const std::size_t step = (g_file.read_sizes + read) % kReadSizeSteps + 1;
  return step < count ? step : count;
}

// What the reader must make of the file: the bytes it can get before a
// failed read or the end, without carriage returns, up to a Ctrl-Z.
std::string ExpectedText(std::uint16_t request) {
  std::size_t available = 0;
  for (std::uint32_t read = 1;; ++read) {
    if (read == g_file.failing_read) break;
    const std::size_t n = std::min(ReadSize(read, request), g_file.size - available);
    if (n == 0) break;
    available += n;
  }
  std::string text;
  for (std::size_t i = 0; i < available; ++i) {
    const std::uint8_t byte = g_file.data[i];
    if (byte == kTextEndOfFile) break;
    if (byte != kTextCarriageReturn) text.push_back(static_cast<char>(byte));
  }
  return text;
}

std::vector<std::string> ExpectedLines(const std::string& text, std::uint16_t size) {
  std::vector<std::string> lines;
  if (size < 2) return lines;
  std::string line;
  for (char c : text) {
    line.push_back(c);
    if (c == static_cast<char>(kTextLineFeed) || line.size() == size - 1u) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// ---- the stand-in for the DOS calls -------------------------------------------

int32_t DosOpenRead(const char* name) {
  if (std::strcmp(name, kFileName) != 0) Fail(std::string("opened ") + name);
  if (g_file.open) Fail("opened the file twice");
  g_file.open = true;
  return kHandle;
}

int32_t DosRead(uint16_t handle, void* buffer, uint16_t count) {
  if (!g_file.open || handle != kHandle) Fail("read from a handle that is not open");
  ++g_file.reads;
  if (g_file.reads == g_file.failing_read) return kReadFailed;
  const std::size_t n = std::min(ReadSize(g_file.reads, count), g_file.size - g_file.position);
  std::memcpy(buffer, g_file.data + g_file.position, n);
  g_file.position += n;
  return static_cast<int32_t>(n);
}

void DosClose(uint16_t handle) {
  if (!g_file.open || handle != kHandle) Fail("closed a handle that is not open");
  g_file.open = false;
}

// The reader touches no shared word; the platform header declares it.
void InterruptPoint(bool) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::uint16_t buffer_size =
      (data[0] & kOwnSizeBit) ? static_cast<std::uint16_t>((data[0] & kSizeMask) + 1) : kRunnerBufferSize;
  g_file = DosFile{};
  g_file.read_sizes = data[1];
  g_file.failing_read = data[2];
  g_file.data = data + kHeaderBytes;
  g_file.size = size - kHeaderBytes;

  TextFile file;
  if (!TextFileOpen(file, kFileName)) Fail("the file did not open");
  const std::vector<std::string> expected =
      ExpectedLines(ExpectedText(sizeof file.Block), buffer_size);

  // Exactly the line buffer's size, so that a write past it is seen.
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  for (std::size_t n = 0; n < expected.size() + kReadsAfterEnd; ++n) {
    const bool got = TextFileReadLine(file, buffer.get(), buffer_size);
    if (n >= expected.size()) {
      if (got) Fail("a line after the end of the text");
      if (buffer[0] != '\0') Fail("no line, but the buffer is not empty");
      continue;
    }
    const std::string& line = expected[n];
    if (!got) Fail("line " + std::to_string(n + 1) + " of " + std::to_string(expected.size()) + " missing");
    if (std::memcmp(buffer.get(), line.data(), line.size()) != 0 || buffer[line.size()] != '\0') {
      Fail("line " + std::to_string(n + 1) + " differs from the text");
    }
  }
  TextFileClose(file);
  if (g_file.open) Fail("the file is still open after closing it");
  return 0;
}
