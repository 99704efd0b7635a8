// The machine configuration: what the TKW_* variables make of the emulated
// PC and of what is on each of its COM lines.
#ifndef TKW_STATION_PC_CONFIG_H
#define TKW_STATION_PC_CONFIG_H

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "emulator/line_noise.h"
#include "emulator/pc.h"
#include "emulator/usb_adapter.h"
#include "modem/faults.h"
#include "station/config_error.h"
#include "wire/clock.h"

namespace tkw::station {

namespace com = emu::com;

// What the far end of a COM port's line is.
enum class ComAttachment {
  kNone,   // nothing: a UART whose bytes go nowhere
  kModem,  // the simulated modem
  kHostDevice,  // a serial device of the host (PcConfig::device)
};

// The machine configuration, as read from the environment.
struct PcConfig {
  wire::ClockMode clock_mode = wire::ClockMode::kReal;
  // Indexed by COM number - 1.
  std::array<ComAttachment, com::kPorts> com = {
      ComAttachment::kNone, ComAttachment::kModem, ComAttachment::kNone,
      ComAttachment::kNone};
  // The line trace's file (format in emulator/serial_line.h); empty: none.
  std::string trace_path;
  // Where the run's event stream goes (station/run_events.h): a file or
  // "fd:N"; empty: nowhere.
  std::string events_target;
  // The one fault every simulated modem of this PC has (TKW_MODEM_FAULT).
  modem::ModemFault modem_fault = modem::ModemFault::kNone;
  // The host device's path of each COM port set to one, as given.
  std::array<std::string, com::kPorts> device;
  // A COM port was set to "list": the PC lists the host's serial ports on
  // standard output and ends the run with 0 instead of starting.
  bool list_host_ports = false;
  // Faults on every line (TKW_LINE_NOISE, emulator/line_noise.h); none: clean.
  std::optional<emu::LineNoiseConfig> line_noise;
  // A USB adapter before each simulated modem (TKW_ADAPTER,
  // emulator/usb_adapter.h); none: the modem is on the UART's wire.
  std::optional<emu::AdapterConfig> adapter;
  // Whether each simulated modem logs every byte it hears and sends
  // (modem::ModemOptions::keep_log): for the tests that read the log; a run
  // has no reader for it, and a whole download's log is tens of megabytes.
  bool keep_modem_log = false;
};

// Reads the TKW_* variables through `lookup` (which returns nullptr for an
// unset variable). On a bad value returns nullopt and says in `error` which
// variable, its value and why.
std::optional<PcConfig> ReadPcConfig(
    const std::function<const char*(const char*)>& lookup, ConfigError* error);

// The variable of a COM port, by its index (COM number - 1): TKW_COM2.
std::string ComVariable(int index);

}  // namespace tkw::station

#endif  // TKW_STATION_PC_CONFIG_H
