#include "tools/tkw_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "control/settings.h"
#include "modem/flash.h"
#include "modem/records.h"
#include "payload/firmware_layout.h"
#include "payload/payload.h"

#ifndef TKW_VERSION
#error "TKW_VERSION must come from the build (the project's version)"
#endif

namespace tkw::cli {

namespace {

constexpr int kComPorts = 4;
constexpr char kSwitchPrefix = '/';
constexpr char kOptionPrefix[] = "--";
constexpr std::string_view kHelpPointer = " ('tkw --help' lists the options)";

// getopt_long's answers for our options; past any character it could give.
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
  kHelp,
  kVersion,
};

// Values are taken only in the "--name=value" form (optional_argument), so
// that an option can never swallow the word after it: that word is either
// another option or the first of the program's arguments.
const struct option kLongOptions[] = {
    {"port", optional_argument, nullptr, kPort},
    {"com1", optional_argument, nullptr, kCom1},
    {"com2", optional_argument, nullptr, kCom2},
    {"com3", optional_argument, nullptr, kCom3},
    {"com4", optional_argument, nullptr, kCom4},
    {"list-ports", no_argument, nullptr, kListPorts},
    {"fast", no_argument, nullptr, kFast},
    {"trace", optional_argument, nullptr, kTrace},
    {"modem-fault", optional_argument, nullptr, kModemFault},
    {"line-noise", optional_argument, nullptr, kLineNoise},
    {"adapter", optional_argument, nullptr, kAdapter},
    {"events", optional_argument, nullptr, kEvents},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// What a value option's value is called in --help and in its refusal.
const char* ValueName(int id) {
  switch (id) {
    case kPort: return "DEV";
    case kTrace: return "FILE";
    case kModemFault: return "NAME";
    case kLineNoise: return "SPEC";
    case kAdapter: return "SPEC";
    case kEvents: return "FILE|fd:N";
    default: return "WHAT";
  }
}

const char* VariableOf(int id) {
  switch (id) {
    case kTrace: return "TKW_TRACE";
    case kModemFault: return "TKW_MODEM_FAULT";
    case kLineNoise: return "TKW_LINE_NOISE";
    case kAdapter: return "TKW_ADAPTER";
    case kEvents: return "TKW_EVENTS";
    default: return nullptr;
  }
}

const char* OptionName(int id) {
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == id) return o->name;
  }
  return "";
}

bool BeginsWithOptionPrefix(const char* argument) {
  return std::strncmp(argument, kOptionPrefix, sizeof kOptionPrefix - 1) == 0;
}

std::string ComVariable(int com) { return "TKW_COM" + std::to_string(com); }

TkwOptions Refuse(TkwOptions options, const std::string& what) {
  options.action = OptionAction::kError;
  options.error = "tkw: " + what + std::string(kHelpPointer);
  return options;
}

// Whether `argument` names one of the options (exactly, with or without a
// value): what a user who put it after the switches meant.
bool NamesAnOption(const char* argument) {
  if (!BeginsWithOptionPrefix(argument)) return false;
  std::string_view name(argument + sizeof kOptionPrefix - 1);
  name = name.substr(0, name.find('='));
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    if (name == o->name) return true;
  }
  return false;
}

// Runs the program's own switch reading over `switches` as the program will,
// up to the first switch it stops at, and calls `visit` with each result.
// Settings is the program's record: it is given back as it was found, and
// the switches that show something (usage text, credits page) are never
// read here, since they need the emulated PC's console.
template <typename Visit>
void WalkSwitches(const std::vector<const char*>& switches, Visit visit) {
  const SettingsRecord saved = Settings;
  Settings = kDefaultSettings;
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const char* argument = switches[i];
    StatusCode status;
    const char letter = argument[0] == kSwitchPrefix ? argument[1] : '\0';
    if (letter == '?' || letter == 'o' || letter == 'O') {
      status = kStatusShown;
    } else {
      status = ParseSwitch(argument);
    }
    visit(i, status);
    if (status != kStatusGoOn) break;
  }
  Settings = saved;
}

// The base address of each COM port, as /c=n sets it.
std::uint16_t ComBase(int com) {
  const SettingsRecord saved = Settings;
  Settings = kDefaultSettings;
  const std::string argument = "/c=" + std::to_string(com);
  (void)ParseSwitch(argument.c_str());
  const std::uint16_t base = Settings.BasePort;
  Settings = saved;
  return base;
}

std::string LateOptionNote(const std::vector<const char*>& switches) {
  std::string note;
  WalkSwitches(switches, [&](std::size_t index, StatusCode status) {
    // Only past the first switch: right after a lone "--" it was meant to
    // go to the program.
    if (status == kStatusUnknownParameter && index > 0 &&
        NamesAnOption(switches[index])) {
      note = std::string("tkw: ") + switches[index] +
             " is an option of tkw, and options come before the program's "
             "switches (tkw --help)";
    }
  });
  return note;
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
  if (port.com == 0) {
    // The program stops at a switch before it uses a port: its own refusal
    // or text is what the user should see.
    if (!port.reaches_download) return options;
    std::string bases;
    for (int com = 1; com <= kComPorts; ++com) {
      bases += (com > 1 ? ", " : "") + Hex(ComBase(com));
    }
    return Refuse(std::move(options),
                  spelled + ": the switches address a UART at " + Hex(port.base) +
                      ", which is none of the emulated PC's COM ports (" + bases +
                      ")");
  }
  if (given_com[port.com - 1] != 0) {
    return Refuse(std::move(options),
                  spelled + " and --" + OptionName(given_com[port.com - 1]) +
                      " both say what is on COM" + std::to_string(port.com));
  }
  const std::string variable = ComVariable(port.com);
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
  // Fresh state for every call (getopt keeps its own between calls).
  optind = 0;
  opterr = 0;
  int id;
  while ((id = getopt_long(leading, argv, "+", kLongOptions, nullptr)) != -1) {
    const char* word = argv[optind - 1];
    switch (id) {
      case '?':
        if (optopt != 0) {
          return Refuse(std::move(options), std::string("option --") + OptionName(optopt) +
                                                " takes no value: '" + word + "'");
        }
        return Refuse(std::move(options), std::string("unknown option '") + word + "'");
      case kHelp:
        options.action = OptionAction::kHelp;
        return options;
      case kVersion:
        options.action = OptionAction::kVersion;
        return options;
      case kListPorts:
        options.list_ports = true;
        continue;
      case kFast:
        options.variables["TKW_CLOCK"] = "fast";
        options.spelled["TKW_CLOCK"] = word;
        continue;
      default:
        break;
    }
    // The options that take a value.
    if (optarg == nullptr || (*optarg == '\0' && (id == kPort || (id >= kCom1 && id <= kCom4)))) {
      return Refuse(std::move(options), std::string("option --") + OptionName(id) +
                                            " needs a value: --" + OptionName(id) + "=" +
                                            ValueName(id));
    }
    if (id == kPort) {
      port_given = true;
      port_device = optarg;
      port_spelled = word;
    } else if (id >= kCom1 && id <= kCom4) {
      const int com = id - kCom1 + 1;
      given_com[com - 1] = id;
      options.variables[ComVariable(com)] = optarg;
      options.spelled[ComVariable(com)] = word;
    } else {
      options.variables[VariableOf(id)] = optarg;
      options.spelled[VariableOf(id)] = word;
    }
  }
  options.program_arguments.push_back(argv[0]);
  for (int i = optind; i < argc; ++i) options.program_arguments.push_back(argv[i]);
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

std::string InOptionTerms(const std::string& message, const TkwOptions& options) {
  std::string text = message;
  const auto replace = [&text](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  for (const auto& [variable, value] : options.variables) {
    replace(variable + "=" + value, options.spelled.at(variable));
  }
  // The remedy the clock's refusal suggests, said for the option.
  if (options.variables.count("TKW_CLOCK") != 0) {
    replace("use TKW_CLOCK=real", "leave out " + options.spelled.at("TKW_CLOCK"));
  }
  return text;
}

AddressedPort PortOfSwitches(const std::vector<const char*>& switches) {
  AddressedPort port;
  std::uint16_t base = kDefaultSettings.BasePort;
  std::uint8_t divisor = kDefaultSettings.Divisor;
  WalkSwitches(switches, [&](std::size_t, StatusCode status) {
    if (status != kStatusGoOn) {
      port.reaches_download = false;
    } else {
      base = Settings.BasePort;
      divisor = Settings.Divisor;
    }
  });
  constexpr std::uint32_t kDivisorBase = 115'200;
  port.rate = divisor != 0 ? kDivisorBase / divisor : 0;
  port.base = base;
  for (int com = 1; com <= kComPorts; ++com) {
    if (ComBase(com) == base) port.com = com;
  }
  return port;
}

std::string HelpText() {
  std::string text =
      "usage: tkw [OPTION]... [SWITCH]...\n"
      "Runs the modem downloader on the emulated PC. The leading arguments that\n"
      "begin with -- are options of the emulated PC; the first argument that does\n"
      "not, and all after it, are the program's switches: 'tkw /?' lists them.\n"
      "An option wins over its TKW_* variable.\n";
  const struct Line {
    const char* option;
    const char* meaning;
  } lines[] = {
      {"--port=DEV", "DEV on the switches' COM port (/c=n or /a=, else COM2)"},
      {"--comN=WHAT", "COM port N (1 to 4): none, modem or a device path"},
      {"--list-ports", "list the host's serial ports and end"},
      {"--fast", "run on the fast clock (TKW_CLOCK=fast)"},
      {"--trace=FILE", "write the line trace to FILE (TKW_TRACE)"},
      {"--modem-fault=NAME", "give the simulated modem a fault (TKW_MODEM_FAULT)"},
      {"--line-noise=SPEC", "seeded faults on the serial lines (TKW_LINE_NOISE)"},
      {"--adapter=SPEC", "a USB adapter before the simulated modem (TKW_ADAPTER)"},
      {"--events=FILE|fd:N", "write the run's events, JSON lines (TKW_EVENTS)"},
      {"--help", "this text"},
      {"--version", "tkw's version and the firmware it carries"},
      {"--", "ends the options; all after it goes to the program"},
  };
  for (const Line& line : lines) {
    char row[160];
    std::snprintf(row, sizeof row, "  %-19s %s\n", line.option, line.meaning);
    text += row;
  }
  return text;
}

std::string CarriedFirmwareName() {
  // The image's records programmed into a flash model, then read where the
  // modem's ATI reads them: the name is what the modem will report.
  modem::FlashMemory flash;
  modem::RecordReader reader;
  std::uint32_t base = 0;
  for (std::uint16_t b = 0; b < CodeImageChunks.BlockCount; ++b) {
    const PayloadBlock& block = CodeImageChunks.Blocks[b];
    for (std::uint16_t i = 0; i < block.Count; ++i) {
      const auto record = reader.Take(PayloadByte(block, i));
      if (!record || !record->checksum_ok) continue;
      if (record->type == modem::record::kExtendedSegmentAddress) {
        base = static_cast<std::uint32_t>(record->data[0] << 8 | record->data[1]) *
               modem::record::kParagraphBytes;
      } else if (record->type == modem::record::kData) {
        for (std::size_t d = 0; d < record->count; ++d) {
          (void)flash.Program(base + record->offset + static_cast<std::uint32_t>(d),
                              record->data[d]);
        }
      }
    }
  }
  return flash.ReadText(firmware::kCodeIdAddress, firmware::kIdFieldBytes);
}

std::string VersionText() {
  return std::string("tkw ") + TKW_VERSION + "\nfirmware: " + CarriedFirmwareName() + "\n";
}

}  // namespace tkw::cli
