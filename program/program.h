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
// eight bits (-1 gives 255). In the header so that the host tools'
// catalogue tells the exit code of an outcome by the program's own rule.
constexpr int ProgramExitCode(StatusCode status) {
  constexpr int kExitSuccess = 0;
  // Every status without a message of its own reads "ERROR(31)".
  constexpr int kExitUnknownStatus = kStatusUnknownMessage;
  constexpr int kExitCodeMask = 0xFF;
  if (status == kStatusSuccess) return kExitSuccess;
  const int code = status & kExitCodeMask;
  // A status whose low eight bits are 0 (a 0 from the modem as its erase
  // report or its verdict) would end the process with 0, which a batch file
  // takes for success. It ends with the code its message shows instead.
  return code != kExitSuccess ? code : kExitUnknownStatus;
}

#endif  // TKW_PROGRAM_PROGRAM_H
