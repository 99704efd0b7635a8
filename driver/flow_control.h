// Software flow control: the modem holds the sender with XOFF while it cannot
// take more and lets it go on with XON. The serial driver acts on them in its
// interrupt handler, so they live at its level; the protocol's guard values
// and the simulated modem take them from here.
#ifndef TKW_DRIVER_FLOW_CONTROL_H
#define TKW_DRIVER_FLOW_CONTROL_H

#include <stdint.h>

constexpr uint8_t XonByte = 0x11;
constexpr uint8_t XoffByte = 0x13;

#endif  // TKW_DRIVER_FLOW_CONTROL_H
