#include "emulator/pc.h"

#include <cstring>

namespace tkw::emu {

namespace {
Pc* g_current_pc = nullptr;

MachineOptions WithClock(MachineOptions options, ClockMode mode) {
  options.clock_mode = mode;
  return options;
}
}  // namespace

std::optional<PcConfig> ReadPcConfig(
    const std::function<const char*(const char*)>& lookup, std::string* error) {
  PcConfig config;
  if (const char* clock = lookup("TKW_CLOCK")) {
    if (std::strcmp(clock, "real") == 0) {
      config.clock_mode = ClockMode::kReal;
    } else if (std::strcmp(clock, "fast") == 0) {
      config.clock_mode = ClockMode::kFast;
    } else {
      *error = std::string("tkw: TKW_CLOCK=") + clock +
               " is not a clock mode (use real or fast)";
      return std::nullopt;
    }
  }
  return config;
}

Pc::Pc(const PcConfig& config, const PcHostIo& io,
       const MachineOptions& machine_options)
    : machine_(std::make_unique<Machine>(
          WithClock(machine_options, config.clock_mode))) {
  console_ = std::make_unique<Console>(
      *machine_, ConsoleOptions{io.output_fd, io.error_fd});
  keyboard_ = std::make_unique<Keyboard>(*machine_, KeyboardOptions{io.input_fd});
  files_ = std::make_unique<DosFiles>(*machine_);
  g_current_pc = this;
}

Pc::~Pc() {
  if (g_current_pc == this) g_current_pc = nullptr;
  machine_->RunShutdownHooks();
}

Pc* Pc::Current() { return g_current_pc; }

}  // namespace tkw::emu
