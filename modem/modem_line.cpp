#include "modem/modem_line.h"

namespace tkw::modem {

ModemOnLine::ModemOnLine(emu::Clock& clock, emu::SerialLine& line,
                         const ModemOptions& options)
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
  if (line_.peer() == this) line_.Attach(nullptr);
}

}  // namespace tkw::modem
