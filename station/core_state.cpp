/*
 * Puts the downloader's globals back to their starting values between runs in one process, and
 * reads two of them for an observer.
 */
#include "station/core_state.h"

#include "control/settings.h"
#include "control/status.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "protocol/handshake.h"

namespace tkw {

void ResetCoreState() {
  Settings = kDefaultSettings;
  CurrentStatus = kStatusGoOn;
  PlatformMatched = 0;
  // Equal indices are an empty ring; the bytes behind them do not matter.
  TxWriteIndex = 0;
  TxReadIndex = 0;
  RxWriteIndex = 0;
  RxReadIndex = 0;
  TransmitterBusy = 0;
  PausedByXoff = 0;
  XonXoffEnabled = 0;
  TimeoutCountdown = 0;
  DelayCountdown = 0;
  QuietCountdown = 0;
  // Only the saved copies are cleared; no interrupt vector is restored here.
  SavedLineVector = FarPointer{0, 0};
  SavedTickVector = FarPointer{0, 0};
  SavedKeyboardVector = FarPointer{0, 0};
  KeyboardLockPrefix = 0;
}

int CoreCurrentStatus() { return CurrentStatus; }

unsigned long CoreBitRate() {
  constexpr unsigned long kDivisorBase = 115'200;
  // A divisor of 12 gives 115200 / 12 = 9600; the test keeps a zero divisor from being divided by.
  return Settings.Divisor != 0 ? kDivisorBase / Settings.Divisor : 0;
}

}  // namespace tkw
