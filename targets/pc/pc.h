// What the two programs that run on a real PC in real mode share: TKW.EXE
// under DOS (targets/dos/) and the bootable disk (targets/boot/). Both are
// 32-bit code run in real mode in one 64 KiB segment, with their interrupt
// entry stubs (targets/pc/interrupts.S) and software interrupts through a
// register block.
#ifndef TKW_TARGETS_PC_PC_H
#define TKW_TARGETS_PC_PC_H

#include <stdint.h>

#include "platform/platform.h"
#include "targets/pc/handler_slots.h"

// A register block for a software interrupt.
struct PcRegisters {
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

constexpr uint16_t kPcHandlerSlots = PC_HANDLER_SLOTS;

extern "C" {
// The BIOS's video services.
void BiosInterrupt10(PcRegisters* registers);

// The segment from which the payload blocks' far addresses count. Set by
// the start-up.
extern uint16_t DosImageSegment;

// Entry stubs: registers saved, the program's segment and stack loaded,
// PcHandlerDispatch called with the stub's slot.
void PcHandlerStub0();
void PcHandlerStub1();
void PcHandlerStub2();
void PcHandlerStub3();
void PcHandlerStub4();
// Below kPcHandlerSlots: runs the handler bound to the slot and answers 0.
// Any other slot is the break stub's: answers whether the program goes on.
uint16_t PcHandlerDispatch(uint32_t slot);
}

// The program's answer to a break, for a target whose break stub asks
// through PcHandlerDispatch. Without one a break is ignored.
extern BreakHandlerFunction PcBreakFunction;

// A register block with the program's own segment in DS and ES.
PcRegisters PcRegistersFor(uint16_t ax);
uint16_t PcDataSegment();
uint16_t PcCodeSegment();
// The offset of an object of the program in its segment.
uint16_t PcOffsetOf(const void* object);

inline uint16_t PcWord(uint8_t high, uint8_t low) {
  return static_cast<uint16_t>((high << 8) | low);
}
inline uint8_t PcHigh(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
inline uint8_t PcLow(uint16_t word) { return static_cast<uint8_t>(word); }

// A byte anywhere in the first megabyte, by segment and offset. FS is the
// program's scratch segment register (see platform/far_read.h).
inline uint8_t PcFarRead(uint16_t segment, uint16_t offset) {
  const uint32_t address = offset;
  uint8_t value;
  asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0"
               : "=q"(value)
               : "r"(segment), "r"(address)
               : "memory");
  return value;
}
inline void PcFarWrite(uint16_t segment, uint16_t offset, uint8_t value) {
  const uint32_t address = offset;
  asm volatile("movw %0, %%fs\n\tmovb %1, %%fs:(%2)"
               :
               : "r"(segment), "q"(value), "r"(address)
               : "memory");
}

#endif  // TKW_TARGETS_PC_PC_H
