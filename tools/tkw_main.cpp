// tkw on Linux: boots the emulated PC from the machine configuration in the
// environment and runs the downloader on it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emulator/host_process.h"
#include "program/program.h"
#include "station/station.h"

namespace {
// A bad machine configuration ends the run before anything is run.
constexpr int kConfigurationError = 2;
}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that no file of ours becomes standard
  // input, output or error.
  if (!tkw::emu::KeepStandardDescriptorsOpen()) {
    std::fprintf(stderr, "tkw: standard input, output or error is closed and /dev/null cannot stand in\n");
    return kConfigurationError;
  }
  tkw::emu::PrepareHostProcess();
  std::string error;
  auto config = tkw::station::ReadPcConfig(
      [](const char* name) { return std::getenv(name); }, &error);
  if (!config) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kConfigurationError;
  }
  int code;
  {
    tkw::station::Station pc(*config);
    code = TkwMain(argc, argv);
  }
  return code & 0xFF;
}
