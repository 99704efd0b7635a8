// VECTORS.EXE: prints what a download takes over and must give back, so
// that a batch file can run it before and after TKW.EXE and the two
// reports can be compared: the keyboard, user tick and both COM lines'
// vectors, and the master interrupt controller's mask.
//
//   09=F000:E987 1C=F000:FF53 0B=F000:FF53 0C=F000:FF53 MASK=B8
#include "driver/pic8259_regs.h"
#include "targets/dos/dos.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kReportedVectors[] = {0x09, 0x1C, 0x0B, 0x0C};
constexpr uint16_t kPicMaskPort = pic::kDataPort;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kBitsPerDigit = 4;
constexpr uint8_t kDigitMask = 0x0F;

char Report[80];
uint16_t Length;

void Put(char c) { Report[Length++] = c; }
void PutText(const char* text) {
  while (*text) Put(*text++);
}
void PutHex(uint16_t value, int digits) {
  for (int shift = (digits - 1) * kBitsPerDigit; shift >= 0; shift -= kBitsPerDigit) {
    Put(kHexDigits[(value >> shift) & kDigitMask]);
  }
}

}  // namespace

extern "C" int DosMain() {
  for (const uint8_t vector : kReportedVectors) {
    const FarPointer handler = VectorRead(vector);
    PutHex(vector, 2);
    Put('=');
    PutHex(handler.segment, 4);
    Put(':');
    PutHex(handler.offset, 4);
    Put(' ');
  }
  PutText("MASK=");
  PutHex(PortRead(kPicMaskPort), 2);
  PutText("\r\n");
  return DosWrite(kDosStdout, Report, Length) == Length ? 0 : 1;
}
