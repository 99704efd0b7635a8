// The program's arguments, from the command tail DOS left in the program
// segment prefix.
#ifndef TKW_TARGETS_DOS_COMMAND_LINE_H
#define TKW_TARGETS_DOS_COMMAND_LINE_H

#include <stdint.h>

constexpr int kDosMaxArguments = 64;

// Splits the command tail at spaces and tabs into `argv` after `program`
// (argv[0]); returns argc. `argv` has room for kDosMaxArguments + 1 entries
// and ends with a null entry; the strings live in a buffer of its own.
int DosCommandLine(const char* program, const char** argv);

#endif  // TKW_TARGETS_DOS_COMMAND_LINE_H
