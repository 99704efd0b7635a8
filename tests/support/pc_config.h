// The machine configuration read from a map of TKW_* variables rather than
// from the process's environment.
#ifndef TKW_TESTS_SUPPORT_PC_CONFIG_H
#define TKW_TESTS_SUPPORT_PC_CONFIG_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "station/station.h"

namespace tkw::test {

// `error` is the line tkw prints for it, in the variables' own names.
inline std::optional<station::PcConfig> ReadPcConfigFrom(
    const std::map<std::string, std::string>& env, std::string* error) {
  station::ConfigError refusal;
  auto config = station::ReadPcConfig(
      [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
      },
      &refusal);
  if (!config) *error = station::Describe(refusal, "tkw");
  return config;
}

// A PC a test builds for itself: one that cannot be built is a fault of the
// test, which ends there with the reason.
// Its simulated modems keep their logs, for the tests that read them.
inline std::unique_ptr<station::Station> BuildStation(
    station::PcConfig config, const emu::PcHostIo& io = {},
    const emu::MachineOptions& machine_options = {}) {
  station::ConfigError error;
  config.keep_modem_log = true;
  auto pc = station::Station::Build(config, &error, io, machine_options);
  if (!pc) {
    std::fprintf(stderr, "%s\n", station::Describe(error, "test").c_str());
    std::abort();
  }
  return pc;
}

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_PC_CONFIG_H
