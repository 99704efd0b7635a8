// The whole emulated PC as the downloader finds it: the machine core with its
// devices, the four COM ports and their lines. What is on the far end of a
// line is put there from outside, through the line's peer interface.
#ifndef TKW_EMULATOR_PC_H
#define TKW_EMULATOR_PC_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/console.h"
#include "emulator/dos_files.h"
#include "emulator/keyboard.h"
#include "emulator/machine.h"
#include "emulator/serial_line.h"
#include "emulator/uart8250.h"

namespace tkw::emu {

// The four COM ports where the BIOS looks for them. COM1 and COM3 share
// line 4, COM2 and COM4 line 3.
namespace com {
constexpr int kPorts = 4;
struct PortAddress {
  std::uint16_t base;
  int irq;
};
constexpr PortAddress kAddresses[kPorts] = {
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
}  // namespace com

struct PcHostIo {
  int input_fd = 0;
  int output_fd = 1;
  int error_fd = 2;
};

class Pc {
 public:
  // Takes the machine the PC is built around; whoever assembles the PC may
  // have used it already (to stop the run before the terminal is touched).
  explicit Pc(std::unique_ptr<Machine> machine, const PcHostIo& io = {});
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  static Pc* Current();

  Machine& machine() { return *machine_; }
  Keyboard& keyboard() { return *keyboard_; }
  Console& console() { return *console_; }
  DosFiles& files() { return *files_; }
  // COM ports are numbered 1 to 4.
  Uart8250& uart(int com) { return *uarts_.at(com - 1); }
  SerialLine& line(int com) { return *lines_.at(com - 1); }
  // nullptr leaves the line with nothing at its far end.
  void AttachPeer(int com, SerialPeer* peer) { line(com).Attach(peer); }

  // After the program has ended: a DOS PC goes on shifting out what its
  // UARTs hold, so the machine runs on until every UART's holding and shift
  // registers are empty (at most kRunOnCharacters of its slowest character
  // time, and one more for each byte an adapter on a line still has to
  // send). Nothing of the program runs then: only device events fire, and
  // no interrupt is delivered.
  static constexpr int kRunOnCharacters = 3;
  void RunOn();
  // Whether any UART still has a byte in its holding or shift register, or
  // an adapter on its line one in its buffers.
  bool UartsHoldBytes() const;

 private:
  void UartInterruptChanged(int index, bool high);

  std::unique_ptr<Machine> machine_;
  std::array<std::unique_ptr<Uart8250>, com::kPorts> uarts_;
  std::array<std::unique_ptr<SerialLine>, com::kPorts> lines_;
  // Each UART's gated interrupt output; a shared line is high while either is.
  std::array<bool, com::kPorts> uart_interrupt_{};
  std::unique_ptr<Console> console_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<DosFiles> files_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_PC_H
