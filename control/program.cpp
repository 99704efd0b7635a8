// STAND-IN until the program flow lands: prints a line, reads a key.
#include "control/program.h"

#include "platform/platform.h"

int TkwMain(int argc, const char* const* argv) {
  (void)argc;
  (void)argv;
  static const char kLine[] = "TKW stand-in: press a key\r\n";
  DosWrite(kDosStdout, kLine, sizeof kLine - 1);
  const uint8_t key = DosReadKey();
  const char echo[3] = {static_cast<char>(key), '\r', '\n'};
  DosWrite(kDosStdout, echo, 3);
  return 0;
}
