// A device on the emulated PC's I/O bus.
#ifndef TKW_EMULATOR_PORT_DEVICE_H
#define TKW_EMULATOR_PORT_DEVICE_H

#include <cstdint>

namespace tkw::emu {

// Addressed by offset from its first port, so a device knows nothing of where
// the machine maps it.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t ReadPort(std::uint16_t offset) = 0;
  virtual void WritePort(std::uint16_t offset, std::uint8_t value) = 0;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PORT_DEVICE_H
