// TKW.EXE's entry: the downloader with the command line DOS gave it.
#include "program/program.h"
#include "targets/dos/command_line.h"
#include "targets/dos/dos.h"

namespace {
constexpr char kProgramName[] = "TKW";
const char* Arguments[kDosMaxArguments + 1];
}  // namespace

extern "C" int DosMain() {
  const int argc = DosCommandLine(kProgramName, Arguments);
  return TkwMain(argc, Arguments);
}
