// Tick countdowns and the keyboard lock.
#ifndef TKW_DRIVER_TICKS_H
#define TKW_DRIVER_TICKS_H

#include <stdint.h>

#include "driver/i8042_regs.h"
#include "platform/platform.h"

// Counted down once per timer tick while the serial driver is installed;
// the main flow stores a value and polls until it reads 0.
extern Shared<uint16_t> TimeoutCountdown;
extern Shared<uint16_t> DelayCountdown;
extern Shared<uint16_t> QuietCountdown;

extern FarPointer SavedTickVector;
extern FarPointer SavedKeyboardVector;
// The prefix code (E0h or E1h) the keyboard lock last swallowed, or 0: it
// says what the next code means.
extern Shared<uint8_t> KeyboardLockPrefix;

constexpr uint8_t kTickVector = 0x1C;
constexpr uint8_t kKeyboardVector = kbc::kVector;

void TickHandler();
void KeyboardLockInstall();
void KeyboardLockRemove();
void KeyboardLock();

#endif  // TKW_DRIVER_TICKS_H
