// The whole emulated PC as the downloader finds it: the machine core with its
// devices, assembled from the machine configuration.
#ifndef TKW_EMULATOR_PC_H
#define TKW_EMULATOR_PC_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emulator/console.h"
#include "emulator/dos_files.h"
#include "emulator/host_serial.h"
#include "emulator/keyboard.h"
#include "emulator/line_noise.h"
#include "emulator/machine.h"
#include "emulator/serial_line.h"
#include "emulator/uart8250.h"
#include "modem/faults.h"
#include "modem/modem_line.h"

namespace tkw::emu {

// The four COM ports where the BIOS looks for them. COM1 and COM3 share
// line 4, COM2 and COM4 line 3.
namespace com {
constexpr int kPorts = 4;
struct PortAddress {
  std::uint16_t base;
  int irq;
};
constexpr PortAddress kAddresses[kPorts] = {
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
}  // namespace com

// What the far end of a COM port's line is.
enum class ComAttachment {
  kNone,   // nothing: a UART whose bytes go nowhere
  kModem,  // the simulated modem
  kHostDevice,  // a serial device of the host (PcConfig::device)
};

// The machine configuration, as read from the environment.
struct PcConfig {
  ClockMode clock_mode = ClockMode::kReal;
  // Indexed by COM number - 1.
  std::array<ComAttachment, com::kPorts> com = {
      ComAttachment::kNone, ComAttachment::kModem, ComAttachment::kNone,
      ComAttachment::kNone};
  // The line trace's file (format in emulator/serial_line.h); empty: none.
  std::string trace_path;
  // The one fault every simulated modem of this PC has (TKW_MODEM_FAULT).
  modem::ModemFault modem_fault = modem::ModemFault::kNone;
  // The host device's path of each COM port set to one, as given.
  std::array<std::string, com::kPorts> device;
  // A COM port was set to "list": the PC lists the host's serial ports on
  // standard output and ends the run with 0 instead of starting.
  bool list_host_ports = false;
  // Faults on every line (TKW_LINE_NOISE, emulator/line_noise.h); none: clean.
  std::optional<LineNoiseConfig> line_noise;
};

// Reads the TKW_* variables through `lookup` (which returns nullptr for an
// unset variable). On a bad value returns nullopt and sets `error` to one
// line that names the variable and the value.
std::optional<PcConfig> ReadPcConfig(
    const std::function<const char*(const char*)>& lookup, std::string* error);

struct PcHostIo {
  int input_fd = 0;
  int output_fd = 1;
  int error_fd = 2;
};

class Pc {
 public:
  Pc(const PcConfig& config, const PcHostIo& io = {},
     const MachineOptions& machine_options = {});
  ~Pc();

  static Pc* Current();

  Machine& machine() { return *machine_; }
  Keyboard& keyboard() { return *keyboard_; }
  Console& console() { return *console_; }
  DosFiles& files() { return *files_; }
  // COM ports are numbered 1 to 4.
  Uart8250& uart(int com) { return *uarts_.at(com - 1); }
  SerialLine& line(int com) { return *lines_.at(com - 1); }
  // nullptr leaves the line with nothing at its far end.
  void AttachPeer(int com, SerialPeer* peer) { line(com).Attach(peer); }
  // The simulated modem on a COM port set to "modem"; nullptr otherwise.
  modem::SimulatedModem* modem(int com) {
    auto& attached = modems_.at(com - 1);
    return attached ? &attached->modem() : nullptr;
  }
  // The host device on a COM port set to one; nullptr otherwise.
  HostSerialPeer* host_device(int com) { return host_devices_.at(com - 1).get(); }
  // The faults of a COM port's line when the PC has a noisy line; nullptr
  // otherwise.
  LineNoise* line_noise(int com) { return line_noise_.at(com - 1).get(); }

 private:
  void UartInterruptChanged(int index, bool high);
  // Opens every host device before the terminal is touched, so that a
  // device that cannot be had ends the run with the terminal as it was.
  std::array<std::unique_ptr<HostSerialDevice>, com::kPorts> OpenHostDevices(
      const PcConfig& config);
  // At the end of the run, after the terminal is restored: what went wrong
  // with a host device while the program ran.
  void ReportHostDevices();

  std::unique_ptr<Machine> machine_;
  // Before the lines, which write to it, so that it outlives them.
  std::unique_ptr<LineTrace> trace_;
  std::array<std::unique_ptr<Uart8250>, com::kPorts> uarts_;
  // Before the lines, which consult them, so that they outlive them.
  std::array<std::unique_ptr<LineNoise>, com::kPorts> line_noise_;
  std::array<std::unique_ptr<SerialLine>, com::kPorts> lines_;
  // After the lines, which they are attached to, so that they go first.
  std::array<std::unique_ptr<modem::ModemOnLine>, com::kPorts> modems_;
  std::array<std::unique_ptr<HostSerialPeer>, com::kPorts> host_devices_;
  // Each UART's gated interrupt output; a shared line is high while either is.
  std::array<bool, com::kPorts> uart_interrupt_{};
  std::unique_ptr<Console> console_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<DosFiles> files_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PC_H
