/*
 * Prints a status code's message by giving WriteStatus an adapter that forwards to the console
 * stream.
 */
#include "control/status.h"

#include "console/console.h"
#include "control/settings.h"
#include "control/status_messages.h"

StatusCode CurrentStatus = kStatusGoOn;

namespace {
struct ConsoleOut {
  void Line(const char* text) { ConsolePutLine(text); }
  void Format(const char* format, StatusCode code) {
    ConsolePrintf(format, static_cast<int>(code));
  }
};
}  // namespace

void PrintStatus(StatusCode code) {
  ConsoleOut out;
  WriteStatus(code, out);
  // Answering no also brings up the usage text, after the abort line.
  if (code == kStatusAbortedByUser) (void)ShowUsage();
}
