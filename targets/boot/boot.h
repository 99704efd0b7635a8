// What the boot disk's C++ shares with its start-up (start.S).
#ifndef TKW_TARGETS_BOOT_BOOT_H
#define TKW_TARGETS_BOOT_BOOT_H

#include <stdint.h>

#include "targets/pc/pc.h"

extern "C" {
// The BIOS's disk and keyboard services.
void BiosInterrupt13(PcRegisters* registers);
void BiosInterrupt16(PcRegisters* registers);

// The BIOS's number of the drive the PC booted from. Set by the start-up.
extern uint8_t BootDrive;

// Called by the start-up; returns when the PC is to start again.
void BootMain();
// Starts the PC again.
[[noreturn]] void BootRestart();
}

// The key waiting in the BIOS's buffer (character low, scan code high), or
// false when there is none; and the next key, waited for.
bool BootKeyPeek(uint16_t* key);
uint16_t BootKeyTake();
// Gives back the BIOS's break interrupt, taken when the program set its
// break handler, as DOS does when a program ends.
void BootBreakRelease();

// Ends the run where it stands, as DOS ends a program: the final screen with
// the exit code, a key, and a new start. (The downloader itself always
// returns from TkwMain.)
[[noreturn]] void BootEndRun(int exit_code);

#endif  // TKW_TARGETS_BOOT_BOOT_H
