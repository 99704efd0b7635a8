// What the DOS platform's C++ shares with its start-up and stubs (start.S).
#ifndef TKW_TARGETS_DOS_DOS_H
#define TKW_TARGETS_DOS_DOS_H

#include <stdint.h>

#include "targets/pc/pc.h"

extern "C" {
void DosInterrupt21(PcRegisters* registers);

// Set by the start-up.
extern uint16_t DosPspSegment;
// A copy of the program segment prefix's command tail: a length byte, the
// text, a carriage return.
extern uint8_t DosCommandTail[128];

// Interrupt 23h: asks PcBreakFunction whether the program goes on.
void DosBreakStub();

// Called by the start-up; the result is the exit code.
int DosMain();
}

#endif  // TKW_TARGETS_DOS_DOS_H
