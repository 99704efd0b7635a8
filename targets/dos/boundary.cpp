// The platform boundary on DOS: the real PC's ports and interrupt flag, the
// vector table through DOS, DOS's services through interrupt 21h and the
// BIOS's video services through interrupt 10h.
#include "driver/bios_keyboard_data.h"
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

// BIOS video functions (AH).
constexpr uint8_t kVideoSetMode = 0x00;
constexpr uint8_t kVideoCursorShape = 0x01;
constexpr uint8_t kVideoSetCursor = 0x02;
constexpr uint8_t kVideoGetCursor = 0x03;
constexpr uint8_t kVideoScrollUp = 0x06;
constexpr uint8_t kVideoReadCharAttribute = 0x08;
constexpr uint8_t kVideoWriteCharAttribute = 0x09;
constexpr uint8_t kVideoTeletype = 0x0E;
constexpr uint8_t kVideoGetMode = 0x0F;
// The screen's last row and column, as the BIOS's scroll function takes
// them: the console is the standard 80 x 25 text page.
constexpr uint8_t kLastRow = 24;
constexpr uint8_t kLastColumn = 79;

constexpr uint16_t kHandlerSlots = 4;

uint16_t Word(uint8_t high, uint8_t low) {
  return static_cast<uint16_t>((high << 8) | low);
}
uint8_t High(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
uint8_t Low(uint16_t word) { return static_cast<uint8_t>(word); }

DosRegisters Dos(uint8_t function, uint8_t subfunction = 0) {
  return DosRegistersFor(Word(function, subfunction));
}

bool Failed(const DosRegisters& registers) {
  return (registers.flags & kCarryFlag) != 0;
}

// The active display page, for every BIOS call that takes one.
uint8_t ActivePage() {
  DosRegisters registers = DosRegistersFor(Word(kVideoGetMode, 0));
  BiosInterrupt10(&registers);
  return High(registers.bx);
}

// The C++ handlers bound to the entry stubs' slots. Written by the main
// flow before the vector that leads to the stub is, read by the stubs.
InterruptHandler HandlerSlots[kHandlerSlots];
BreakHandlerFunction BreakFunction;

void (*const kHandlerStubs[kHandlerSlots])() = {
    DosHandlerStub0, DosHandlerStub1, DosHandlerStub2, DosHandlerStub3};

}  // namespace

uint16_t DosCodeSegment() {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}
uint16_t DosDataSegment() {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}
uint16_t DosOffsetOf(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

DosRegisters DosRegistersFor(uint16_t ax) {
  DosRegisters registers = {};
  registers.ax = ax;
  registers.ds = DosDataSegment();
  registers.es = registers.ds;
  return registers;
}

extern "C" uint16_t DosHandlerDispatch(uint32_t slot) {
  if (slot < kHandlerSlots) {
    if (HandlerSlots[slot]) HandlerSlots[slot]();
    return 0;
  }
  // With no handler of the program's, a break is ignored, as the program
  // would have it.
  return BreakFunction ? static_cast<uint16_t>(BreakFunction() != 0) : 1;
}

// ---- I/O ports -----------------------------------------------------------
uint8_t PortRead(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
void PortWrite(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
}

// ---- Interrupt flag ------------------------------------------------------
void InterruptsDisable() { asm volatile("cli" : : : "memory"); }
void InterruptsEnable() { asm volatile("sti" : : : "memory"); }
CpuFlags FlagsSave() {
  CpuFlags flags;
  asm volatile("pushfw\n\tpopw %0" : "=r"(flags) : : "memory");
  return flags;
}
void FlagsRestore(CpuFlags flags) {
  asm volatile("pushw %0\n\tpopfw" : : "r"(flags) : "memory", "cc");
}

// ---- Interrupt vectors ---------------------------------------------------
FarPointer HandlerAddress(InterruptHandler handler) {
  uint16_t slot = kHandlerSlots;
  for (uint16_t i = 0; i < kHandlerSlots; ++i) {
    if (HandlerSlots[i] == handler) {
      slot = i;
      break;
    }
    if (slot == kHandlerSlots && !HandlerSlots[i]) slot = i;
  }
  // The program has three handlers; a fourth slot is to spare. Should one
  // ever be missing, the last slot is rebound rather than a wild address
  // handed out.
  if (slot == kHandlerSlots) slot = kHandlerSlots - 1;
  HandlerSlots[slot] = handler;
  return FarPointer{DosOffsetOf(reinterpret_cast<const void*>(kHandlerStubs[slot])),
                    DosCodeSegment()};
}

// ---- BIOS data area ---------------------------------------------------------
// FS is the program's scratch segment register (see far_read.h); the
// keyboard handler may use it too, as the handler stubs keep it.
uint8_t BiosDataRead(uint16_t offset) {
  const uint32_t address = offset;
  uint8_t value;
  asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0"
               : "=q"(value)
               : "r"(bios_data::kSegment), "r"(address)
               : "memory");
  return value;
}
void BiosDataWrite(uint16_t offset, uint8_t value) {
  const uint32_t address = offset;
  asm volatile("movw %0, %%fs\n\tmovb %1, %%fs:(%2)"
               :
               : "r"(bios_data::kSegment), "q"(value), "r"(address)
               : "memory");
}

FarPointer VectorRead(uint8_t vector) {
  DosRegisters registers = Dos(kDosGetVector, vector);
  DosInterrupt21(&registers);
  return FarPointer{registers.bx, registers.es};
}

void VectorWrite(uint8_t vector, FarPointer address) {
  DosRegisters registers = Dos(kDosSetVector, vector);
  registers.dx = address.offset;
  registers.ds = address.segment;
  DosInterrupt21(&registers);
}

void VectorCall(FarPointer address) {
  // The handler returns with iret, so the flags go first; it may be 16-bit
  // code that loses the high halves of the registers, so all are kept.
  asm volatile(
      "pushal\n\t"
      "pushfw\n\t"
      "lcallw *(%0)\n\t"
      "popal"
      :
      : "b"(&address)
      : "memory", "cc");
}

// ---- DOS -----------------------------------------------------------------
int32_t DosWrite(uint16_t handle, const void* data, uint16_t count) {
  DosRegisters registers = Dos(kDosWrite);
  registers.bx = handle;
  registers.cx = count;
  registers.dx = DosOffsetOf(data);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

bool DosIsCharacterDevice(uint16_t handle) {
  DosRegisters registers = Dos(kDosIoctl, kDosIoctlGetDeviceInfo);
  registers.bx = handle;
  DosInterrupt21(&registers);
  return !Failed(registers) && (registers.dx & kDeviceInfoCharacterDevice) != 0;
}

void DosDirectOutput(uint8_t character) {
  // 0FFh would be taken as a request for input; the program never writes it.
  if (character == kDirectConsoleInputRequest) return;
  DosRegisters registers = Dos(kDosDirectConsole);
  registers.dx = character;
  DosInterrupt21(&registers);
}

uint8_t DosReadKey() {
  DosRegisters registers = Dos(kDosReadKeyNoEcho);
  DosInterrupt21(&registers);
  return Low(registers.ax);
}

bool DosKeyWaiting() {
  DosRegisters registers = Dos(kDosInputStatus);
  DosInterrupt21(&registers);
  return Low(registers.ax) == kInputStatusWaiting;
}

void DosSetBreakCheck(bool on) {
  DosRegisters registers = Dos(kDosBreakCheck, kDosBreakCheckSet);
  registers.dx = on ? 1 : 0;
  DosInterrupt21(&registers);
}

void DosSetBreakHandler(BreakHandlerFunction handler) {
  BreakFunction = handler;
  // DOS puts interrupt 23h back from the program segment prefix when the
  // program ends, so the old handler need not be kept.
  VectorWrite(kBreakVector,
              FarPointer{DosOffsetOf(reinterpret_cast<const void*>(DosBreakStub)),
                         DosCodeSegment()});
}

int32_t DosOpenRead(const char* name) {
  DosRegisters registers = Dos(kDosOpen, kDosOpenReadOnly);
  registers.dx = DosOffsetOf(name);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

int32_t DosRead(uint16_t handle, void* buffer, uint16_t count) {
  DosRegisters registers = Dos(kDosRead);
  registers.bx = handle;
  registers.cx = count;
  registers.dx = DosOffsetOf(buffer);
  DosInterrupt21(&registers);
  return Failed(registers) ? -1 : registers.ax;
}

void DosClose(uint16_t handle) {
  DosRegisters registers = Dos(kDosClose);
  registers.bx = handle;
  DosInterrupt21(&registers);
}

// ---- BIOS video ------------------------------------------------------------
void VideoSetCursorShape(uint8_t start_line, uint8_t end_line) {
  DosRegisters registers = DosRegistersFor(Word(kVideoCursorShape, 0));
  registers.cx = Word(start_line, end_line);
  BiosInterrupt10(&registers);
}

void VideoSetCursorPosition(uint8_t row, uint8_t column) {
  DosRegisters registers = DosRegistersFor(Word(kVideoSetCursor, 0));
  registers.bx = Word(ActivePage(), 0);
  registers.dx = Word(row, column);
  BiosInterrupt10(&registers);
}

void VideoGetCursorPosition(uint8_t* row, uint8_t* column) {
  DosRegisters registers = DosRegistersFor(Word(kVideoGetCursor, 0));
  registers.bx = Word(ActivePage(), 0);
  BiosInterrupt10(&registers);
  *row = High(registers.dx);
  *column = Low(registers.dx);
}

void VideoWriteCharAttribute(uint8_t character, uint8_t attribute) {
  DosRegisters registers = DosRegistersFor(Word(kVideoWriteCharAttribute, character));
  registers.bx = Word(ActivePage(), attribute);
  registers.cx = 1;
  BiosInterrupt10(&registers);
}

void VideoTeletype(uint8_t character) {
  DosRegisters registers = DosRegistersFor(Word(kVideoTeletype, character));
  registers.bx = Word(ActivePage(), 0);
  BiosInterrupt10(&registers);
}

void VideoClear(uint8_t attribute) {
  // Scrolling with a count of 0 blanks the whole window.
  DosRegisters registers = DosRegistersFor(Word(kVideoScrollUp, 0));
  registers.bx = Word(attribute, 0);
  registers.cx = Word(0, 0);
  registers.dx = Word(kLastRow, kLastColumn);
  BiosInterrupt10(&registers);
}

uint8_t VideoReadAttribute() {
  DosRegisters registers = DosRegistersFor(Word(kVideoReadCharAttribute, 0));
  registers.bx = Word(ActivePage(), 0);
  BiosInterrupt10(&registers);
  return High(registers.ax);
}

uint8_t VideoGetMode() {
  DosRegisters registers = DosRegistersFor(Word(kVideoGetMode, 0));
  BiosInterrupt10(&registers);
  return Low(registers.ax);
}

void VideoSetMode(uint8_t mode) {
  DosRegisters registers = DosRegistersFor(Word(kVideoSetMode, mode));
  BiosInterrupt10(&registers);
}
