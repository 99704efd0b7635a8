// What the DOS platform's C++ shares with its start-up and stubs (start.S).
#ifndef TKW_TARGETS_DOS_DOS_H
#define TKW_TARGETS_DOS_DOS_H

#include <stdint.h>

// A register block for a software interrupt.
struct DosRegisters {
  uint16_t ax;
  uint16_t bx;
  uint16_t cx;
  uint16_t dx;
  uint16_t si;
  uint16_t di;
  uint16_t ds;
  uint16_t es;
  uint16_t flags;
};

constexpr uint16_t kCarryFlag = 0x0001;
constexpr uint16_t kZeroFlag = 0x0040;

extern "C" {
void DosInterrupt21(DosRegisters* registers);
void BiosInterrupt10(DosRegisters* registers);

// Set by the start-up.
extern uint16_t DosPspSegment;
// The segment from which the payload blocks' far addresses count.
extern uint16_t DosImageSegment;
// A copy of the program segment prefix's command tail: a length byte, the
// text, a carriage return.
extern uint8_t DosCommandTail[128];

// Entry stubs: registers saved, the program's segment and stack loaded,
// DosHandlerDispatch called with the stub's slot.
void DosHandlerStub0();
void DosHandlerStub1();
void DosHandlerStub2();
void DosHandlerStub3();
void DosBreakStub();
uint16_t DosHandlerDispatch(uint32_t slot);

// Called by the start-up; the result is the exit code.
int DosMain();
}

// A register block with the program's own segment in DS and ES.
DosRegisters DosRegistersFor(uint16_t ax);
uint16_t DosDataSegment();
uint16_t DosCodeSegment();
// The offset of an object of the program in its segment.
uint16_t DosOffsetOf(const void* object);

#endif  // TKW_TARGETS_DOS_DOS_H
