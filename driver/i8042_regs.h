// The 8042 keyboard controller as the PC wires it, shared by the driver's
// keyboard lock and the device model.
#ifndef TKW_DRIVER_I8042_REGS_H
#define TKW_DRIVER_I8042_REGS_H

#include <stdint.h>

#include "driver/pic8259_regs.h"

namespace kbc {

constexpr uint16_t kDataPort = 0x60;    // read: the output buffer
constexpr uint16_t kStatusPort = 0x64;  // read: status; write: command

// Status register.
constexpr uint8_t kStatusOutputFull = 0x01;
constexpr uint8_t kStatusSystemFlag = 0x04;  // set once POST has passed
constexpr uint8_t kStatusNotInhibited = 0x10;

constexpr int kIrqLine = 1;
constexpr uint8_t kVector = pic::kVectorBase + kIrqLine;

}  // namespace kbc

#endif  // TKW_DRIVER_I8042_REGS_H
