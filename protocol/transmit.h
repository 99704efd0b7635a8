// Sending the two images, and the pause while the modem restarts.
#ifndef TKW_PROTOCOL_TRANSMIT_H
#define TKW_PROTOCOL_TRANSMIT_H

#include <stdint.h>

// Each sets CurrentStatus and returns 1 when it is then 20, else 0.
uint16_t TransmitLoader();
uint16_t TransmitCode();
// Waits out the modem's restart between the stages; returns 1.
uint16_t WaitForReset();

#endif  // TKW_PROTOCOL_TRANSMIT_H
