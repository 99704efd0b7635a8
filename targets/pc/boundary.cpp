// The part of the platform boundary that is the same on every real PC
// whatever runs below the program: the processor's ports and interrupt
// flag, the handler slots, the BIOS data area, the call of a saved handler
// and the BIOS's video services through interrupt 10h. The vector table and
// the DOS services are each target's own (targets/dos/, targets/boot/).
#include "driver/bios_keyboard_data.h"
#include "targets/pc/pc.h"

namespace {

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

// The active display page, for every BIOS call that takes one.
uint8_t ActivePage() {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoGetMode, 0));
  BiosInterrupt10(&registers);
  return PcHigh(registers.bx);
}

// The C++ handlers bound to the entry stubs' slots. Written by the main
// flow before the vector that leads to the stub is, read by the stubs.
InterruptHandler HandlerSlots[kPcHandlerSlots];

void (*const kHandlerStubs[kPcHandlerSlots])() = {
    PcHandlerStub0, PcHandlerStub1, PcHandlerStub2, PcHandlerStub3, PcHandlerStub4};

}  // namespace

BreakHandlerFunction PcBreakFunction;

uint16_t PcCodeSegment() {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}
uint16_t PcDataSegment() {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}
uint16_t PcOffsetOf(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

PcRegisters PcRegistersFor(uint16_t ax) {
  PcRegisters registers = {};
  registers.ax = ax;
  registers.ds = PcDataSegment();
  registers.es = registers.ds;
  return registers;
}

extern "C" uint16_t PcHandlerDispatch(uint32_t slot) {
  if (slot < kPcHandlerSlots) {
    if (HandlerSlots[slot]) HandlerSlots[slot]();
    return 0;
  }
  // With no handler of the program's, a break is ignored, as the program
  // would have it.
  return PcBreakFunction ? static_cast<uint16_t>(PcBreakFunction() != 0) : 1;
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
  uint16_t slot = kPcHandlerSlots;
  for (uint16_t i = 0; i < kPcHandlerSlots; ++i) {
    if (HandlerSlots[i] == handler) {
      slot = i;
      break;
    }
    if (slot == kPcHandlerSlots && !HandlerSlots[i]) slot = i;
  }
  // Should a slot ever be missing, the last slot is rebound rather than a
  // wild address handed out.
  if (slot == kPcHandlerSlots) slot = kPcHandlerSlots - 1;
  HandlerSlots[slot] = handler;
  return FarPointer{PcOffsetOf(reinterpret_cast<const void*>(kHandlerStubs[slot])),
                    PcCodeSegment()};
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

// ---- BIOS data area ---------------------------------------------------------
// The keyboard handler may use FS too, as the handler stubs keep it.
uint8_t BiosDataRead(uint16_t offset) { return PcFarRead(bios_data::kSegment, offset); }
void BiosDataWrite(uint16_t offset, uint8_t value) {
  PcFarWrite(bios_data::kSegment, offset, value);
}

// ---- BIOS video ------------------------------------------------------------
void VideoSetCursorShape(uint8_t start_line, uint8_t end_line) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoCursorShape, 0));
  registers.cx = PcWord(start_line, end_line);
  BiosInterrupt10(&registers);
}

void VideoSetCursorPosition(uint8_t row, uint8_t column) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoSetCursor, 0));
  registers.bx = PcWord(ActivePage(), 0);
  registers.dx = PcWord(row, column);
  BiosInterrupt10(&registers);
}

void VideoGetCursorPosition(uint8_t* row, uint8_t* column) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoGetCursor, 0));
  registers.bx = PcWord(ActivePage(), 0);
  BiosInterrupt10(&registers);
  *row = PcHigh(registers.dx);
  *column = PcLow(registers.dx);
}

void VideoWriteCharAttribute(uint8_t character, uint8_t attribute) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoWriteCharAttribute, character));
  registers.bx = PcWord(ActivePage(), attribute);
  registers.cx = 1;
  BiosInterrupt10(&registers);
}

void VideoTeletype(uint8_t character) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoTeletype, character));
  registers.bx = PcWord(ActivePage(), 0);
  BiosInterrupt10(&registers);
}

void VideoClear(uint8_t attribute) {
  // Scrolling with a count of 0 blanks the whole window.
  PcRegisters registers = PcRegistersFor(PcWord(kVideoScrollUp, 0));
  registers.bx = PcWord(attribute, 0);
  registers.cx = PcWord(0, 0);
  registers.dx = PcWord(kLastRow, kLastColumn);
  BiosInterrupt10(&registers);
}

uint8_t VideoReadAttribute() {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoReadCharAttribute, 0));
  registers.bx = PcWord(ActivePage(), 0);
  BiosInterrupt10(&registers);
  return PcHigh(registers.ax);
}

uint8_t VideoGetMode() {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoGetMode, 0));
  BiosInterrupt10(&registers);
  return PcLow(registers.ax);
}

void VideoSetMode(uint8_t mode) {
  PcRegisters registers = PcRegistersFor(PcWord(kVideoSetMode, mode));
  BiosInterrupt10(&registers);
}
