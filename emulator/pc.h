// The whole emulated PC as the downloader finds it: the machine core with its
// devices, assembled from the machine configuration.
#ifndef TKW_EMULATOR_PC_H
#define TKW_EMULATOR_PC_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emulator/console.h"
#include "emulator/dos_files.h"
#include "emulator/keyboard.h"
#include "emulator/machine.h"

namespace tkw::emu {

// The machine configuration, as read from the environment.
struct PcConfig {
  ClockMode clock_mode = ClockMode::kReal;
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

 private:
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<DosFiles> files_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PC_H
