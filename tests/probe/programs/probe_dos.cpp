// PROBE.EXE: the UART probe under DOS, one line per observation on standard
// output, as PROBE.BIN writes them:
//   probe NAME VALUE      (hexadecimal)
//   probe NAME N us
#include "console/console.h"
#include "tests/probe/uart_probe.h"
#include "targets/dos/dos.h"

namespace {
constexpr uint16_t kLineBytes = 80;

void Note(const char* name, uint32_t value, bool microseconds) {
  char line[kLineBytes];
  const uint16_t length =
      microseconds ? ConsoleFormatText(line, kLineBytes, "probe %s %lu us\r\n", name,
                                       static_cast<long>(value))
                   : ConsoleFormatText(line, kLineBytes, "probe %s %lX\r\n", name,
                                       static_cast<long>(value));
  (void)DosWrite(kDosStdout, line, length);
}
}  // namespace

extern "C" int DosMain() {
  RunUartProbe(Note);
  return 0;
}
