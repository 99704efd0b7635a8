#include "targets/boot/emulator_devices.h"

#include <stdarg.h>

#include "console/console.h"
#include "targets/pc/pc.h"

namespace {

// The colour text page, as the program leaves the screen (mode 3): a
// character byte and an attribute byte per cell.
constexpr uint16_t kTextSegment = 0xB800;
constexpr uint16_t kCellBytes = 2;
constexpr char kLinePrefix[] = "tkw-boot: ";
constexpr uint8_t kLineEnd = '\n';
constexpr uint8_t kBlank = ' ';

uint16_t ConsolePort;
uint16_t ExitPort;
bool ConsoleOn;
bool ExitOn;

void Put(char character, void* /*context*/) {
  PortWrite(ConsolePort, static_cast<uint8_t>(character));
}

void PutText(const char* text) {
  while (*text != '\0') Put(*text++, nullptr);
}

}  // namespace

bool EmulatorConsoleUse(uint16_t port) {
  ConsoleOn = PortRead(port) == PcLow(port);
  ConsolePort = port;
  return ConsoleOn;
}

void EmulatorExitUse(uint16_t port) {
  ExitPort = port;
  ExitOn = true;
}

bool EmulatorConsoleOn() { return ConsoleOn; }

void EmulatorLine(const char* format, ...) {
  if (!ConsoleOn) return;
  PutText(kLinePrefix);
  va_list args;
  va_start(args, format);
  ConsoleFormat(Put, nullptr, format, args);
  va_end(args);
  Put(kLineEnd, nullptr);
}

void EmulatorScreen() {
  if (!ConsoleOn) return;
  EmulatorLine("screen");
  for (uint16_t row = 0; row < kScreenRows; ++row) {
    const uint16_t start = static_cast<uint16_t>(row * kScreenColumns * kCellBytes);
    uint16_t length = kScreenColumns;
    while (length > 0 &&
           PcFarRead(kTextSegment, static_cast<uint16_t>(start + (length - 1) * kCellBytes)) ==
               kBlank) {
      --length;
    }
    for (uint16_t column = 0; column < length; ++column) {
      PortWrite(ConsolePort,
                PcFarRead(kTextSegment, static_cast<uint16_t>(start + column * kCellBytes)));
    }
    PortWrite(ConsolePort, kLineEnd);
  }
  EmulatorLine("end of screen");
}

void EmulatorExit(uint8_t code) {
  if (ExitOn) PortWrite(ExitPort, code);
}
