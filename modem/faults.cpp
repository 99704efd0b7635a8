#include "modem/faults.h"

#include <array>
#include <utility>

namespace tkw::modem {

namespace {

constexpr std::array<std::pair<ModemFault, std::string_view>, 19> kNames = {{
    {ModemFault::kNone, "none"},
    {ModemFault::kSilent, "silent"},
    {ModemFault::kNoEcho, "no-echo"},
    {ModemFault::kBadEcho, "bad-echo"},
    {ModemFault::kPlatform, "platform"},
    {ModemFault::kCountry, "country"},
    {ModemFault::kEraseError, "erase-error"},
    {ModemFault::kNoEraseReport, "no-erase-report"},
    {ModemFault::kLineChecksum, "line-checksum"},
    {ModemFault::kWriteError, "write-error"},
    {ModemFault::kVoltage, "voltage"},
    {ModemFault::kStrayByte, "stray-byte"},
    {ModemFault::kXoffStall, "xoff-stall"},
    {ModemFault::kNoVerdict, "no-verdict"},
    {ModemFault::kBadCrc, "bad-crc"},
    {ModemFault::kLoaderBadCrc, "loader-bad-crc"},
    {ModemFault::kNoRestart, "no-restart"},
    {ModemFault::kNoise, "noise"},
    {ModemFault::kConfigSilent, "config-silent"},
}};

}  // namespace

std::optional<ModemFault> ParseModemFault(std::string_view name) {
  for (const auto& [fault, fault_name] : kNames) {
    if (fault_name == name) return fault;
  }
  return std::nullopt;
}

std::string_view ModemFaultName(ModemFault fault) {
  for (const auto& [entry, name] : kNames) {
    if (entry == fault) return name;
  }
  return "?";
}

std::string ModemFaultNameList() {
  std::string list;
  for (const auto& [fault, name] : kNames) {
    if (fault == ModemFault::kNone) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

}  // namespace tkw::modem
