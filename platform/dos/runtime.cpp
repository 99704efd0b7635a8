// What a DOS program built from this tree needs beside the boundary: its
// arguments, and the block operations a compiler may call even in
// freestanding code.
#include "platform/dos/command_line.h"
#include "platform/dos/dos.h"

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

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dest;
}
extern "C" void* memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dest;
}
extern "C" void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dest;
}
extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}
