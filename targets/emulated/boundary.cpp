// The platform boundary on Linux: every call lands on the emulated PC, as on
// DOS every call lands on the real machine (targets/dos/).
#include "emulator/pc.h"
#include "platform/platform.h"

using tkw::emu::Pc;

namespace {
Pc& ThePc() { return *Pc::Current(); }
tkw::emu::Machine& TheMachine() { return Pc::Current()->machine(); }
}  // namespace

void InterruptPoint(bool store) {
  // Shared words are also used by tests that run without a machine.
  if (auto* machine = tkw::emu::Machine::Current()) machine->InterruptPoint(store);
}

uint8_t PortRead(uint16_t port) { return TheMachine().In(port); }
void PortWrite(uint16_t port, uint8_t value) { TheMachine().Out(port, value); }

void InterruptsDisable() {
  TheMachine().InterruptPoint(true);
  TheMachine().set_interrupt_flag(false);
}
void InterruptsEnable() {
  TheMachine().InterruptPoint(true);
  TheMachine().set_interrupt_flag(true);
}
CpuFlags FlagsSave() {
  TheMachine().InterruptPoint(false);
  return TheMachine().interrupt_flag() ? kCpuInterruptFlag : 0;
}
void FlagsRestore(CpuFlags flags) {
  TheMachine().InterruptPoint(true);
  TheMachine().set_interrupt_flag((flags & kCpuInterruptFlag) != 0);
}

FarPointer HandlerAddress(InterruptHandler handler) {
  return TheMachine().ProgramHandlerAddress(handler);
}
uint8_t BiosDataRead(uint16_t offset) {
  TheMachine().InterruptPoint(false);
  return TheMachine().ReadBiosData(offset);
}
void BiosDataWrite(uint16_t offset, uint8_t value) {
  TheMachine().InterruptPoint(true);
  TheMachine().WriteBiosData(offset, value);
}

FarPointer VectorRead(uint8_t vector) {
  TheMachine().InterruptPoint(false);
  const uint16_t offset = TheMachine().ReadVector(vector).offset;
  TheMachine().InterruptPoint(false);
  return FarPointer{offset, TheMachine().ReadVector(vector).segment};
}
void VectorWrite(uint8_t vector, FarPointer address) {
  TheMachine().InterruptPoint(true);
  TheMachine().WriteVectorOffset(vector, address.offset);
  TheMachine().InterruptPoint(true);
  TheMachine().WriteVectorSegment(vector, address.segment);
}
void VectorCall(FarPointer address) {
  TheMachine().InterruptPoint(true);
  TheMachine().CallAddress(address);
}

int32_t DosWrite(uint16_t handle, const void* data, uint16_t count) {
  return ThePc().console().DosWrite(handle, data, count);
}
bool DosIsCharacterDevice(uint16_t handle) {
  return ThePc().console().DosIsCharacterDevice(handle);
}
void DosDirectOutput(uint8_t character) {
  ThePc().console().DosDirectOutput(character);
}
uint8_t DosReadKey() { return ThePc().keyboard().DosReadKey(); }
bool DosKeyWaiting() { return ThePc().keyboard().DosKeyWaiting(); }
void DosSetBreakCheck(bool on) { ThePc().keyboard().DosSetBreakCheck(on); }
void DosSetBreakHandler(BreakHandlerFunction handler) {
  ThePc().keyboard().DosSetBreakHandler(handler);
}
int32_t DosOpenRead(const char* name) { return ThePc().files().OpenRead(name); }
int32_t DosRead(uint16_t handle, void* buffer, uint16_t count) {
  return ThePc().files().Read(handle, buffer, count);
}
void DosClose(uint16_t handle) { ThePc().files().Close(handle); }

void VideoSetCursorShape(uint8_t start_line, uint8_t end_line) {
  ThePc().console().SetCursorShape(start_line, end_line);
}
void VideoSetCursorPosition(uint8_t row, uint8_t column) {
  ThePc().console().SetCursorPosition(row, column);
}
void VideoGetCursorPosition(uint8_t* row, uint8_t* column) {
  ThePc().console().GetCursorPosition(row, column);
}
void VideoWriteCharAttribute(uint8_t character, uint8_t attribute) {
  ThePc().console().WriteCharAttribute(character, attribute);
}
void VideoTeletype(uint8_t character) { ThePc().console().Teletype(character); }
void VideoClear(uint8_t attribute) { ThePc().console().Clear(attribute); }
uint8_t VideoReadAttribute() { return ThePc().console().ReadAttribute(); }
uint8_t VideoGetMode() { return ThePc().console().GetMode(); }
void VideoSetMode(uint8_t mode) { ThePc().console().SetMode(mode); }
