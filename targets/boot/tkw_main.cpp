// The boot disk's program: the downloader with the switches of TKW.ARG, then
// its exit code on the screen, a key, and a new start.
#include "console/console.h"
#include "driver/pic8259_regs.h"
#include "program/program.h"
#include "targets/boot/arguments.h"
#include "targets/boot/boot.h"
#include "targets/boot/disk.h"
#include "targets/boot/emulator_devices.h"

namespace {

constexpr char kProgramName[] = "TKW";

// The 80 x 25 colour text mode: setting it also clears what the BIOS left
// on the screen.
constexpr uint8_t kTextMode = 3;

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

const char* Arguments[kBootMaxArguments + 1];

// The vector table and the interrupt mask as the program found them.
uint8_t VectorsFound[kVectorCount * kVectorBytes];
uint8_t MaskFound;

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
  BootSay("\nTKW ended with exit code %d. Press a key to start the PC again.", exit_code);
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
  const int argc = BootReadArguments(kProgramName, Arguments);
  if (access == kDiskExtendedReads) {
    EmulatorLine("drive %02X by sector number", BootDrive);
  } else if (access == kDiskGeometry) {
    EmulatorLine("drive %02X by geometry, %u sectors, %u heads", BootDrive,
                 DiskSectorsPerTrack(), DiskHeads());
  } else {
    BootSay("TKW: the boot disk's files cannot be read: no switches, no orv.cfg\n");
  }
  for (int i = 1; i < argc; ++i) EmulatorLine("switch %s", Arguments[i]);
  KeepMachineAsFound();
  BootEndRun(TkwMain(argc, Arguments));
}
