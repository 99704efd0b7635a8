// The program's entry.
#ifndef TKW_PROGRAM_PROGRAM_H
#define TKW_PROGRAM_PROGRAM_H

#include "control/status.h"

// Runs the downloader once; returns the process exit code. `argv[0]` is the
// program's own name and is not examined.
int TkwMain(int argc, const char* const* argv);

// Installed for Ctrl-C and Ctrl-Break: empties the keyboard buffer and lets
// the program go on (nonzero).
int BreakHandler();

// The exit code for a final status: 0 for success, otherwise the status in
// eight bits (-1 gives 255).
int ProgramExitCode(StatusCode status);

#endif  // TKW_PROGRAM_PROGRAM_H
