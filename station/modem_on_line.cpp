/*
 * Carries bytes both ways between a simulated modem and a serial line while the object lives.
 */
#include "station/modem_on_line.h"

namespace tkw::station {

ModemOnLine::ModemOnLine(wire::Clock& clock, emu::SerialLine& line,
                         const modem::ModemOptions& options)
    : line_(line),
      modem_(
          clock,
          [&line](std::uint8_t value, std::uint32_t rate) {
            line.SendFromPeer(value, rate);
          },
          options) {
  line_.Attach(this);
}

ModemOnLine::~ModemOnLine() {
  // Another peer attached since then must stay on the line.
  if (line_.peer() == this) line_.Attach(nullptr);
}

}  // namespace tkw::station
