// The handshake that opens each download stage.
#ifndef TKW_PROTOCOL_HANDSHAKE_H
#define TKW_PROTOCOL_HANDSHAKE_H

#include <stdint.h>

// Opens a stage: stage byte 2 and confirmation selector 1 for the loader,
// 4 and 2 for the code. Sets CurrentStatus; 1 to go on, anything else stops.
uint16_t FindModem(uint8_t stageByte, uint16_t confirmSelector);

#endif  // TKW_PROTOCOL_HANDSHAKE_H
