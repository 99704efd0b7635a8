#include "station/pc_config.h"

#include "hostio/network_port.h"

#include <cstring>
#include <string_view>

namespace tkw::station {

std::string ComVariable(int index) { return "TKW_COM" + std::to_string(index + 1); }

namespace {
// A value that names a host device is a path; anything else is a typing
// slip of one of the words.
constexpr char kPathSeparator = '/';

// Test-only settings (a modem fault, line noise) never reach a real device:
// the first COM port set to a host device, by index; -1 when none is.
int FirstHostDevice(const PcConfig& config) {
  for (int index = 0; index < com::kPorts; ++index) {
    if (config.com[index] == ComAttachment::kHostDevice) return index;
  }
  return -1;
}
}  // namespace

std::optional<PcConfig> ReadPcConfig(
    const std::function<const char*(const char*)>& lookup, ConfigError* error) {
  PcConfig config;
  bool fast_asked = false;
  if (const char* clock = lookup("TKW_CLOCK")) {
    if (std::strcmp(clock, "real") == 0) {
      config.clock_mode = wire::ClockMode::kReal;
    } else if (std::strcmp(clock, "fast") == 0) {
      config.clock_mode = wire::ClockMode::kFast;
      fast_asked = true;
    } else {
      *error = {{"TKW_CLOCK", clock}, " is not a clock mode (use real or fast)"};
      return std::nullopt;
    }
  }
  for (int index = 0; index < com::kPorts; ++index) {
    const std::string name = ComVariable(index);
    const char* value = lookup(name.c_str());
    if (value == nullptr) continue;
    if (std::strcmp(value, "none") == 0) {
      config.com[index] = ComAttachment::kNone;
    } else if (std::strcmp(value, "modem") == 0) {
      config.com[index] = ComAttachment::kModem;
    } else if (std::strcmp(value, "list") == 0) {
      config.list_host_ports = true;
    } else if (hostio::IsNetworkPortName(value)) {
      std::string reason;
      if (!hostio::ParseNetworkPortName(value, &reason)) {
        *error = {{name, value}, " " + reason};
        return std::nullopt;
      }
      config.com[index] = ComAttachment::kHostDevice;
      config.device[index] = value;
    } else if (std::strchr(value, kPathSeparator) != nullptr) {
      config.com[index] = ComAttachment::kHostDevice;
      config.device[index] = value;
    } else {
      *error = {{name, value},
                " is not what a COM port can lead to (use none, modem, list, a "
                "device path such as /dev/ttyUSB0 or rfc2217://HOST:PORT)"};
      return std::nullopt;
    }
  }
  // A host device keeps wall time: on the fast clock the program's waits
  // would be over before the far end had sent a byte.
  for (int index = 0; index < com::kPorts && fast_asked; ++index) {
    if (config.com[index] == ComAttachment::kHostDevice) {
      *error = {{"TKW_CLOCK", "fast"},
                " cannot run with a host device ({beside}), which keeps wall time",
                Setting{ComVariable(index), config.device[index]},
                "real"};
      return std::nullopt;
    }
  }
  if (const char* fault = lookup("TKW_MODEM_FAULT"); fault && *fault) {
    const auto parsed = modem::ParseModemFault(fault);
    if (!parsed) {
      *error = {{"TKW_MODEM_FAULT", fault},
                " is not a modem fault (use " + modem::ModemFaultNameList() + ")"};
      return std::nullopt;
    }
    config.modem_fault = *parsed;
    const int device = FirstHostDevice(config);
    if (config.modem_fault != modem::ModemFault::kNone && device >= 0) {
      *error = {{"TKW_MODEM_FAULT", fault},
                " is a fault of the simulated modem, for trying tkw; it cannot be given with a "
                "host device ({beside})",
                Setting{ComVariable(device), config.device[device]}};
      return std::nullopt;
    }
  }
  if (const char* noise = lookup("TKW_LINE_NOISE"); noise && *noise) {
    std::string reason;
    config.line_noise = emu::ParseLineNoise(noise, &reason);
    if (!config.line_noise) {
      *error = {{"TKW_LINE_NOISE", noise}, " " + reason};
      return std::nullopt;
    }
    // On a real device's line the noise would corrupt a real flash.
    if (const int device = FirstHostDevice(config); device >= 0) {
      *error = {{"TKW_LINE_NOISE", noise},
                " adds faults to every line, for trying tkw; it cannot be given with a host "
                "device ({beside})",
                Setting{ComVariable(device), config.device[device]}};
      return std::nullopt;
    }
  }
  if (const char* adapter = lookup("TKW_ADAPTER"); adapter && *adapter) {
    std::string reason;
    config.adapter = emu::ParseAdapter(adapter, &reason);
    if (!config.adapter) {
      *error = {{"TKW_ADAPTER", adapter}, " " + reason};
      return std::nullopt;
    }
    // A host device is behind an adapter of its own, with its own timing.
    for (int index = 0; index < com::kPorts; ++index) {
      if (config.com[index] == ComAttachment::kHostDevice) {
        *error = {{"TKW_ADAPTER", adapter},
                  " models an adapter before the simulated modem, not before a host device "
                  "({beside})",
                  Setting{ComVariable(index), config.device[index]}};
        return std::nullopt;
      }
    }
  }
  // An empty TKW_TRACE is taken as unset, as a shell's "TKW_TRACE=" means.
  if (const char* trace = lookup("TKW_TRACE")) config.trace_path = trace;
  // Empty is unset here too.
  if (const char* events = lookup("TKW_EVENTS")) {
    const std::string_view target = events;
    constexpr std::string_view kDescriptor = "fd:";
    if (target.substr(0, kDescriptor.size()) == kDescriptor &&
        (target.size() == kDescriptor.size() ||
         target.find_first_not_of("0123456789", kDescriptor.size()) != std::string_view::npos ||
         target.size() > kDescriptor.size() + 9)) {
      *error = {{"TKW_EVENTS", events}, " is not fd:N with N a descriptor number"};
      return std::nullopt;
    }
    config.events_target = events;
  }
  return config;
}

}  // namespace tkw::station
