// PROBE.BIN, booted from tkw-probe.img: the UART probe on a PC with no DOS,
// one line per observation on the emulator's console:
//   tkw-boot: probe NAME VALUE      (hexadecimal)
//   tkw-boot: probe NAME N us
#include "tests/probe/uart_probe.h"
#include "targets/boot/arguments.h"
#include "targets/boot/boot.h"
#include "targets/boot/disk.h"
#include "targets/boot/emulator_devices.h"

namespace {
const char* Arguments[kBootMaxArguments + 1];

void Note(const char* name, uint32_t value, bool microseconds) {
  if (microseconds) {
    EmulatorLine("probe %s %lu us", name, static_cast<long>(value));
  } else {
    EmulatorLine("probe %s %lX", name, static_cast<long>(value));
  }
}
}  // namespace

void BootEndRun(int exit_code) {
  EmulatorLine("exit %d", exit_code);
  EmulatorExit(static_cast<uint8_t>(exit_code));
  BootRestart();
}

extern "C" void BootMain() {
  (void)DiskOpen(BootDrive);
  (void)BootReadArguments("PROBE", Arguments);
  RunUartProbe(Note);
  BootEndRun(0);
}
