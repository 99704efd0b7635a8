// The platform boundary on a PC with no DOS: the vector table in memory,
// and the few DOS services the downloader asks for, given as DOS gives them
// but over the BIOS: the console through the video services, keys through
// the keyboard services, Ctrl-Break through the BIOS's break interrupt 1Bh,
// files from the boot disk. The rest is the real PC's
// (targets/pc/boundary.cpp).
#include "targets/boot/boot.h"
#include "targets/boot/disk.h"
#include "targets/boot/emulator_devices.h"
#include "platform/platform.h"

namespace {

// BIOS keyboard functions (AH): the enhanced keyboard's, which hand grey
// keys over as E0h and their scan code, as a DOS that reads that keyboard
// does.
constexpr uint8_t kKeyboardRead = 0x10;
constexpr uint8_t kKeyboardPeek = 0x11;
constexpr uint8_t kExtendedCharacter = 0x00;
constexpr uint8_t kGreyKeyCharacter = 0xE0;
constexpr uint8_t kCtrlC = 0x03;

constexpr uint16_t kVectorTableSegment = 0x0000;
constexpr uint16_t kVectorBytes = 4;
constexpr uint8_t kCtrlBreakVector = 0x1B;

// A break that the program lets end it; 128 + SIGINT, as on the emulated PC.
constexpr int kBreakExitCode = 130;

uint16_t VectorWord(uint8_t vector, uint16_t at) {
  const uint16_t offset = static_cast<uint16_t>(vector * kVectorBytes + at);
  return PcWord(PcFarRead(kVectorTableSegment, static_cast<uint16_t>(offset + 1)),
                PcFarRead(kVectorTableSegment, offset));
}

void SetVectorWord(uint8_t vector, uint16_t at, uint16_t value) {
  const uint16_t offset = static_cast<uint16_t>(vector * kVectorBytes + at);
  PcFarWrite(kVectorTableSegment, offset, PcLow(value));
  PcFarWrite(kVectorTableSegment, static_cast<uint16_t>(offset + 1), PcHigh(value));
}

// What DOS keeps for its key and break services.
uint8_t PendingScanCode;
bool ScanCodeOwed;
BreakHandlerFunction BreakFunction;
bool BreakVectorTaken;
FarPointer SavedBreakVector;
// Set by the BIOS's Ctrl-Break (interrupt 1Bh, from its keyboard handler),
// taken by the next break test.
Shared<uint8_t> CtrlBreakSeen;

void CtrlBreakInterrupt() { CtrlBreakSeen = 1; }

// DOS's break test: a Ctrl-Break seen, or a Ctrl-C first in the buffer
// (taken out); either asks the program's handler whether to go on.
void CheckBreak() {
  bool seen = false;
  uint16_t key = 0;
  if (CtrlBreakSeen != 0) {
    CtrlBreakSeen = 0;
    seen = true;
  } else if (BootKeyPeek(&key) && PcLow(key) == kCtrlC) {
    (void)BootKeyTake();
    seen = true;
  }
  if (!seen) return;
  if (BreakFunction != nullptr && BreakFunction() != 0) return;
  BootEndRun(kBreakExitCode);
}

bool IsConsole(uint16_t handle) {
  return handle == kDosStdin || handle == kDosStdout || handle == kDosStderr;
}

}  // namespace

bool BootKeyPeek(uint16_t* key) {
  PcRegisters registers = PcRegistersFor(PcWord(kKeyboardPeek, 0));
  BiosInterrupt16(&registers);
  *key = registers.ax;
  return (registers.flags & kZeroFlag) == 0;
}

uint16_t BootKeyTake() {
  PcRegisters registers = PcRegistersFor(PcWord(kKeyboardRead, 0));
  BiosInterrupt16(&registers);
  return registers.ax;
}

// ---- Interrupt vectors ---------------------------------------------------
FarPointer VectorRead(uint8_t vector) {
  return FarPointer{VectorWord(vector, 0), VectorWord(vector, 2)};
}

void VectorWrite(uint8_t vector, FarPointer address) {
  // No interrupt may find the entry half written.
  const InterruptsOffSection section;
  SetVectorWord(vector, 0, address.offset);
  SetVectorWord(vector, 2, address.segment);
}

// ---- DOS's services, over the BIOS ---------------------------------------
int32_t DosWrite(uint16_t handle, const void* data, uint16_t count) {
  if (!IsConsole(handle)) return -1;
  // DOS tests for a break before console output.
  CheckBreak();
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint16_t i = 0; i < count; ++i) VideoTeletype(bytes[i]);
  return count;
}

bool DosIsCharacterDevice(uint16_t handle) { return IsConsole(handle); }

void DosDirectOutput(uint8_t character) { VideoTeletype(character); }

uint8_t DosReadKey() {
  if (ScanCodeOwed) {
    ScanCodeOwed = false;
    return PendingScanCode;
  }
  uint16_t key = 0;
  // The host watching an emulator sees the screen the program waits at.
  if (!BootKeyPeek(&key)) EmulatorScreen();
  key = BootKeyTake();
  const uint8_t character = PcLow(key);
  const uint8_t scan_code = PcHigh(key);
  // A key without a character comes as its prefix now and its scan code at
  // the next call; E0h typed on the keypad (scan code 0) is a character.
  if (character == kExtendedCharacter ||
      (character == kGreyKeyCharacter && scan_code != 0)) {
    PendingScanCode = scan_code;
    ScanCodeOwed = true;
  }
  return character;
}

bool DosKeyWaiting() {
  CheckBreak();
  uint16_t key = 0;
  return ScanCodeOwed || BootKeyPeek(&key);
}

// Every call that would test for a break with checking on is console output
// or a key test here, which test for one anyway.
void DosSetBreakCheck(bool /*on*/) {}

void DosSetBreakHandler(BreakHandlerFunction handler) {
  BreakFunction = handler;
  if (BreakVectorTaken) return;
  SavedBreakVector = VectorRead(kCtrlBreakVector);
  VectorWrite(kCtrlBreakVector, HandlerAddress(CtrlBreakInterrupt));
  BreakVectorTaken = true;
}

void BootBreakRelease() {
  if (!BreakVectorTaken) return;
  VectorWrite(kCtrlBreakVector, SavedBreakVector);
  BreakVectorTaken = false;
}

int32_t DosOpenRead(const char* name) { return FileOpen(name); }

int32_t DosRead(uint16_t handle, void* buffer, uint16_t count) {
  return FileRead(handle, buffer, count);
}

void DosClose(uint16_t handle) { FileClose(handle); }
