// TKW.ARG, the boot disk's command line: a text file whose words are the
// switches, as on TKW.EXE's command line; a line that begins with ";" is a
// note; a line that begins with "@" is a setting of the boot disk's own:
//   @debug-console=E9   the emulator's console port (hexadecimal)
//   @exit-device=F4     the emulator's exit device (hexadecimal)
#ifndef TKW_TARGETS_BOOT_ARGUMENTS_H
#define TKW_TARGETS_BOOT_ARGUMENTS_H

#include <stdint.h>

constexpr int kBootMaxArguments = 64;

// Reads TKW.ARG from the boot disk, takes its settings, and leaves its
// switches in `argv` after `program` (argv[0]); returns argc. `argv` has
// room for kBootMaxArguments + 1 entries and ends with a null entry. No file,
// no switches.
int BootReadArguments(const char* program, const char** argv);

// A line of the boot disk's own on the screen at once, past the program's
// stream and its break test. Forms as ConsolePrintf's.
void BootSay(const char* format, ...);

#endif  // TKW_TARGETS_BOOT_ARGUMENTS_H
