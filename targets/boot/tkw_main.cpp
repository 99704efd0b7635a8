// The boot disk's program: the downloader with the switches of TKW.ARG, then
// its exit code on the screen, a key, and a new start.
//
// TKW.ARG is text: its words are the switches, as on TKW.EXE's command line;
// a line that begins with ";" is a note; a line that begins with "@" is a
// setting of the boot disk's own:
//   @debug-console=E9   the emulator's console port (hexadecimal)
//   @exit-device=F4     the emulator's exit device (hexadecimal)
#include "console/console.h"
#include "driver/pic8259_regs.h"
#include "program/program.h"
#include "targets/boot/boot.h"
#include "targets/boot/disk.h"
#include "targets/boot/emulator_devices.h"

namespace {

constexpr char kProgramName[] = "TKW";
constexpr char kArgumentFile[] = "TKW.ARG";
constexpr int kMaxArguments = 64;
constexpr uint16_t kArgumentTextBytes = 2048;
constexpr char kNoteMark = ';';
constexpr char kSettingMark = '@';
constexpr char kConsoleSetting[] = "debug-console=";
constexpr char kExitSetting[] = "exit-device=";

// The 80 x 25 colour text mode: setting it also clears what the BIOS left
// on the screen.
constexpr uint8_t kTextMode = 3;
constexpr uint16_t kMessageBytes = 96;

constexpr uint16_t kVectorTableSegment = 0x0000;
constexpr uint16_t kVectorCount = 256;
constexpr uint16_t kVectorBytes = 4;

// The BIOS's keyboard buffer in its data area: head and tail offsets, and
// the buffer's own start and end.
constexpr uint16_t kKeyBufferHead = 0x1A;
constexpr uint16_t kKeyBufferTail = 0x1C;
constexpr uint16_t kKeyBufferStart = 0x80;
constexpr uint16_t kKeyBufferEnd = 0x82;
constexpr uint16_t kKeyBytes = 2;

char ArgumentText[kArgumentTextBytes + 1];
const char* Arguments[kMaxArguments + 1];
int ArgumentCount;

// The vector table and the interrupt mask as the program found them.
uint8_t VectorsFound[kVectorCount * kVectorBytes];
uint8_t MaskFound;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// On the screen at once, past the stream (and its break test).
void Say(const char* format, ...) {
  char text[kMessageBytes];
  va_list args;
  va_start(args, format);
  uint16_t length = 0;
  struct Sink {
    char* text;
    uint16_t* length;
  } sink = {text, &length};
  ConsoleFormat(
      [](char character, void* context) {
        auto* s = static_cast<Sink*>(context);
        if (*s->length + 1 < kMessageBytes) s->text[(*s->length)++] = character;
      },
      &sink, format, args);
  va_end(args);
  for (uint16_t i = 0; i < length; ++i) {
    if (text[i] == '\n') VideoTeletype('\r');
    VideoTeletype(static_cast<uint8_t>(text[i]));
  }
}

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
      Say("TKW.ARG: no emulator's console answers at port %X; not used\n", port);
    }
  } else if (StartsWith(setting, kExitSetting) &&
             ParsePort(setting + Length(kExitSetting), &port)) {
    EmulatorExitUse(port);
  } else {
    Say("TKW.ARG: setting @%s not known; ignored\n", setting);
  }
}

// Reads TKW.ARG into the switches and the settings. No file, no switches.
void ReadArguments() {
  ArgumentCount = 0;
  Arguments[ArgumentCount++] = kProgramName;
  const int32_t handle = FileOpen(kArgumentFile);
  uint16_t length = 0;
  if (handle >= 0) {
    for (;;) {
      const int32_t got = FileRead(static_cast<uint16_t>(handle), ArgumentText + length,
                                   static_cast<uint16_t>(kArgumentTextBytes - length));
      if (got <= 0) break;
      length = static_cast<uint16_t>(length + got);
      if (length == kArgumentTextBytes) {
        char extra = 0;
        if (FileRead(static_cast<uint16_t>(handle), &extra, 1) > 0) {
          Say("TKW.ARG: only its first %u bytes are read\n", kArgumentTextBytes);
        }
        break;
      }
    }
    FileClose(static_cast<uint16_t>(handle));
  }
  ArgumentText[length] = '\0';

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
      if (ArgumentCount < kMaxArguments) Arguments[ArgumentCount++] = p;
      while (*p != '\0' && !IsBlank(*p)) ++p;
    }
    if (*p != '\0') *p++ = '\0';
  }
  Arguments[ArgumentCount] = nullptr;
}

uint8_t VectorByte(uint16_t index) {
  return PcFarRead(kVectorTableSegment, index);
}

void KeepMachineAsFound() {
  for (uint16_t i = 0; i < sizeof VectorsFound; ++i) VectorsFound[i] = VectorByte(i);
  MaskFound = PortRead(pic::kDataPort);
}

// Tells the host which vectors the run left changed, then puts the table
// and the mask back as found: the keyboard and the timer must be the BIOS's
// again for the last key, also after a run that ended where it stood.
void GiveMachineBack() {
  const InterruptsOffSection section;
  uint16_t changed = 0;
  for (uint16_t vector = 0; vector < kVectorCount; ++vector) {
    bool same = true;
    for (uint16_t k = 0; k < kVectorBytes; ++k) {
      const uint16_t index = static_cast<uint16_t>(vector * kVectorBytes + k);
      same = same && VectorByte(index) == VectorsFound[index];
    }
    if (!same) {
      EmulatorLine("vector %02X changed", vector);
      ++changed;
    }
  }
  const uint8_t mask = PortRead(pic::kDataPort);
  EmulatorLine("vectors changed %u, mask %02X, found %02X", changed, mask, MaskFound);
  for (uint16_t i = 0; i < sizeof VectorsFound; ++i) {
    PcFarWrite(kVectorTableSegment, i, VectorsFound[i]);
  }
  PortWrite(pic::kDataPort, MaskFound);
}

// Keys in the BIOS's buffer, not taken.
uint16_t KeysWaiting() {
  const uint16_t head = PcWord(BiosDataRead(kKeyBufferHead + 1), BiosDataRead(kKeyBufferHead));
  const uint16_t tail = PcWord(BiosDataRead(kKeyBufferTail + 1), BiosDataRead(kKeyBufferTail));
  const uint16_t start = PcWord(BiosDataRead(kKeyBufferStart + 1), BiosDataRead(kKeyBufferStart));
  const uint16_t end = PcWord(BiosDataRead(kKeyBufferEnd + 1), BiosDataRead(kKeyBufferEnd));
  if (end <= start) return 0;
  const uint16_t size = static_cast<uint16_t>(end - start);
  return static_cast<uint16_t>(((tail + size - head) % size) / kKeyBytes);
}

}  // namespace

void BootEndRun(int exit_code) {
  ConsoleFlush();
  BootBreakRelease();
  GiveMachineBack();
  EmulatorLine("keys waiting %u", KeysWaiting());
  Say("\nTKW ended with exit code %d. Press a key to start the PC again.", exit_code);
  EmulatorLine("exit %d", exit_code);
  EmulatorScreen();
  // Only a key pressed from now on starts the PC again.
  uint16_t key = 0;
  while (BootKeyPeek(&key)) (void)BootKeyTake();
  key = BootKeyTake();
  EmulatorLine("key %04X", key);
  EmulatorExit(static_cast<uint8_t>(exit_code));
  BootRestart();
}

extern "C" void BootMain() {
  VideoSetMode(kTextMode);
  const DiskAccess access = DiskOpen(BootDrive);
  ReadArguments();
  if (access == kDiskExtendedReads) {
    EmulatorLine("drive %02X by sector number", BootDrive);
  } else if (access == kDiskGeometry) {
    EmulatorLine("drive %02X by geometry, %u sectors, %u heads", BootDrive,
                 DiskSectorsPerTrack(), DiskHeads());
  } else {
    Say("TKW: the boot disk's files cannot be read: no switches, no orv.cfg\n");
  }
  for (int i = 1; i < ArgumentCount; ++i) EmulatorLine("switch %s", Arguments[i]);
  KeepMachineAsFound();
  BootEndRun(TkwMain(ArgumentCount, Arguments));
}
