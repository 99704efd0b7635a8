// tkw's own options: the leading arguments that begin with "--" configure
// the emulated PC, as the TKW_* variables do (an option wins over its
// variable); the first argument that does not begin so, and every argument
// after it, go to the program untouched. A lone "--" also ends the options
// and is dropped. The program's switches and their refusals are therefore
// exactly what they are without options.
#ifndef TKW_PROGRAMS_TKW_OPTIONS_H
#define TKW_PROGRAMS_TKW_OPTIONS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/config_error.h"
#include "station/firmware/firmware_note.h"
#include "programs/option_table.h"

namespace tkw::cli {

// A malformed option, or an option the switches cannot honour, ends the run
// with the machine configuration's code before the terminal is touched.
constexpr int kOptionError = 2;

enum class OptionAction {
  kRun,      // boot the PC and run the program
  kHelp,     // print HelpText() and end with 0
  kVersion,  // print VersionText() and end with 0
  kError,    // print `error` on standard error and end with kOptionError
};

struct TkwOptions {
  OptionAction action = OptionAction::kRun;
  // One line naming the option, with a pointer to --help.
  std::string error;
  // The TKW_* variables the options set, by name.
  std::map<std::string, std::string> variables;
  // For each of those, the option as the user spelled it ("--port=/dev/pts/3"),
  // so that a refusal of its value names what was typed.
  std::map<std::string, std::string> spelled;
  // --list-ports: the listing that TKW_COMn=list gives; --list-ports=json:
  // the same for programs.
  bool list_ports = false;
  bool list_ports_json = false;
  // The program's arguments, its own name first.
  std::vector<const char*> program_arguments;
  // One line for standard error when the program refuses an argument that
  // is one of these options standing after a switch; empty otherwise.
  std::string late_option_note;
};

// Reads the options of argv (argv[0] is tkw's own name). Uses getopt_long,
// so it is not reentrant; `argv` must outlive the result.
TkwOptions ParseTkwOptions(int argc, char** argv);

using Lookup = std::function<const char*(const char*)>;
// The options' variables first, then `fallback` (the environment).
Lookup LayeredLookup(const TkwOptions& options, Lookup fallback);

// How tkw names a setting of the machine configuration to its user: as the
// option typed where an option set it ("--ev=fd:99"), else as its variable.
station::SettingNames OptionNames(const TkwOptions& options);

// tkw's options, one row each: what --help, the manual page and the
// completion list.
const std::vector<OptionRow>& TkwOptionRows();

// The COM port (1 to 4) whose UART the switches address, read by the
// program's own switch reading: /c=n, or /a= with a COM port's base, else
// COM2. 0 when they address none of the four (a custom base).
// `reaches_download` is false when the program would stop at one of the
// switches (a refusal, the usage text, the credits page) before any port is
// used.
struct AddressedPort {
  int com = 0;
  std::uint16_t base = 0;
  // The bit rate the switches ask for (/b=, else the default).
  std::uint32_t rate = 0;
  bool reaches_download = true;
};
AddressedPort PortOfSwitches(const std::vector<const char*>& switches);

std::string HelpText();
// tkw's version and the name and version of the firmware it carries.
std::string VersionText();
// The same, and the firmware package that tkw would flash instead.
std::string VersionText(const station::FirmwareNote& to_flash);

}  // namespace tkw::cli

#endif  // TKW_PROGRAMS_TKW_OPTIONS_H
