// Puts a simulated modem on a serial line: the line's far end.
#ifndef TKW_STATION_MODEM_ON_LINE_H
#define TKW_STATION_MODEM_ON_LINE_H

#include "emulator/serial_line.h"
#include "modem/modem.h"
#include "wire/clock.h"

namespace tkw::station {

class ModemOnLine : public emu::SerialPeer {
 public:
  // Attaches itself to `line` and detaches when it goes.
  ModemOnLine(wire::Clock& clock, emu::SerialLine& line,
              const modem::ModemOptions& options = {});
  ~ModemOnLine() override;
  ModemOnLine(const ModemOnLine&) = delete;
  ModemOnLine& operator=(const ModemOnLine&) = delete;

  modem::SimulatedModem& modem() { return modem_; }
  const modem::SimulatedModem& modem() const { return modem_; }

  void Receive(wire::LineByte byte) override {
    modem_.Receive(byte.value, byte.rate);
  }

 private:
  emu::SerialLine& line_;
  modem::SimulatedModem modem_;
};

}  // namespace tkw::station

#endif  // TKW_STATION_MODEM_ON_LINE_H
