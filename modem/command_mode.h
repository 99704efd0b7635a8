// The modem's command mode after it has booted its new code: a Hayes-style
// interpreter. Each character is echoed as it arrives (while echo is on); a
// carriage return ends the line, which must begin with "AT" (in either case)
// and holds one or more commands:
//
//   E0 E1    echo off / on                 Q0 Q1    result codes on / off
//   V0 V1    numeric / verbose results     L0-L3 M0-M3 X0-X4   kept only
//   Z  &F    back to the power-on settings
//   I  I0    the firmware's name and version, read from flash
//   I1       the firmware's build date, read from flash
//   Sn=v     set register n (0-27) to v (0-255)
//   Sn?      report register n as three digits
//
// Replies, verbose: "\r\nOK\r\n", "\r\nERROR\r\n", information text as
// "\r\n<text>\r\n" before the OK. An empty line gets no reply (as a Hayes
// modem's); any other line that does not begin with "AT", an unknown
// command, a bad number or a line of more than 40 characters gets ERROR.
// Spaces are ignored; backspace takes back the last character; line feeds
// and other control characters are dropped. The registers are kept and
// reported only: line endings stay CR and LF whatever S3 to S5 hold.
#ifndef TKW_MODEM_COMMAND_MODE_H
#define TKW_MODEM_COMMAND_MODE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modem/flash.h"

namespace tkw::modem {

namespace command {
constexpr char kVerboseOk[] = "\r\nOK\r\n";
constexpr char kVerboseError[] = "\r\nERROR\r\n";
constexpr char kNumericOk[] = "0\r";
constexpr char kNumericError[] = "4\r";
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::size_t kLineLimit = 40;
constexpr std::size_t kRegisterCount = 28;
}  // namespace command

class CommandInterpreter {
 public:
  explicit CommandInterpreter(const FlashMemory& flash);

  // The power-on settings and an empty line.
  void Reset();
  // One character from the line; returns what the modem sends back.
  std::string Take(std::uint8_t character);

  bool echo() const { return echo_; }
  std::uint8_t Register(std::size_t index) const { return registers_[index]; }
  // Every command line taken since the last Reset, without its carriage
  // return.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void RestoreSettings();
  std::string Execute(const std::string& line);
  std::string Result(bool ok) const;
  std::string InformationText(const std::string& text) const;

  const FlashMemory& flash_;
  std::string line_;
  bool line_overflowed_ = false;
  bool echo_ = true;
  bool quiet_ = false;
  bool verbose_ = true;
  std::array<std::uint8_t, command::kRegisterCount> registers_{};
  std::vector<std::string> lines_;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_COMMAND_MODE_H
