// A machine configuration that cannot be had, as a value. The library says
// which setting and why; the program that took the setting from its user
// (an option, a TKW_* variable) says it back in the user's own terms, once.
#ifndef TKW_STATION_CONFIG_ERROR_H
#define TKW_STATION_CONFIG_ERROR_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tkw::station {

// One setting of the machine configuration: the variable that holds it
// (TKW_EVENTS) and its value, whole.
struct Setting {
  std::string variable;
  std::string value;
};

struct ConfigError {
  ConfigError() = default;
  ConfigError(Setting setting_, std::string reason_, std::optional<Setting> beside_ = {},
              std::optional<std::string> instead_ = {})
      : setting(std::move(setting_)),
        reason(std::move(reason_)),
        beside(std::move(beside_)),
        instead(std::move(instead_)) {}

  Setting setting;
  // What follows the setting in the message, with its own leading space or
  // colon (" is not a clock mode (use real or fast)", ": no such device").
  // "{beside}" stands where `beside` is named.
  std::string reason;
  // A second setting the reason is about (the host device that the fast
  // clock cannot run with).
  std::optional<Setting> beside;
  // The value `setting` should have had: the remedy the message ends with.
  std::optional<std::string> instead;
};

// How a program names a setting to its user.
struct SettingNames {
  // The setting as given, its value cut to emu::kQuotedLength
  // ("TKW_EVENTS=fd:99", "--events=fd:99").
  std::function<std::string(const Setting&)> name;
  // The remedy when the setting should have been `instead`
  // ("use TKW_CLOCK=real", "leave out --fast").
  std::function<std::string(const Setting&, const std::string& instead)> remedy;
};

// The TKW_* variables' own names.
SettingNames VariableNames();
// "VARIABLE=value", the value cut as messages cut it.
std::string NameAsVariable(const Setting& setting);

// One line, without its newline: "<program>: <setting> <reason>".
std::string Describe(const ConfigError& error, std::string_view program,
                     const SettingNames& names = VariableNames());

}  // namespace tkw::station

#endif  // TKW_STATION_CONFIG_ERROR_H
