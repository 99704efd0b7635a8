// The program's entry.
#ifndef TKW_CONTROL_PROGRAM_H
#define TKW_CONTROL_PROGRAM_H

// Runs the downloader once; returns the process exit code. `argv[0]` is the
// program's own name and is not examined.
int TkwMain(int argc, const char* const* argv);

#endif  // TKW_CONTROL_PROGRAM_H
