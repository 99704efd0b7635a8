// The platform boundary on DOS: the vector table through DOS, and DOS's
// services through interrupt 21h. The rest is the real PC's
// (targets/pc/boundary.cpp).
#include "targets/dos/dos.h"
#include "platform/platform.h"

namespace {

// DOS functions (AH) and subfunctions (AL).
constexpr uint8_t kDosDirectConsole = 0x06;
constexpr uint8_t kDosReadKeyNoEcho = 0x07;
constexpr uint8_t kDosInputStatus = 0x0B;
constexpr uint8_t kDosSetVector = 0x25;
constexpr uint8_t kDosBreakCheck = 0x33;
constexpr uint8_t kDosBreakCheckSet = 0x01;
constexpr uint8_t kDosGetVector = 0x35;
constexpr uint8_t kDosOpen = 0x3D;
constexpr uint8_t kDosOpenReadOnly = 0x00;
constexpr uint8_t kDosClose = 0x3E;
constexpr uint8_t kDosRead = 0x3F;
constexpr uint8_t kDosWrite = 0x40;
constexpr uint8_t kDosIoctl = 0x44;
constexpr uint8_t kDosIoctlGetDeviceInfo = 0x00;
constexpr uint16_t kDeviceInfoCharacterDevice = 0x0080;
constexpr uint8_t kInputStatusWaiting = 0xFF;
// Function 06h reads a key instead of writing when DL holds this value.
constexpr uint8_t kDirectConsoleInputRequest = 0xFF;
constexpr uint8_t kBreakVector = 0x23;

PcRegisters Dos(uint8_t function, uint8_t subfunction = 0) {
  return PcRegistersFor(PcWord(function, subfunction));
}

bool Failed(const PcRegisters& registers) {
  return (registers.flags & kCarryFlag) != 0;
}

}  // namespace

// ---- Interrupt vectors ---------------------------------------------------
FarPointer VectorRead(uint8_t vector) {
  PcRegisters registers = Dos(kDosGetVector, vector);
  DosInterrupt21(&registers);
  return FarPointer{registers.bx, registers.es};
}

void VectorWrite(uint8_t vector, FarPointer address) {
  PcRegisters registers = Dos(kDosSetVector, vector);
  registers.dx = address.offset;
  registers.ds = address.segment;
  DosInterrupt21(&registers);
}

// ---- DOS -----------------------------------------------------------------
int32_t DosWrite(uint16_t handle, const void* data, uint16_t count) {
  PcRegisters registers = Dos(kDosWrite);
  registers.bx = handle;
  registers.cx = count;
  registers.dx = PcOffsetOf(data);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

bool DosIsCharacterDevice(uint16_t handle) {
  PcRegisters registers = Dos(kDosIoctl, kDosIoctlGetDeviceInfo);
  registers.bx = handle;
  DosInterrupt21(&registers);
  return !Failed(registers) && (registers.dx & kDeviceInfoCharacterDevice) != 0;
}

void DosDirectOutput(uint8_t character) {
  // 0FFh would be taken as a request for input; the program never writes it.
  if (character == kDirectConsoleInputRequest) return;
  PcRegisters registers = Dos(kDosDirectConsole);
  registers.dx = character;
  DosInterrupt21(&registers);
}

uint8_t DosReadKey() {
  PcRegisters registers = Dos(kDosReadKeyNoEcho);
  DosInterrupt21(&registers);
  return PcLow(registers.ax);
}

bool DosKeyWaiting() {
  PcRegisters registers = Dos(kDosInputStatus);
  DosInterrupt21(&registers);
  return PcLow(registers.ax) == kInputStatusWaiting;
}

void DosSetBreakCheck(bool on) {
  PcRegisters registers = Dos(kDosBreakCheck, kDosBreakCheckSet);
  registers.dx = on ? 1 : 0;
  DosInterrupt21(&registers);
}

void DosSetBreakHandler(BreakHandlerFunction handler) {
  PcBreakFunction = handler;
  // DOS puts interrupt 23h back from the program segment prefix when the
  // program ends, so the old handler need not be kept.
  VectorWrite(kBreakVector,
              FarPointer{PcOffsetOf(reinterpret_cast<const void*>(DosBreakStub)),
                         PcCodeSegment()});
}

int32_t DosOpenRead(const char* name) {
  PcRegisters registers = Dos(kDosOpen, kDosOpenReadOnly);
  registers.dx = PcOffsetOf(name);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

int32_t DosRead(uint16_t handle, void* buffer, uint16_t count) {
  PcRegisters registers = Dos(kDosRead);
  registers.bx = handle;
  registers.cx = count;
  registers.dx = PcOffsetOf(buffer);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

void DosClose(uint16_t handle) {
  PcRegisters registers = Dos(kDosClose);
  registers.bx = handle;
  DosInterrupt21(&registers);
}
