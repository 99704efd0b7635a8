// tkw on Linux: boots the emulated PC from the machine configuration (tkw's
// own options over the TKW_* variables) and runs the downloader on it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/host_process.h"
#include "hostio/port_listing.h"
#include "payload/payload.h"
#include "program/program.h"
#include "station/station.h"
#include "programs/chosen_firmware.h"
#include "programs/tkw_options.h"

namespace {
// A bad machine configuration ends the run before anything is run.
constexpr int kConfigurationError = 2;
// The program's code for an argument it does not know.
constexpr int kUnknownParameterExit = 4;
constexpr char kProgram[] = "tkw";

// The host's serial ports on standard output, for people or as JSON.
int ListPorts(bool json) { return tkw::hostio::PrintPortListing(kProgram, json, kConfigurationError); }

// The package --firmware or TKW_FIRMWARE names, read and checked; nullptr
// when neither names one (an empty variable names none). False after the
// one line about a package that cannot be read.
bool ReadChosenFirmware(const tkw::cli::Lookup& lookup,
                        std::unique_ptr<tkw::cli::ChosenFirmware>* chosen) {
  const char* path = lookup(tkw::cli::kFirmwareVariable);
  if (path == nullptr || *path == '\0') return true;
  std::string error;
  *chosen = tkw::cli::ChosenFirmware::Read(path, &error);
  if (!*chosen) std::fprintf(stderr, "%s\n", error.c_str());
  return *chosen != nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that no file of ours becomes standard
  // input, output or error.
  if (!tkw::emu::KeepStandardDescriptorsOpen()) {
    std::fprintf(stderr, "tkw: standard input, output or error is closed and /dev/null cannot stand in\n");
    return kConfigurationError;
  }
  tkw::emu::PrepareHostProcess();
  const tkw::cli::TkwOptions options = tkw::cli::ParseTkwOptions(argc, argv);
  switch (options.action) {
    case tkw::cli::OptionAction::kHelp:
      std::fputs(tkw::cli::HelpText().c_str(), stdout);
      return 0;
    case tkw::cli::OptionAction::kVersion: {
      std::unique_ptr<tkw::cli::ChosenFirmware> chosen;
      if (!ReadChosenFirmware(tkw::cli::LayeredLookup(options, [](const char* name) {
                                return std::getenv(name);
                              }),
                              &chosen)) {
        return kConfigurationError;
      }
      // A package every run of which would end with status 30 is not one
      // to flash: a fleet's check before any device hears it.
      if (chosen && !chosen->CodeMismatch().empty()) {
        std::fprintf(stderr, "%s\n", chosen->CodeMismatch().c_str());
        return ProgramExitCode(kStatusCodeCorrupted);
      }
      const std::string text =
          chosen ? tkw::cli::VersionText(chosen->note()) : tkw::cli::VersionText();
      std::fputs(text.c_str(), stdout);
      return 0;
    }
    case tkw::cli::OptionAction::kError:
      std::fprintf(stderr, "%s\n", options.error.c_str());
      return tkw::cli::kOptionError;
    case tkw::cli::OptionAction::kRun:
      break;
  }
  const tkw::station::SettingNames names = tkw::cli::OptionNames(options);
  tkw::station::ConfigError error;
  const tkw::cli::Lookup lookup =
      tkw::cli::LayeredLookup(options, [](const char* name) { return std::getenv(name); });
  auto config = tkw::station::ReadPcConfig(lookup, &error);
  if (!config) {
    std::fprintf(stderr, "%s\n", tkw::station::Describe(error, kProgram, names).c_str());
    return kConfigurationError;
  }
  // A listing is all such a run does: no PC is built.
  if (options.list_ports || config->list_host_ports) return ListPorts(options.list_ports_json);
  // The whole package is read and checked before the PC is built: a broken
  // one ends the run before any device is opened or the terminal touched.
  // Whether its code image matches its CRC is the downloader's own check.
  std::unique_ptr<tkw::cli::ChosenFirmware> chosen;
  if (!ReadChosenFirmware(lookup, &chosen)) return kConfigurationError;
  if (chosen) RunFirmware = &chosen->images();
  const tkw::station::FirmwareNote firmware =
      chosen ? chosen->note() : tkw::station::BuiltInFirmwareNote();
  int code;
  {
    auto pc = tkw::station::Station::Build(*config, &error, {}, {}, names);
    if (!pc) {
      std::fprintf(stderr, "%s\n", tkw::station::Describe(error, kProgram, names).c_str());
      return kConfigurationError;
    }
    const std::vector<const char*> switches(options.program_arguments.begin() + 1,
                                            options.program_arguments.end());
    const tkw::cli::AddressedPort port = tkw::cli::PortOfSwitches(switches);
    pc->StartRun(port.com, port.rate, std::vector<std::string>(switches.begin(), switches.end()),
                 firmware);
    code = TkwMain(static_cast<int>(options.program_arguments.size()),
                   options.program_arguments.data());
    pc->ProgramEnded();
    pc->FinishRun(code & 0xFF);
  }
  code &= 0xFF;
  if (code == kUnknownParameterExit && !options.late_option_note.empty()) {
    std::fprintf(stderr, "%s\n", options.late_option_note.c_str());
  }
  return code;
}
