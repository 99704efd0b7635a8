#include "driver/ticks.h"

namespace {
// 8042 keyboard controller and master 8259.
constexpr uint16_t kKeyboardStatusPort = 0x64;
constexpr uint16_t kKeyboardDataPort = 0x60;
constexpr uint8_t kKeyboardOutputFull = 0x01;
constexpr uint16_t kPicCommandPort = 0x20;
constexpr uint8_t kPicNonSpecificEoi = 0x20;

void CountDown(Shared<uint16_t>& countdown) {
  const uint16_t value = countdown;
  // A countdown that has run out stays at 0 until the main flow stores a
  // new value; it must never wrap to 65,535.
  if (value != 0) countdown = static_cast<uint16_t>(value - 1);
}
}  // namespace

Shared<uint16_t> TimeoutCountdown;
Shared<uint16_t> DelayCountdown;
Shared<uint16_t> QuietCountdown;

FarPointer SavedTickVector;
FarPointer SavedKeyboardVector;

void TickHandler() {
  CountDown(TimeoutCountdown);
  CountDown(DelayCountdown);
  CountDown(QuietCountdown);
  // The BIOS's timer handler calls us and sends the end-of-interrupt itself;
  // whoever had the vector before still gets every tick.
  VectorCall(SavedTickVector);
}

void KeyboardLockInstall() {
  const CpuFlags flags = FlagsSave();
  InterruptsDisable();
  SavedKeyboardVector = VectorRead(kKeyboardVector);
  VectorWrite(kKeyboardVector, HandlerAddress(KeyboardLock));
  FlagsRestore(flags);
}

void KeyboardLockRemove() {
  const CpuFlags flags = FlagsSave();
  InterruptsDisable();
  VectorWrite(kKeyboardVector, SavedKeyboardVector);
  FlagsRestore(flags);
}

void KeyboardLock() {
  // Presses and releases alike are taken from the controller and dropped, so
  // nothing reaches the system's keyboard handling during a download.
  if (PortRead(kKeyboardStatusPort) & kKeyboardOutputFull) {
    (void)PortRead(kKeyboardDataPort);
  }
  PortWrite(kPicCommandPort, kPicNonSpecificEoi);
}
