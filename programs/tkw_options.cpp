#include "programs/tkw_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "control/settings.h"
#include "hostio/quoted.h"
#include "payload/payload.h"
#include "station/firmware/crc_text.h"


namespace tkw::cli {

namespace {

constexpr int kComPorts = 4;
constexpr char kSwitchPrefix = '/';
constexpr char kOptionPrefix[] = "--";
constexpr char kProgram[] = "tkw";
// The one machine-readable form of the port listing.
constexpr char kJsonListing[] = "json";

enum OptionId : int {
  kPort = 0x100,
  kCom1,  // kCom1 + n - 1 for COMn
  kCom2,
  kCom3,
  kCom4,
  kListPorts,
  kFast,
  kTrace,
  kModemFault,
  kLineNoise,
  kAdapter,
  kEvents,
  kFirmware,
  kHelp,
  kVersion,
};

// Values are taken only in the "--name=value" form, so that an option can
// never swallow the word after it: that word is either another option or
// the first of the program's arguments.
const std::vector<OptionRow>& Rows() {
  static const std::vector<OptionRow> rows = {
      {kPort, "port", Argument::kInline, "DEV", nullptr,
       "DEV on the switches' COM port (/c=n or /a=, else COM2)"},
      {kCom1, "com1", Argument::kInline, "WHAT", "TKW_COM1",
       "COM port N: none, modem, a device or rfc2217://HOST:PORT",
       "--comN=WHAT"},
      {kCom2, "com2", Argument::kInline, "WHAT", "TKW_COM2", nullptr},
      {kCom3, "com3", Argument::kInline, "WHAT", "TKW_COM3", nullptr},
      {kCom4, "com4", Argument::kInline, "WHAT", "TKW_COM4", nullptr},
      {kListPorts, "list-ports", Argument::kInline, "json", nullptr,
       "list the host's serial ports and end; =json for programs", "--list-ports",
       /*value_optional=*/true},
      {kFast, "fast", Argument::kNone, nullptr, "TKW_CLOCK",
       "run on the fast clock (TKW_CLOCK=fast)"},
      {kTrace, "trace", Argument::kInline, "FILE", "TKW_TRACE",
       "write the line trace to FILE (TKW_TRACE)"},
      {kModemFault, "modem-fault", Argument::kInline, "NAME", "TKW_MODEM_FAULT",
       "give the simulated modem a fault (TKW_MODEM_FAULT)"},
      {kLineNoise, "line-noise", Argument::kInline, "SPEC", "TKW_LINE_NOISE",
       "seeded faults on the serial lines (TKW_LINE_NOISE)"},
      {kAdapter, "adapter", Argument::kInline, "SPEC", "TKW_ADAPTER",
       "a USB adapter before the simulated modem (TKW_ADAPTER)"},
      {kEvents, "events", Argument::kInline, "FILE|fd:N", "TKW_EVENTS",
       "write the run's events, JSON lines (TKW_EVENTS)"},
      {kFirmware, "firmware", Argument::kInline, "PKG", "TKW_FIRMWARE",
       "flash the firmware package PKG instead (TKW_FIRMWARE)"},
      {kHelp, "help", Argument::kNone, nullptr, nullptr, "this text"},
      {kVersion, "version", Argument::kNone, nullptr, nullptr,
       "tkw's version and the firmware it carries"},
  };
  return rows;
}

// The value --fast gives its variable.
constexpr char kFastClock[] = "fast";

bool BeginsWithOptionPrefix(const char* argument) {
  return std::strncmp(argument, kOptionPrefix, sizeof kOptionPrefix - 1) == 0;
}

TkwOptions Refuse(TkwOptions options, const std::string& what) {
  options.action = OptionAction::kError;
  options.error = std::string(kProgram) + ": " + what + HelpPointer(kProgram);
  return options;
}

// Whether `argument` names one of the options (exactly, with or without a
// value): what a user who put it after the switches meant.
bool NamesAnOption(const char* argument) {
  if (!BeginsWithOptionPrefix(argument)) return false;
  std::string_view name(argument + sizeof kOptionPrefix - 1);
  name = name.substr(0, name.find('='));
  for (const OptionRow& row : Rows()) {
    if (name == row.name) return true;
  }
  return false;
}

// The program's own reading of `switches`.
SwitchReading ReadProgramSwitches(const std::vector<const char*>& switches) {
  return ReadSwitches(static_cast<int>(switches.size()), switches.data());
}

// The base address of each COM port, as /c=n sets it.
std::uint16_t ComBase(int com) {
  const std::string argument = "/c=" + std::to_string(com);
  return ReadProgramSwitches({argument.c_str()}).Record.BasePort;
}

std::string LateOptionNote(const std::vector<const char*>& switches) {
  const SwitchReading reading = ReadProgramSwitches(switches);
  // Only past the first switch: right after a lone "--" it was meant to go
  // to the program.
  const auto index = static_cast<std::size_t>(reading.Stopped);
  if (reading.Status != kStatusUnknownParameter || index == 0 ||
      !NamesAnOption(switches[index])) {
    return {};
  }
  return std::string(kProgram) + ": " + hostio::QuoteWord(switches[index]) +
         " is an option of tkw, and options come before the program's "
         "switches (tkw --help)";
}

std::string Hex(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// Puts the --port device on the UART the switches address.
TkwOptions PlacePort(TkwOptions options, const std::string& device,
                     const std::string& spelled, const std::vector<int>& given_com) {
  const std::vector<const char*> switches(options.program_arguments.begin() + 1,
                                          options.program_arguments.end());
  const AddressedPort port = PortOfSwitches(switches);
  const std::string typed = hostio::QuoteWord(spelled);
  if (port.com == 0) {
    // The program stops at a switch before it uses a port: its own refusal
    // or text is what the user should see.
    if (!port.reaches_download) return options;
    std::string bases;
    for (int com = 1; com <= kComPorts; ++com) {
      bases += (com > 1 ? ", " : "") + Hex(ComBase(com));
    }
    return Refuse(std::move(options),
                  typed + ": the switches address a UART at " + Hex(port.base) +
                      ", which is none of the emulated PC's COM ports (" + bases +
                      ")");
  }
  if (given_com[port.com - 1] != 0) {
    return Refuse(std::move(options),
                  typed + " and --" + FindOption(Rows(), given_com[port.com - 1])->name +
                      " both say what is on COM" + std::to_string(port.com));
  }
  const std::string variable = FindOption(Rows(), kCom1 + port.com - 1)->variable;
  options.variables[variable] = device;
  options.spelled[variable] = spelled;
  return options;
}

}  // namespace

TkwOptions ParseTkwOptions(int argc, char** argv) {
  TkwOptions options;
  // Only the leading arguments that begin with "--" are shown to the
  // parser; a lone "--" is one of them, and the parser drops it.
  int leading = 1;
  while (leading < argc && BeginsWithOptionPrefix(argv[leading])) {
    if (std::strcmp(argv[leading++], kOptionPrefix) == 0) break;
  }
  std::vector<int> given_com(kComPorts, 0);
  std::string port_device;
  std::string port_spelled;
  bool port_given = false;
  const ParsedOptions parsed = ParseOptions(leading, argv, Rows(), /*stop_at_first_operand=*/true);
  // An option given again replaces what it gave before (a wrapper's default
  // and then the user's own): the last wins, and is what messages name.
  for (const ParsedOptions::Taken& taken : parsed.taken) {
    const OptionRow& row = *taken.row;
    switch (row.id) {
      case kHelp:
        options.action = OptionAction::kHelp;
        return options;
      case kVersion:
        // Names the firmware that --firmware, before or after it, would
        // flash.
        for (const ParsedOptions::Taken& other : parsed.taken) {
          if (other.row->id == kFirmware && other.value != nullptr && *other.value != '\0') {
            options.variables[other.row->variable] = other.value;
            options.spelled[other.row->variable] = other.word;
          }
        }
        options.action = OptionAction::kVersion;
        return options;
      case kListPorts:
        if (taken.value != nullptr && std::strcmp(taken.value, kJsonListing) != 0) {
          return Refuse(std::move(options), hostio::QuoteWord(taken.word) +
                                                " is not a form of the listing (use --" +
                                                row.name + " or --" + row.name + "=" +
                                                kJsonListing + ")");
        }
        options.list_ports = true;
        options.list_ports_json = taken.value != nullptr;
        continue;
      case kFast:
        options.variables[row.variable] = kFastClock;
        options.spelled[row.variable] = taken.word;
        continue;
      default:
        break;
    }
    // A port needs something to lead to, a trace or an event stream a file
    // to go to: typed empty, the value was lost (an unset shell variable).
    // An empty fault or noise says "none", as the empty variable does.
    if (*taken.value == '\0' && (row.id == kPort || (row.id >= kCom1 && row.id <= kCom4) ||
                                  row.id == kTrace || row.id == kEvents ||
                                  row.id == kFirmware)) {
      return Refuse(std::move(options),
                    std::string("option --") + row.name + " needs a value: " + ShownAs(row));
    }
    if (row.id == kPort) {
      port_given = true;
      port_device = taken.value;
      port_spelled = taken.word;
      continue;
    }
    if (row.id >= kCom1 && row.id <= kCom4) given_com[row.id - kCom1] = row.id;
    options.variables[row.variable] = taken.value;
    options.spelled[row.variable] = taken.word;
  }
  // The first problem, after what came before it: --help before a bad
  // option still helps.
  if (parsed.problem != ParsedOptions::Problem::kNone) {
    options.action = OptionAction::kError;
    options.error = Refusal(parsed, kProgram);
    return options;
  }
  options.program_arguments.push_back(argv[0]);
  for (int i = parsed.rest; i < argc; ++i) options.program_arguments.push_back(argv[i]);
  const std::vector<const char*> switches(options.program_arguments.begin() + 1,
                                          options.program_arguments.end());
  options.late_option_note = LateOptionNote(switches);
  if (port_given) {
    return PlacePort(std::move(options), port_device, port_spelled, given_com);
  }
  return options;
}

Lookup LayeredLookup(const TkwOptions& options, Lookup fallback) {
  return [variables = options.variables,
          fallback = std::move(fallback)](const char* name) -> const char* {
    const auto found = variables.find(name);
    if (found != variables.end()) return found->second.c_str();
    return fallback ? fallback(name) : nullptr;
  };
}

const std::vector<OptionRow>& TkwOptionRows() { return Rows(); }

station::SettingNames OptionNames(const TkwOptions& options) {
  // The option as typed up to its "=", and the value cut as messages cut it.
  const auto spelled = [spelled = options.spelled](const station::Setting& setting)
      -> std::optional<std::string> {
    const auto found = spelled.find(setting.variable);
    if (found == spelled.end()) return std::nullopt;
    const std::string& word = found->second;
    const auto equals = word.find('=');
    if (equals == std::string::npos) return hostio::QuoteWord(word);
    return hostio::QuoteValue(word.substr(0, equals)) + "=" + hostio::QuoteValue(setting.value);
  };
  station::SettingNames names;
  names.name = [spelled](const station::Setting& setting) {
    return spelled(setting).value_or(station::NameAsVariable(setting));
  };
  names.remedy = [spelled](const station::Setting& setting, const std::string& instead) {
    if (const auto option = spelled(setting)) return "leave out " + *option;
    return station::VariableNames().remedy(setting, instead);
  };
  return names;
}

AddressedPort PortOfSwitches(const std::vector<const char*>& switches) {
  AddressedPort port;
  const SwitchReading reading = ReadProgramSwitches(switches);
  port.reaches_download = reading.Status == kStatusGoOn;
  // The port as the switches before a refused one leave it: what the
  // refused one changed on its way is no address the user gave.
  const SettingsRecord accepted = ReadSwitches(reading.Stopped, switches.data()).Record;
  port.rate = static_cast<std::uint32_t>(accepted.RateHundreds * kBitsPerHundred);
  port.base = accepted.BasePort;
  for (int com = 1; com <= kComPorts; ++com) {
    if (ComBase(com) == port.base) port.com = com;
  }
  return port;
}

std::string HelpText() {
  std::string text =
      "usage: tkw [OPTION]... [SWITCH]...\n"
      "Runs the modem downloader on the emulated PC. The leading arguments that\n"
      "begin with -- are options of the emulated PC; the first argument that does\n"
      "not, and all after it, are the program's switches: 'tkw /?' lists them.\n"
      "An option wins over its TKW_* variable; an option given twice: the last wins.\n";
  text += OptionLines(Rows());
  char row[160];
  std::snprintf(row, sizeof row, "  %-19s %s\n", kOptionPrefix,
                "ends the options; all after it goes to the program");
  text += row;
  text +=
      "\nAt a terminal Ctrl-C is a key of the emulated PC, which the download\n"
      "ignores; three Ctrl-C within two seconds end tkw with 130 and say what that\n"
      "leaves the modem in. A signal (TERM, HUP, INT...) ends the run in order: the\n"
      "device and the terminal given back, the trace and events completed, then\n"
      "tkw dies of it (exit 128 + its number).\n";
  return text;
}

std::string VersionText() {
  const std::string name = BuiltInFirmwareName;
  const std::string carried =
      name.empty() ? station::CarriedFirmwareName() : name + " " + BuiltInFirmwareVersion;
  return VersionLine(kProgram) + "firmware: " + carried + "\n";
}

std::string VersionText(const station::FirmwareNote& to_flash) {
  return VersionText() + "flashes instead: " + to_flash.name + " " + to_flash.version +
         ", code CRC " + payload::CrcText(to_flash.crc) + ", package " +
         hostio::QuoteValue(to_flash.package) + "\n";
}

}  // namespace tkw::cli
