// The machine configuration read from a map of TKW_* variables rather than
// from the process's environment.
#ifndef TKW_TESTS_SUPPORT_PC_CONFIG_H
#define TKW_TESTS_SUPPORT_PC_CONFIG_H

#include <map>
#include <optional>
#include <string>

#include "station/station.h"

namespace tkw::test {

inline std::optional<station::PcConfig> ReadPcConfigFrom(
    const std::map<std::string, std::string>& env, std::string* error) {
  return station::ReadPcConfig(
      [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
      },
      error);
}

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_PC_CONFIG_H
