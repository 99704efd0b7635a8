// Puts a simulated modem on a serial line: the line's far end.
#ifndef TKW_MODEM_MODEM_LINE_H
#define TKW_MODEM_MODEM_LINE_H

#include "emulator/clock.h"
#include "emulator/serial_line.h"
#include "modem/modem.h"

namespace tkw::modem {

class ModemOnLine : public emu::SerialPeer {
 public:
  // Attaches itself to `line` and detaches when it goes.
  ModemOnLine(emu::Clock& clock, emu::SerialLine& line,
              const ModemOptions& options = {});
  ~ModemOnLine() override;
  ModemOnLine(const ModemOnLine&) = delete;
  ModemOnLine& operator=(const ModemOnLine&) = delete;

  SimulatedModem& modem() { return modem_; }
  const SimulatedModem& modem() const { return modem_; }

  void Receive(emu::LineByte byte) override {
    modem_.Receive(byte.value, byte.rate);
  }

 private:
  emu::SerialLine& line_;
  SimulatedModem modem_;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_LINE_H
