// STAND-IN: the handshake, the image transmission and the configuration
// runner; this file goes when the download lands. FindModem reports a modem
// that never answers, so the later stages are never reached.
#include "console/console.h"
#include "control/status.h"
#include "protocol/config_runner.h"
#include "protocol/handshake.h"
#include "protocol/transmit.h"

uint16_t FindModem(uint8_t stageByte, uint16_t confirmSelector) {
  (void)stageByte;
  (void)confirmSelector;
  ConsolePutLine("  Looking for modem...");
  CurrentStatus = kStatusModemNotResponding;
  return 0;
}

uint16_t TransmitLoader() { return 0; }
uint16_t TransmitCode() { return 0; }
uint16_t WaitForReset() { return 1; }
void RunConfigFile() {}
