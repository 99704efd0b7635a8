// A platform that does nothing, with a bare process entry: linked with the
// core alone, without any library, so that the build proves the core needs
// nothing but the boundary.
#include "program/program.h"
#include "platform/platform.h"

void InterruptPoint(bool) {}
uint8_t PortRead(uint16_t) { return 0xFF; }
void PortWrite(uint16_t, uint8_t) {}
void InterruptsDisable() {}
void InterruptsEnable() {}
CpuFlags FlagsSave() { return kCpuInterruptFlag; }
void FlagsRestore(CpuFlags) {}
FarPointer HandlerAddress(InterruptHandler) { return FarPointer{0, 0}; }
uint8_t BiosDataRead(uint16_t) { return 0; }
void BiosDataWrite(uint16_t, uint8_t) {}
FarPointer VectorRead(uint8_t) { return FarPointer{0, 0}; }
void VectorWrite(uint8_t, FarPointer) {}
void VectorCall(FarPointer) {}
int32_t DosWrite(uint16_t, const void*, uint16_t count) { return count; }
bool DosIsCharacterDevice(uint16_t) { return false; }
void DosDirectOutput(uint8_t) {}
uint8_t DosReadKey() { return 'N'; }
bool DosKeyWaiting() { return true; }
void DosSetBreakCheck(bool) {}
void DosSetBreakHandler(BreakHandlerFunction) {}
int32_t DosOpenRead(const char*) { return -1; }
int32_t DosRead(uint16_t, void*, uint16_t) { return -1; }
void DosClose(uint16_t) {}
void VideoSetCursorShape(uint8_t, uint8_t) {}
void VideoSetCursorPosition(uint8_t, uint8_t) {}
void VideoGetCursorPosition(uint8_t* row, uint8_t* column) { *row = *column = 0; }
void VideoWriteCharAttribute(uint8_t, uint8_t) {}
void VideoTeletype(uint8_t) {}
void VideoClear(uint8_t) {}
uint8_t VideoReadAttribute() { return 0x07; }
uint8_t VideoGetMode() { return 3; }
void VideoSetMode(uint8_t) {}


extern "C" [[noreturn]] void _start() {
  static const char* const kArgs[] = {"tkw", nullptr};
  const int code = TkwMain(1, kArgs);
  // exit_group: the only host call, and it lives here, not in the core.
  asm volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
  for (;;) {
  }
}
