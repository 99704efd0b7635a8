#include "targets/boot/arguments.h"

#include <stdarg.h>

#include "console/console.h"
#include "targets/boot/disk.h"
#include "targets/boot/emulator_devices.h"

namespace {

constexpr char kArgumentFile[] = "TKW.ARG";
constexpr uint16_t kArgumentTextBytes = 2048;
constexpr char kNoteMark = ';';
constexpr char kSettingMark = '@';
constexpr char kConsoleSetting[] = "debug-console=";
constexpr char kExitSetting[] = "exit-device=";
constexpr uint16_t kMessageBytes = 96;

char ArgumentText[kArgumentTextBytes + 1];

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != '\0') {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

uint16_t Length(const char* text) {
  uint16_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// A port number in hexadecimal, the whole of `text`; false otherwise.
bool ParsePort(const char* text, uint16_t* port) {
  constexpr int kMaxDigits = 4;
  constexpr int kHexBase = 16;
  constexpr int kDecimalDigits = 10;
  uint16_t value = 0;
  int digits = 0;
  for (; *text != '\0'; ++text, ++digits) {
    const char c = *text;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + kDecimalDigits;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + kDecimalDigits;
    } else {
      return false;
    }
    if (digits == kMaxDigits) return false;
    value = static_cast<uint16_t>(value * kHexBase + digit);
  }
  *port = value;
  return digits > 0;
}

void TakeSetting(const char* setting) {
  uint16_t port = 0;
  if (StartsWith(setting, kConsoleSetting) &&
      ParsePort(setting + Length(kConsoleSetting), &port)) {
    if (!EmulatorConsoleUse(port)) {
      BootSay("TKW.ARG: no emulator's console answers at port %X; not used\n", port);
    }
  } else if (StartsWith(setting, kExitSetting) &&
             ParsePort(setting + Length(kExitSetting), &port)) {
    EmulatorExitUse(port);
  } else {
    BootSay("TKW.ARG: setting @%s not known; ignored\n", setting);
  }
}

uint16_t ReadFile() {
  const int32_t handle = FileOpen(kArgumentFile);
  uint16_t length = 0;
  if (handle < 0) return 0;
  for (;;) {
    const int32_t got = FileRead(static_cast<uint16_t>(handle), ArgumentText + length,
                                 static_cast<uint16_t>(kArgumentTextBytes - length));
    if (got <= 0) break;
    length = static_cast<uint16_t>(length + got);
    if (length == kArgumentTextBytes) {
      char extra = 0;
      if (FileRead(static_cast<uint16_t>(handle), &extra, 1) > 0) {
        BootSay("TKW.ARG: only its first %u bytes are read\n", kArgumentTextBytes);
      }
      break;
    }
  }
  FileClose(static_cast<uint16_t>(handle));
  return length;
}

struct Text {
  char* buffer;
  uint16_t length;
};

void PutInto(char character, void* context) {
  auto* text = static_cast<Text*>(context);
  if (text->length + 1 < kMessageBytes) text->buffer[text->length++] = character;
}

}  // namespace

void BootSay(const char* format, ...) {
  char buffer[kMessageBytes];
  Text text = {buffer, 0};
  va_list args;
  va_start(args, format);
  ConsoleFormat(PutInto, &text, format, args);
  va_end(args);
  for (uint16_t i = 0; i < text.length; ++i) {
    if (buffer[i] == '\n') VideoTeletype('\r');
    VideoTeletype(static_cast<uint8_t>(buffer[i]));
  }
}

int BootReadArguments(const char* program, const char** argv) {
  int argc = 0;
  argv[argc++] = program;
  ArgumentText[ReadFile()] = '\0';
  char* p = ArgumentText;
  while (*p != '\0') {
    while (*p != '\0' && IsBlank(*p)) ++p;
    if (*p == kNoteMark || *p == kSettingMark) {
      const bool setting = *p == kSettingMark;
      char* start = p + 1;
      while (*p != '\0' && !IsLineEnd(*p)) ++p;
      char* end = p;
      while (end > start && IsBlank(end[-1])) --end;
      if (*p != '\0') ++p;
      *end = '\0';
      if (setting) TakeSetting(start);
      continue;
    }
    // The words of an ordinary line are switches.
    while (*p != '\0' && !IsLineEnd(*p)) {
      if (IsBlank(*p)) {
        *p++ = '\0';
        continue;
      }
      if (argc < kBootMaxArguments) argv[argc++] = p;
      while (*p != '\0' && !IsBlank(*p)) ++p;
    }
    if (*p != '\0') *p++ = '\0';
  }
  argv[argc] = nullptr;
  return argc;
}
