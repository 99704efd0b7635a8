#include "program/program.h"

#include "console/console.h"
#include "control/settings.h"
#include "control/status.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "payload/payload.h"
#include "protocol/config_runner.h"
#include "protocol/guards.h"
#include "protocol/handshake.h"
#include "protocol/image_crc.h"
#include "protocol/transmit.h"

namespace {

// Lets the UART and the modem's line settle after the driver is installed.
constexpr uint16_t kSettleTicks = 12;

// Stage operations answer 1 to go on.
constexpr uint16_t kStageGoOn = 1;

// Returned by the break handler: go on where the program was interrupted.
constexpr int kBreakContinue = 1;

// The download with the driver and the keyboard lock in place; every way out
// of it leads back to the removal in TkwMain.
void RunStages() {
  QuietCountdown = kSettleTicks;
  while (QuietCountdown != 0) {
  }
  if (FindModem(LoaderStageByte, LoaderConfirmSelector) == kStageGoOn &&
      TransmitLoader() == kStageGoOn && WaitForReset() == kStageGoOn &&
      FindModem(CodeStageByte, CodeConfirmSelector) == kStageGoOn) {
    // CurrentStatus carries the outcome, whatever this returns.
    (void)TransmitCode();
  }
}

int Finish() {
  PrintStatus(CurrentStatus);
  // On, not back to what it was at start.
  BreakCheckSet(true);
  ConsoleFlush();
  return ProgramExitCode(CurrentStatus);
}

}  // namespace

int BreakHandler() {
  while (ConsoleKeyPressed() != 0) (void)ConsoleReadKey();
  return kBreakContinue;
}

int TkwMain(int argc, const char* const* argv) {
  // The program's state as it is at load time on DOS; here the same process
  // may run it more than once (tests).
  Settings = kDefaultSettings;
  CurrentStatus = kStatusGoOn;
  ConsoleInit();

  BreakCheckSet(false);
  BreakHandlerSet(BreakHandler);

  const SwitchReading switches = ReadSwitches(argc - 1, argv + 1);
  Settings = switches.Record;
  CurrentStatus = switches.Status;
  if (CurrentStatus != kStatusGoOn) {
    ShowSwitchPage(switches, argv + 1);
    PrintStatus(CurrentStatus);
  }

  if (Settings.Verbose != 0 && CurrentStatus == kStatusGoOn) {
    ConsolePutLine("\nOrvane Modem Software Downloader");
    ConsolePutLine(kRightsNotice);
    ConsolePutLine("\nValidation sequence started...");
  }

  // Also after a refused switch, the usage text or the credits page.
  if (ComputeImageCrc() != RunFirmware->ExpectedCrc) {
    CurrentStatus = kStatusCodeCorrupted;
    PrintStatus(CurrentStatus);
    BreakCheckSet(true);
    ConsoleFlush();
    return ProgramExitCode(CurrentStatus);
  }

  if (Settings.Verbose != 0 && CurrentStatus == kStatusGoOn) {
    ConsolePutLine("Validation sequence passed!");
  }
  if (CurrentStatus != kStatusGoOn) return Finish();

  if (Settings.Verbose != 0 && Settings.SkipConfirm == 0) {
    CurrentStatus = ConfirmSettings();
  } else {
    CurrentStatus = kStatusLookingForModem;
  }
  if (CurrentStatus != kStatusLookingForModem) return Finish();

  KeyboardLockInstall();
  SerialInstall();
  RunStages();
  if (Settings.Verbose != 0) {
    // Ends the progress bar's line where the code stage stopped inside it;
    // the shape is set to normal, not to the one found at start.
    ConsolePutLine("");
    ConsoleSetCursor(kCursorNormal);
  }
  // The driver and the lock are still in place for the configuration file.
  if (CurrentStatus == kStatusSuccess) RunConfigFile();
  SerialRemove();
  KeyboardLockRemove();
  return Finish();
}
