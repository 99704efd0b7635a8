#include "emulator/pc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/host_process.h"

namespace tkw::emu {

namespace {
Pc* g_current_pc = nullptr;

// A machine configuration the PC cannot be built from ends the run before
// the program starts, with the same code as a bad TKW_* value.
constexpr int kConfigurationErrorExit = 2;

// A listing of the host's serial ports is all such a run does.
constexpr int kListedExit = 0;
// The rate a UART comes out of reset at (latch 12); a host device is opened
// at it and then follows the UART.
constexpr std::uint32_t kResetRate = 9'600;
// A value that names a host device is a path; anything else is a typing
// slip of one of the words.
constexpr char kPathSeparator = '/';

MachineOptions WithClock(MachineOptions options, ClockMode mode) {
  options.clock_mode = mode;
  return options;
}
}  // namespace

std::optional<PcConfig> ReadPcConfig(
    const std::function<const char*(const char*)>& lookup, std::string* error) {
  PcConfig config;
  bool fast_asked = false;
  if (const char* clock = lookup("TKW_CLOCK")) {
    if (std::strcmp(clock, "real") == 0) {
      config.clock_mode = ClockMode::kReal;
    } else if (std::strcmp(clock, "fast") == 0) {
      config.clock_mode = ClockMode::kFast;
      fast_asked = true;
    } else {
      *error = "tkw: TKW_CLOCK=" + QuoteValue(clock) +
               " is not a clock mode (use real or fast)";
      return std::nullopt;
    }
  }
  for (int index = 0; index < com::kPorts; ++index) {
    const std::string name = "TKW_COM" + std::to_string(index + 1);
    const char* value = lookup(name.c_str());
    if (value == nullptr) continue;
    if (std::strcmp(value, "none") == 0) {
      config.com[index] = ComAttachment::kNone;
    } else if (std::strcmp(value, "modem") == 0) {
      config.com[index] = ComAttachment::kModem;
    } else if (std::strcmp(value, "list") == 0) {
      config.list_host_ports = true;
    } else if (std::strchr(value, kPathSeparator) != nullptr) {
      config.com[index] = ComAttachment::kHostDevice;
      config.device[index] = value;
    } else {
      *error = "tkw: " + name + "=" + QuoteValue(value) +
               " is not what a COM port can lead to (use none, modem, list or a "
               "device path such as /dev/ttyUSB0)";
      return std::nullopt;
    }
  }
  // A host device keeps wall time: on the fast clock the program's waits
  // would be over before the far end had sent a byte.
  for (int index = 0; index < com::kPorts && fast_asked; ++index) {
    if (config.com[index] == ComAttachment::kHostDevice) {
      *error = "tkw: TKW_CLOCK=fast cannot run with a host device (TKW_COM" +
               std::to_string(index + 1) + "=" + QuoteValue(config.device[index]) +
               "), which keeps wall time; use TKW_CLOCK=real";
      return std::nullopt;
    }
  }
  if (const char* fault = lookup("TKW_MODEM_FAULT"); fault && *fault) {
    const auto parsed = modem::ParseModemFault(fault);
    if (!parsed) {
      *error = "tkw: TKW_MODEM_FAULT=" + QuoteValue(fault) +
               " is not a modem fault (use " + modem::ModemFaultNameList() +
               ")";
      return std::nullopt;
    }
    config.modem_fault = *parsed;
  }
  if (const char* noise = lookup("TKW_LINE_NOISE"); noise && *noise) {
    std::string reason;
    config.line_noise = ParseLineNoise(noise, &reason);
    if (!config.line_noise) {
      *error = "tkw: TKW_LINE_NOISE=" + QuoteValue(noise) + " " + reason;
      return std::nullopt;
    }
  }
  // An empty TKW_TRACE is taken as unset, as a shell's "TKW_TRACE=" means.
  if (const char* trace = lookup("TKW_TRACE")) config.trace_path = trace;
  return config;
}

Pc::Pc(const PcConfig& config, const PcHostIo& io,
       const MachineOptions& machine_options)
    : machine_(std::make_unique<Machine>(
          WithClock(machine_options, config.clock_mode))) {
  if (config.list_host_ports) {
    std::fputs(DescribeHostSerialPorts().c_str(), stdout);
    std::fflush(stdout);
    std::exit(kListedExit);
  }
  auto host_devices = OpenHostDevices(config);
  // Before the console's and the keyboard's hooks, so that it runs after
  // them, on a terminal given back.
  machine_->AddShutdownHook([this, path = config.trace_path] {
    if (!trace_) return;
    const std::string problem = trace_->Finish();
    if (problem.empty()) return;
    std::fprintf(stderr, "tkw: TKW_TRACE=%s: the trace is incomplete: a write failed (%s)\n",
                 QuoteValue(path).c_str(), problem.c_str());
    std::fflush(stderr);
  });
  console_ = std::make_unique<Console>(
      *machine_, ConsoleOptions{io.output_fd, io.error_fd, io.input_fd});
  keyboard_ = std::make_unique<Keyboard>(*machine_, KeyboardOptions{io.input_fd});
  console_->SetBreakTest([keyboard = keyboard_.get()](bool console) {
    if (console || keyboard->break_check()) keyboard->CheckBreak();
  });
  files_ = std::make_unique<DosFiles>(*machine_);
  for (int index = 0; index < com::kPorts; ++index) {
    uarts_[index] = std::make_unique<Uart8250>(machine_->clock());
    machine_->MapPorts(com::kAddresses[index].base, uart::kRegisterCount,
                       uarts_[index].get());
    uarts_[index]->SetInterruptOutput(
        [this, index](bool high) { UartInterruptChanged(index, high); });
    lines_[index] = std::make_unique<SerialLine>(
        machine_->clock(), *uarts_[index], "COM" + std::to_string(index + 1));
    if (config.line_noise) {
      line_noise_[index] = std::make_unique<LineNoise>(*config.line_noise, index);
      lines_[index]->SetNoise(line_noise_[index].get());
    }
    if (config.com[index] == ComAttachment::kModem) {
      modem::ModemOptions options;
      options.fault = config.modem_fault;
      modems_[index] = std::make_unique<modem::ModemOnLine>(
          machine_->clock(), *lines_[index], options);
    } else if (host_devices[index]) {
      host_devices_[index] = std::make_unique<HostSerialPeer>(
          machine_->clock(), *lines_[index], std::move(host_devices[index]));
    }
  }
  if (!config.trace_path.empty()) {
    std::string reason;
    trace_ = LineTrace::OpenFile(config.trace_path, &reason);
    if (!trace_) {
      machine_->Abort("tkw: TKW_TRACE=" + QuoteValue(config.trace_path) +
                          " cannot be opened for writing: " + reason,
                      kConfigurationErrorExit);
    }
    for (auto& line : lines_) line->SetTrace(trace_.get());
  }
  g_current_pc = this;
}

Pc::~Pc() {
  if (g_current_pc == this) g_current_pc = nullptr;
  machine_->RunShutdownHooks();
}

Pc* Pc::Current() { return g_current_pc; }

std::array<std::unique_ptr<HostSerialDevice>, com::kPorts> Pc::OpenHostDevices(
    const PcConfig& config) {
  std::array<std::unique_ptr<HostSerialDevice>, com::kPorts> devices;
  bool warned = false;
  for (int index = 0; index < com::kPorts; ++index) {
    if (config.com[index] != ComAttachment::kHostDevice) continue;
    const std::string& path = config.device[index];
    if (!warned && ModemManagerRunning()) {
      std::fprintf(stderr, "%s\n", ModemManagerWarning(QuoteValue(path)).c_str());
      warned = true;
    }
    std::string reason;
    devices[index] = HostSerialDevice::Open(path, kResetRate, &reason);
    if (!devices[index]) {
      machine_->Abort("tkw: TKW_COM" + std::to_string(index + 1) + "=" + QuoteValue(path) +
                          ": " + reason,
                      kConfigurationErrorExit);
    }
  }
  // Registered before the console's and the keyboard's hooks, so that it
  // runs after them (hooks run last first), on a terminal given back.
  for (const auto& device : devices) {
    if (device) {
      machine_->AddShutdownHook([this] { ReportHostDevices(); });
      break;
    }
  }
  return devices;
}

void Pc::ReportHostDevices() {
  for (int index = 0; index < com::kPorts; ++index) {
    const HostSerialPeer* peer = host_devices_[index].get();
    if (peer == nullptr) continue;
    const std::string name =
        "tkw: TKW_COM" + std::to_string(index + 1) + "=" + QuoteValue(peer->path());
    if (!peer->rate_problem().empty()) {
      std::fprintf(stderr, "%s %s\n", name.c_str(), peer->rate_problem().c_str());
    }
    if (peer->gone()) {
      std::fprintf(stderr, "%s went away during the run (%s); the line was silent after it\n",
                   name.c_str(), peer->gone_reason().c_str());
    }
  }
  std::fflush(stderr);
}

void Pc::UartInterruptChanged(int index, bool high) {
  uart_interrupt_[index] = high;
  const int irq = com::kAddresses[index].irq;
  bool level = false;
  for (int other = 0; other < com::kPorts; ++other) {
    if (com::kAddresses[other].irq == irq) level = level || uart_interrupt_[other];
  }
  machine_->pic().SetLine(irq, level);
}

}  // namespace tkw::emu
