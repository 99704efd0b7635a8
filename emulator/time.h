// The emulated PC keeps the wire's time and puts the wire's bytes on its
// lines: the names it shares with the far ends, in the emulator's own words.
#ifndef TKW_EMULATOR_TIME_H
#define TKW_EMULATOR_TIME_H

#include "wire/clock.h"
#include "wire/line_byte.h"

namespace tkw::emu {

using wire::CharacterTimeAtRate;
using wire::Clock;
using wire::ClockMode;
using wire::GarbleByte;
using wire::kMicrosecond;
using wire::kMillisecond;
using wire::kSecond;
using wire::LineByte;
using wire::Nanoseconds;

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_TIME_H
