// What the host process sets up before the emulated PC opens anything, so
// that careless or hostile surroundings cannot turn its files into each
// other: a closed standard descriptor, a reader that goes away.
#ifndef TKW_EMULATOR_HOST_PROCESS_H
#define TKW_EMULATOR_HOST_PROCESS_H

#include "hostio/quoted.h"

namespace tkw::emu {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Without
// it, the next file opened (a serial device, the trace) takes the lowest free
// number and becomes the keyboard or the console. False when one could not
// be opened: the process should then not go on.
bool KeepStandardDescriptorsOpen();

// For the process's whole life: the terminal is given back on every signal
// that ends it, and a write to a reader that has gone fails instead of
// killing the process (host_terminal::InstallSignalHandlers).
void PrepareHostProcess();

// A value as messages quote it (hostio/quoted.h): escaped where it would
// act on the terminal, cut after kQuotedLength characters.
using hostio::kQuotedLength;
using hostio::QuoteValue;

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_HOST_PROCESS_H
