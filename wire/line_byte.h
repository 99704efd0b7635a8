// A byte on a serial line, as both ends of the line see it: the PC's UART
// and whatever is at the far end (the simulated modem, a host device).
//
// Every byte on the line carries the bit rate it was sent at. A receiver set
// to another rate samples the sender's bits at the wrong moments: it gets a
// garbled byte, flagged with a framing error.
#ifndef TKW_WIRE_LINE_BYTE_H
#define TKW_WIRE_LINE_BYTE_H

#include <cstdint>

#include "wire/clock.h"

namespace tkw::wire {

struct LineByte {
  std::uint8_t value = 0;
  std::uint32_t rate = 0;  // bit/s it was sent at
};

// What a receiver at `receive_rate` makes of `value` sent at `sent_rate`: it
// takes the start bit's edge as its own and samples each data bit in the
// middle of where its own clock puts it. The same byte at the same rate comes
// through unchanged.
std::uint8_t GarbleByte(std::uint8_t value, std::uint32_t sent_rate,
                        std::uint32_t receive_rate);

// How long one 8N1 character (start, eight data bits, stop) takes at a rate,
// rounded up to whole nanoseconds. A rate of 0 is taken as 1 bit/s.
Nanoseconds CharacterTimeAtRate(std::uint32_t bits_per_second);

}  // namespace tkw::wire

#endif  // TKW_WIRE_LINE_BYTE_H
