#include "protocol/transmit.h"

#include "console/console.h"
#include "control/settings.h"
#include "control/status.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "payload/payload.h"
#include "protocol/guards.h"

namespace {
// The modem's verdict comes within this after the last byte.
constexpr uint16_t kVerdictTicks = 108;
// The modem restarts into the new loader in this time.
constexpr uint16_t kResetTicks = 23;

constexpr uint8_t kProgressCells = 50;
constexpr uint8_t kCellEmpty = 0xB0;  // code page 437 light shade
constexpr uint8_t kCellFull = 0xDB;   // code page 437 full block
constexpr uint8_t kBackspace = 0x08;

// What SendImage returns when every byte has been queued.
constexpr uint16_t kImageQueued = 0;

// A byte from the modem while the image goes out ends the sending. Only its
// error reports keep their value: a 0 would read as "all queued" and a 20
// as the success verdict, so everything else is one "unexpected byte".
uint16_t MapModemByte(uint8_t byte) {
  if (byte >= kStatusBadLineChecksum && byte <= kStatusBadVoltage) return byte;
  return kStatusUnexpectedByte;
}

// Waits until TxRing is empty, starting the transmitter on every pass.
uint16_t DrainWait() {
  uint8_t received = 0;
  TimeoutCountdown = DrainTicks;
  for (;;) {
    if (TimeoutCountdown == 0) return kStatusModemNotResponding;
    if (SerialGetByte(received)) return MapModemByte(received);
    SerialStartTransmit();
    if (SerialTxPending() == 0) return kImageQueued;
  }
}

uint16_t SendImage(const PayloadImage& image, bool progress) {
  uint16_t counter = 0;
  uint8_t received = 0;
  for (uint16_t block = 0; block < image.BlockCount; ++block) {
    const PayloadBlock& bytes = image.Blocks[block];
    for (uint16_t i = 0; i < bytes.Count; ++i) {
      if (progress) {
        ++counter;
        if (counter >= RunFirmware->ProgressBlock && Settings.Verbose) {
          ConsoleRawChar(kCellFull);
          counter = 0;
        }
      }
      if (SerialEnqueue(PayloadByte(bytes, i)) == kSerialQueueBusy) {
        const uint16_t drained = DrainWait();
        if (drained != kImageQueued) return drained;
      } else {
        SerialStartTransmit();
        if (SerialGetByte(received)) return MapModemByte(received);
      }
    }
  }
  // The verdict judges the whole image: up to 10 bytes of it may still wait
  // in TxRing, and a byte that comes before they have gone is one more byte
  // during the sending, not the verdict. A 20 taken for the verdict then
  // would report success, and the driver's removal would strand the rest.
  if (SerialTxPending() != 0) return DrainWait();
  return kImageQueued;
}

// Sends one image and waits for the modem's verdict on it.
uint16_t TransmitImage(const PayloadImage& image, bool progress,
                       const char* verdictLine) {
  XonXoffEnabled = 1;
  const uint16_t result = SendImage(image, progress);
  CurrentStatus = static_cast<StatusCode>(result);
  if (result != kImageQueued) return CurrentStatus == kStatusSuccess ? 1 : 0;

  CurrentStatus = kStatusSuccess;
  if (Settings.Verbose) ConsolePutLine(verdictLine);
  TimeoutCountdown = kVerdictTicks;
  uint8_t verdict = 0;
  while (!SerialGetByte(verdict) && TimeoutCountdown != 0) {
  }
  CurrentStatus = static_cast<int8_t>(verdict);
  // A verdict that came just as the limit ran out is not trusted.
  if (TimeoutCountdown == 0) CurrentStatus = kStatusModemNotResponding;
  return CurrentStatus == kStatusSuccess ? 1 : 0;
}
}  // namespace

uint16_t TransmitLoader() {
  if (Settings.Verbose) {
    ConsolePutLine("  Transmitting Loader...");
    ConsoleSetCursor(kCursorHidden);
  }
  return TransmitImage(RunFirmware->Loader, false, "  Modem Calculating CRC...");
}

uint16_t TransmitCode() {
  if (Settings.Verbose) {
    ConsolePutLine("  Transmitting Modem Code...");
    ConsoleSetCursor(kCursorHidden);
    ConsolePutText("  ");
    for (uint8_t i = 0; i < kProgressCells; ++i) ConsolePutChar(kCellEmpty);
    for (uint8_t i = 0; i < kProgressCells; ++i) ConsolePutChar(kBackspace);
  }
  return TransmitImage(RunFirmware->Code, true, "\n  Modem Calculating CRC...");
}

uint16_t WaitForReset() {
  TimeoutCountdown = kResetTicks;
  ConsolePutLine("  Waiting for modem to reset...");
  while (TimeoutCountdown != 0) {
  }
  return 1;
}
