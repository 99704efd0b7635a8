// The handshake that opens each download stage.
#ifndef TKW_PROTOCOL_HANDSHAKE_H
#define TKW_PROTOCOL_HANDSHAKE_H

#include <stdint.h>

#include "control/status.h"

// Set by the first handshake whose modem has an accepted platform, and kept
// for the rest of the run.
extern uint16_t PlatformMatched;

// Opens a stage with the loader in the modem: stage byte 2 and confirmation
// selector 1 for the loader, 4 and 2 for the code. 14 when the stage was
// selected, 15 (failed) or 16 (platform not compatible).
StatusCode Handshake(uint8_t stageByte, uint16_t confirmSelector);

// Announces the search, opens the stage and waits for the modem's two erase
// reports. Sets CurrentStatus; 1 to go on, 0 to stop.
uint16_t FindModem(uint8_t stageByte, uint16_t confirmSelector);

#endif  // TKW_PROTOCOL_HANDSHAKE_H
