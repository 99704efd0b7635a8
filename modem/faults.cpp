/*
 * Translates between fault names and enumerators by scanning kFaultCatalogue, so a new entry there
 * needs no change here.
 */
#include "modem/faults.h"

namespace tkw::modem {

std::optional<ModemFault> ParseModemFault(std::string_view name) {
  for (const FaultEntry& entry : kFaultCatalogue) {
    if (entry.name == name) return entry.fault;
  }
  return std::nullopt;
}

std::string_view ModemFaultName(ModemFault fault) {
  for (const FaultEntry& entry : kFaultCatalogue) {
    if (entry.fault == fault) return entry.name;
  }
  // Reached only for a value outside the catalogue, such as a cast integer.
  return "?";
}

std::string ModemFaultNameList() {
  std::string list;
  for (const FaultEntry& entry : kFaultCatalogue) {
    // ParseModemFault still accepts "none", though it isn't listed.
    if (entry.fault == ModemFault::kNone) continue;
    if (!list.empty()) list += ", ";
    list += entry.name;
  }
  return list;
}

}  // namespace tkw::modem
