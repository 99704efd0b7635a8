// What a DOS program built from this tree needs beside the boundary: its
// arguments. (The block operations are in targets/block_ops.cpp.)
#include "targets/dos/command_line.h"
#include "targets/dos/dos.h"

#include <stddef.h>

namespace {
// The tail's text ends at a carriage return, or after its length byte's
// count, whichever comes first.
constexpr uint8_t kTailEnd = '\r';
constexpr uint8_t kTailTextMax = 126;

char ArgumentText[sizeof DosCommandTail];

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

int DosCommandLine(const char* program, const char** argv) {
  int argc = 0;
  argv[argc++] = program;
  uint8_t length = DosCommandTail[0];
  if (length > kTailTextMax) length = kTailTextMax;
  uint16_t i = 0;
  for (; i < length && DosCommandTail[1 + i] != kTailEnd; ++i) {
    ArgumentText[i] = static_cast<char>(DosCommandTail[1 + i]);
  }
  ArgumentText[i] = '\0';
  char* p = ArgumentText;
  while (argc < kDosMaxArguments) {
    while (IsBlank(*p)) *p++ = '\0';
    if (*p == '\0') break;
    argv[argc++] = p;
    while (*p && !IsBlank(*p)) ++p;
  }
  argv[argc] = nullptr;
  return argc;
}

