/*
 * Turns a ConfigError into one line of text, leaving the naming of settings to the callbacks in
 * SettingNames so that a program can use its own wording.
 */
#include "station/config_error.h"

#include "emulator/host_process.h"

namespace tkw::station {

namespace {
constexpr std::string_view kBeside = "{beside}";
}  // namespace

std::string NameAsVariable(const Setting& setting) {
  return setting.variable + "=" + emu::QuoteValue(setting.value);
}

SettingNames VariableNames() {
  return {NameAsVariable, [](const Setting& setting, const std::string& instead) {
            return "use " + NameAsVariable({setting.variable, instead});
          }};
}

std::string Describe(const ConfigError& error, std::string_view program,
                     const SettingNames& names) {
  std::string reason = error.reason;
  if (error.beside) {
    // Only the first marker is replaced. A reason without one stays as it is, and the second
    // setting then goes unmentioned.
    const auto at = reason.find(kBeside);
    if (at != std::string::npos) reason.replace(at, kBeside.size(), names.name(*error.beside));
  }
  std::string text = std::string(program) + ": " + names.name(error.setting) + reason;
  if (error.instead) text += "; " + names.remedy(error.setting, *error.instead);
  return text;
}

}  // namespace tkw::station
