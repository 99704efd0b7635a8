#include "driver/ticks.h"

#include "driver/i8042_regs.h"
#include "driver/pic8259_regs.h"

namespace {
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
  const InterruptsOffSection section;
  SavedKeyboardVector = VectorRead(kKeyboardVector);
  VectorWrite(kKeyboardVector, HandlerAddress(KeyboardLock));
}

void KeyboardLockRemove() {
  const InterruptsOffSection section;
  VectorWrite(kKeyboardVector, SavedKeyboardVector);
}

void KeyboardLock() {
  // Presses and releases alike are taken from the controller and dropped, so
  // nothing reaches the system's keyboard handling during a download.
  if (PortRead(kbc::kStatusPort) & kbc::kStatusOutputFull) {
    (void)PortRead(kbc::kDataPort);
  }
  PortWrite(pic::kCommandPort, pic::kNonSpecificEoi);
}
