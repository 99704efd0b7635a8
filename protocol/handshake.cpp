#include "protocol/handshake.h"

#include "console/console.h"
#include "control/settings.h"
#include "control/status.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "protocol/guards.h"

namespace {
// One limit covers the whole opening, from the entry sequence to the last
// identification byte.
constexpr uint16_t kHandshakeTicks = 180;
// Whatever arrives around the switch to 19,200 bit/s is dropped for this long.
constexpr uint16_t kProbeDiscardTicks = 2;
// The modem reports on its erase within this: 30 s of 18.2 ticks.
constexpr uint16_t kEraseStatusTicks = 546;

// The ready answer, then the identification.
constexpr uint8_t kIdentLength = 1 + IdentByteCount;
constexpr uint8_t kIdentPlatform = 1 + IdentPlatformIndex;
constexpr uint8_t kIdentCountry = 1 + IdentCountryIndex;

bool IsReadyAnswer(uint8_t byte) {
  for (uint8_t i = 0; i < ReadyAnswerCount; ++i) {
    if (ReadyAnswers[i] == byte) return true;
  }
  return false;
}

bool IsKnownPlatform(uint8_t identifier) {
  for (uint8_t i = 0; i < PlatformTableSize; ++i) {
    if (PlatformTable[i] == static_cast<int16_t>(identifier)) return true;
  }
  return false;
}

// Polls until a byte comes or the countdown has run out; true with a byte.
bool ReceiveWithin(Shared<uint16_t>& countdown, uint8_t& byte) {
  for (;;) {
    if (SerialGetByte(byte)) return true;
    if (countdown == 0) return false;
  }
}

void WaitOut(Shared<uint16_t>& countdown) {
  while (countdown != 0) {
  }
}

void SetDivisor(uint8_t divisor) {
  Settings.Divisor = divisor;
  SerialSetDivisor();
}

// One of the modem's two reports on its erase, read as a signed byte; a
// modem that never reports would otherwise hold the run for ever.
bool ReceiveEraseStatus() {
  uint8_t byte = 0;
  TimeoutCountdown = kEraseStatusTicks;
  if (!ReceiveWithin(TimeoutCountdown, byte)) {
    CurrentStatus = kStatusModemNotResponding;
    return false;
  }
  CurrentStatus = static_cast<int8_t>(byte);
  return true;
}
}  // namespace

uint16_t PlatformMatched;

StatusCode Handshake(uint8_t stageByte, uint16_t confirmSelector) {
  uint8_t ModemIdent[kIdentLength] = {};
  uint8_t byte = 0;

  TimeoutCountdown = kHandshakeTicks;
  for (uint8_t i = 0; i < EntrySequenceLength; ++i) SerialPutByte(EntrySequence[i]);

  bool ready = false;
  while (!ready && TimeoutCountdown != 0) {
    if (ReceiveWithin(TimeoutCountdown, byte) && IsReadyAnswer(byte)) {
      ModemIdent[0] = byte;
      ready = true;
    }
  }

  // Without a ready answer the countdown has run out and the echo test
  // below fails; the probe still goes out, as the modem's side expects.
  const uint8_t savedDivisor = Settings.Divisor;
  SetDivisor(ProbeSendDivisor);
  SerialPutByte(ProbeByte);

  DelayCountdown = kProbeDiscardTicks;
  while (DelayCountdown != 0) (void)SerialGetByte(byte);

  SetDivisor(ProbeEchoDivisor);
  const bool echoed = ReceiveWithin(TimeoutCountdown, byte);
  if (!echoed || byte != ProbeByte || TimeoutCountdown == 0) {
    // The line stays at 9,600 bit/s: the run ends here.
    WaitOut(TimeoutCountdown);
    return kStatusHandshakeFailed;
  }
  SetDivisor(savedDivisor);

  uint8_t received = 1;
  while (received < kIdentLength && TimeoutCountdown != 0) {
    if (SerialGetByte(byte)) ModemIdent[received++] = byte;
  }
  // With identification bytes missing there is nothing to judge the modem
  // by: it is refused rather than programmed on undefined values.
  if (received < kIdentLength) {
    SerialPutByte(RefusalByte);
    return kStatusHandshakeFailed;
  }

  if (IsKnownPlatform(ModemIdent[kIdentPlatform])) PlatformMatched = 1;
  if (PlatformMatched == 1 && ModemIdent[kIdentCountry] == AcceptedCountry) {
    SerialPutByte(stageByte);
    const uint8_t* confirm =
        confirmSelector == CodeConfirmSelector ? CodeConfirm : LoaderConfirm;
    for (uint8_t i = 0; i < ConfirmLength; ++i) SerialPutByte(confirm[i]);
    return kStatusHandshakeComplete;
  }
  SerialPutByte(RefusalByte);
  return PlatformMatched == 0 ? kStatusPlatformNotCompatible : kStatusHandshakeFailed;
}

uint16_t FindModem(uint8_t stageByte, uint16_t confirmSelector) {
  ConsolePutLine("  Looking for modem...");
  CurrentStatus = Handshake(stageByte, confirmSelector);
  if (CurrentStatus != kStatusHandshakeComplete) return 0;

  // Every report but the last is shown as it comes; the last is judged.
  for (uint8_t report = 1;; ++report) {
    if (!ReceiveEraseStatus()) return 0;
    if (report == EraseReportCount) break;
    if (Settings.Verbose) PrintStatus(CurrentStatus);
  }
  // A 20 here judges no image. Left as the status, it would be the run's last
  // and report a download that never took place as successful.
  if (CurrentStatus == kStatusSuccess) CurrentStatus = kStatusUnexpectedByte;
  return CurrentStatus == kStatusErased ? 1 : 0;
}
