// The platform boundary: everything the downloader may call on its machine.
//
// The core (program/, protocol/, driver/, control/, console/, payload/) includes this
// header and nothing hosted. What stands behind it lives above the program, in
// targets/: the emulated PC on Linux (targets/emulated/), the real hardware and
// DOS (targets/dos/), the real hardware and its BIOS alone (targets/boot/),
// nothing at all (targets/null/).
#ifndef TKW_PLATFORM_PLATFORM_H
#define TKW_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/shared.h"

// ---- I/O ports -----------------------------------------------------------
uint8_t PortRead(uint16_t port);
void PortWrite(uint16_t port, uint8_t value);

// ---- Interrupt flag ------------------------------------------------------
// The processor's flags word; only the interrupt-enable bit is meaningful here.
typedef uint16_t CpuFlags;
constexpr CpuFlags kCpuInterruptFlag = 0x0200;

void InterruptsDisable();
void InterruptsEnable();
CpuFlags FlagsSave();
void FlagsRestore(CpuFlags flags);

// Interrupts off for the rest of a scope, then the caller's flag state back:
// off stays off, so a caller that had already disabled them is not surprised.
struct InterruptsOffSection {
  InterruptsOffSection() : Saved(FlagsSave()) { InterruptsDisable(); }
  ~InterruptsOffSection() { FlagsRestore(Saved); }
  InterruptsOffSection(const InterruptsOffSection&) = delete;
  InterruptsOffSection& operator=(const InterruptsOffSection&) = delete;

  const CpuFlags Saved;
};

// ---- Interrupt vectors ---------------------------------------------------
// A vector table entry as real mode holds it: offset, then segment.
struct FarPointer {
  uint16_t offset;
  uint16_t segment;
};

inline bool operator==(FarPointer a, FarPointer b) {
  return a.offset == b.offset && a.segment == b.segment;
}
inline bool operator!=(FarPointer a, FarPointer b) { return !(a == b); }

// An interrupt handler of the program. It runs with interrupts disabled and
// returns as from an interrupt.
typedef void (*InterruptHandler)();

// The address under which the vector table can hold one of the program's
// handlers.
FarPointer HandlerAddress(InterruptHandler handler);
FarPointer VectorRead(uint8_t vector);
// Writes the offset word, then the segment word.
void VectorWrite(uint8_t vector, FarPointer address);
// Calls the handler at an address as the processor calls an interrupt
// handler (flags pushed, far call), so that it returns to the caller.
void VectorCall(FarPointer address);

// ---- BIOS data area (segment 0040h) ---------------------------------------
// One byte of the area, by its offset (below 100h). Safe in a handler.
uint8_t BiosDataRead(uint16_t offset);
void BiosDataWrite(uint16_t offset, uint8_t value);

// ---- DOS -----------------------------------------------------------------
constexpr uint16_t kDosStdin = 0;
constexpr uint16_t kDosStdout = 1;
constexpr uint16_t kDosStderr = 2;

// Handle write (function 40h); returns the count written, or -1.
int32_t DosWrite(uint16_t handle, const void* data, uint16_t count);
// IOCTL get device information (function 4400h): is the handle a character
// device rather than a file?
bool DosIsCharacterDevice(uint16_t handle);
// Direct console output (function 06h): to the standard output device at once.
void DosDirectOutput(uint8_t character);
// Direct character input without echo (function 07h): waits for a key, no
// break test.
uint8_t DosReadKey();
// Check input status (function 0Bh): is a key waiting?
bool DosKeyWaiting();
// Set extended break checking (function 33h, subfunction 01h).
void DosSetBreakCheck(bool on);
// The interrupt 23h handler: called on Ctrl-C or Ctrl-Break; a nonzero
// result lets the interrupted program go on.
typedef int (*BreakHandlerFunction)();
void DosSetBreakHandler(BreakHandlerFunction handler);
// Open an existing file for reading (function 3Dh); the handle, or -1.
int32_t DosOpenRead(const char* name);
// Read from a handle (function 3Fh); the count read (0 at end), or -1.
int32_t DosRead(uint16_t handle, void* buffer, uint16_t count);
// Close a handle (function 3Eh).
void DosClose(uint16_t handle);

// ---- BIOS video (interrupt 10h) --------------------------------------------
// Cursor scan lines; a start line with bit 5 set hides the cursor.
void VideoSetCursorShape(uint8_t start_line, uint8_t end_line);
void VideoSetCursorPosition(uint8_t row, uint8_t column);
void VideoGetCursorPosition(uint8_t* row, uint8_t* column);
// Writes a character with an attribute at the cursor, which does not move.
void VideoWriteCharAttribute(uint8_t character, uint8_t attribute);
// Writes a character at the cursor and moves it on (teletype).
void VideoTeletype(uint8_t character);
// Clears the whole page to spaces of this attribute.
void VideoClear(uint8_t attribute);
// The attribute of the character at the cursor (function 08h).
uint8_t VideoReadAttribute();
// The text mode in force, and a return to it (which also restores its
// default attribute and clears the page, as a mode set does).
uint8_t VideoGetMode();
void VideoSetMode(uint8_t mode);

#endif  // TKW_PLATFORM_PLATFORM_H
