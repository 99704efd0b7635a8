// The simulated modem's fault catalogue: ways a real modem and its loader go
// wrong, one at a time, chosen by name (TKW_MODEM_FAULT), each with what the
// downloader makes of it. The table below is the one place that says so: the
// tests read it, and the host tools get it generated (generators/catalogue_gen.cpp).
//
// The fault record is the 100th record of the image by default
// (ModemOptions::fault_record).
#ifndef TKW_MODEM_FAULTS_H
#define TKW_MODEM_FAULTS_H

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "control/status.h"

namespace tkw::modem {

enum class ModemFault {
  kNone,
  kSilent,
  kNoEcho,
  kBadEcho,
  kPlatform,
  kCountry,
  kEraseError,
  kNoEraseReport,
  kLineChecksum,
  kWriteError,
  kVoltage,
  kStrayByte,
  kXoffStall,
  kNoVerdict,
  kBadCrc,
  kLoaderBadCrc,
  kNoRestart,
  kNoise,
  kConfigSilent,
};

// The states of the simulated modem (SimulatedModem::state(), modem.h).
enum class ModemState {
  kListening,
  kAwaitProbe,
  kEchoing,
  kAwaitSelection,
  kErasing,
  kReceiving,
  kVerifying,
  kRestarting,
  kRebooting,
  kCommandMode,
  kHung,  // a fault has stopped it for good; it takes bytes and never answers
};

// A fault and its outcome: what a whole quiet run of the downloader against
// it ends with, once the program has ended and its UART has shifted out
// what it still held.
struct FaultEntry {
  ModemFault fault;
  std::string_view name;
  // The downloader's last status (the exit code is ProgramExitCode's of it).
  StatusCode status;
  // Where the modem is left.
  ModemState modem_state;
};

// Where each fault strikes is in the comment beside it.
inline constexpr std::array<FaultEntry, 19> kFaultCatalogue = {{
    // A good modem.
    {ModemFault::kNone, "none", kStatusSuccess, ModemState::kCommandMode},
    // Never sends a byte, in any state.
    {ModemFault::kSilent, "silent", kStatusHandshakeFailed, ModemState::kHung},
    // Takes the probe and sends no echo.
    {ModemFault::kNoEcho, "no-echo", kStatusHandshakeFailed, ModemState::kListening},
    // Echoes the probe's complement.
    {ModemFault::kBadEcho, "bad-echo", kStatusHandshakeFailed, ModemState::kListening},
    // Platform identifier 7, none the downloader accepts.
    {ModemFault::kPlatform, "platform", kStatusPlatformNotCompatible, ModemState::kListening},
    // Identification byte 3 is 1 instead of 0.
    {ModemFault::kCountry, "country", kStatusHandshakeFailed, ModemState::kListening},
    // Loader stage: a block erase error as the second erase status.
    {ModemFault::kEraseError, "erase-error", kStatusBlockEraseError, ModemState::kListening},
    // Loader stage: no erase status at all; the loader hangs.
    {ModemFault::kNoEraseReport, "no-erase-report", kStatusModemNotResponding, ModemState::kHung},
    // Code stage: a bad line checksum reported at the fault record.
    {ModemFault::kLineChecksum, "line-checksum", kStatusBadLineChecksum, ModemState::kListening},
    // Code stage: a write error when its first 64 KiB segment is committed.
    {ModemFault::kWriteError, "write-error", kStatusWriteError, ModemState::kListening},
    // Code stage: bad programming voltage as the second erase status (the
    // main flash is where the programming voltage is first needed).
    {ModemFault::kVoltage, "voltage", kStatusBadVoltage, ModemState::kListening},
    // Code stage: the byte 0x3F at the fault record.
    {ModemFault::kStrayByte, "stray-byte", kStatusUnexpectedByte, ModemState::kReceiving},
    // Code stage: XOFF at the fault record, then the loader hangs and never
    // sends XON.
    {ModemFault::kXoffStall, "xoff-stall", kStatusModemNotResponding, ModemState::kHung},
    // Code stage: nothing after the end-of-file record.
    {ModemFault::kNoVerdict, "no-verdict", kStatusModemNotResponding, ModemState::kHung},
    // Code stage: a bad CRC as the verdict.
    {ModemFault::kBadCrc, "bad-crc", kStatusBadCrc, ModemState::kListening},
    // Loader stage: a bad CRC as the verdict.
    {ModemFault::kLoaderBadCrc, "loader-bad-crc", kStatusBadCrc, ModemState::kListening},
    // Silent for good after the loader's verdict.
    {ModemFault::kNoRestart, "no-restart", kStatusHandshakeFailed, ModemState::kHung},
    // A burst of garbage before every ready answer: no ready answer, XON or
    // XOFF among it. The download goes through.
    {ModemFault::kNoise, "noise", kStatusSuccess, ModemState::kCommandMode},
    // Command mode takes commands and never answers. The download goes
    // through.
    {ModemFault::kConfigSilent, "config-silent", kStatusSuccess, ModemState::kCommandMode},
}};

constexpr bool FaultsInEnumerationOrder() {
  for (std::size_t i = 0; i < kFaultCatalogue.size(); ++i) {
    if (static_cast<std::size_t>(kFaultCatalogue[i].fault) != i) return false;
  }
  return true;
}
static_assert(FaultsInEnumerationOrder(), "kFaultCatalogue[fault] is the fault's entry");

constexpr const FaultEntry& FaultEntryOf(ModemFault fault) {
  return kFaultCatalogue[static_cast<std::size_t>(fault)];
}

// "none" and the catalogue's names; nothing for any other text.
std::optional<ModemFault> ParseModemFault(std::string_view name);
std::string_view ModemFaultName(ModemFault fault);
// The catalogue's names, comma separated, for a message that lists them.
std::string ModemFaultNameList();

}  // namespace tkw::modem

#endif  // TKW_MODEM_FAULTS_H
