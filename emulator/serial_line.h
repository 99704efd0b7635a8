// The serial line between one of the PC's UARTs and whatever is at the far
// end: the simulated modem, a host serial device, a test's script, or
// nothing at all.
//
// Every byte on the line carries the bit rate it was sent at
// (wire/line_byte.h).
#ifndef TKW_EMULATOR_SERIAL_LINE_H
#define TKW_EMULATOR_SERIAL_LINE_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/line_noise.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"
#include "emulator/usb_adapter.h"

namespace tkw::emu {

// The far end of a line. It answers through SerialLine::SendFromPeer.
class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  // A byte from the PC's UART, at the moment its stop bit ends. The peer
  // decides what its own receiver makes of it (GarbleByte helps).
  virtual void Receive(LineByte byte) = 0;
  // The PC's UART now sends and receives at another rate. A host device
  // follows it; a modem listening for a rate does not need to.
  virtual void UartRateChanged(std::uint32_t rate) { (void)rate; }
};

// The line trace (TKW_TRACE): one text line per byte on a line and per
// change of a UART's rate, in the order they happen:
//
//   <time> <line> PC> <rate> <hex> <char>                 byte from the PC
//   <time> <line> PC< <rate> <hex> <char>[ garbled <hex>] byte to the PC
//   <time> <line> rate <rate>                             the PC's UART's rate
//
//   <time>  virtual seconds since the machine started, with nine decimals
//           (nanoseconds): the moment the byte's stop bit ended
//   <line>  COM1 to COM4
//   <rate>  bit/s the byte was sent at (for "rate": the UART's new rate)
//   <hex>   the byte as two upper-case hexadecimal digits
//   <char>  the byte in single quotes when it is printable ASCII, else "-"
//   garbled the UART's receiver was at another rate and read this byte
//           instead, with a framing error
//
// On a noisy line (emulator/line_noise.h) each fault is a line of its own:
//
//   <time> <line> noise PC> flip <hex> <hex>   sent, and what the far end got
//   <time> <line> noise PC> drop <hex>         lost on its way
//   <time> <line> noise PC> insert <hex>       an extra byte after the last
//   <time> <line> noise PC< ...                the same towards the PC
//
// A "noise PC>" line follows the "PC>" line of its byte; a "noise PC<" line
// comes before the "PC<" line of what reaches the UART instead (the flipped
// byte, or the inserted one), or in place of it for a drop.
//
// With a USB adapter on the line (emulator/usb_adapter.h), each packet it
// passes on toward the PC is a line of its own, before the "PC<" lines of
// its bytes:
//
//   <time> <line> adapter release <count> <why>
//
//   <count> the packet's bytes; <why> "full" (the packet filled) or "timer"
//   (the latency timer ran out since its first byte)
//
// With an adapter, "PC>" is still the moment the byte left the UART; the far
// end hears it when the adapter has sent it. A "garbled" byte is one the
// adapter's receiver, which follows the UART's rate, read at another rate.
//
// A "rate" line is also written for each traced line when the trace starts.
// For example:
//
//   0.000000000 COM2 rate 9600
//   0.731450868 COM2 rate 57600
//   0.731624480 COM2 PC> 57600 41 'A'
//   0.731798092 COM2 PC< 57600 0D -
//   0.903111000 COM2 PC< 9600 13 - garbled E0
class LineTrace {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Finishing a trace makes sure everything written so far has reached its
  // place; it returns why not, or "" when it has.
  using Finisher = std::function<std::string()>;
  explicit LineTrace(Sink sink, Finisher finisher = {})
      : sink_(std::move(sink)), finisher_(std::move(finisher)) {}
  // Writes to a file (created or emptied); nullptr when it cannot be opened,
  // with the system's reason in `reason`.
  static std::unique_ptr<LineTrace> OpenFile(const std::string& path,
                                             std::string* reason = nullptr);

  // At the end of the run: "" when the whole trace has been written, else
  // the reason of the first failed write. Later lines are still written.
  std::string Finish() { return finisher_ ? finisher_() : std::string(); }

  void FromPc(Nanoseconds time, const std::string& line, LineByte byte);
  void ToPc(Nanoseconds time, const std::string& line, LineByte byte,
            bool garbled, std::uint8_t received);
  void Rate(Nanoseconds time, const std::string& line, std::uint32_t rate);
  void Noise(Nanoseconds time, const std::string& line, LineDirection direction,
             const NoiseEffect& effect, std::uint8_t sent);
  void AdapterRelease(Nanoseconds time, const std::string& line, std::size_t count,
                      bool full);
  // The last line of a run that ended on its own: a trace without it was cut
  // short, and its reader must not make up how the run ended.
  void End(Nanoseconds time, int status, int exit_code);

 private:
  void Write(const char* text);
  Sink sink_;
  Finisher finisher_;
};

// Sees every byte on a line as the trace does, for an observer of the
// protocol (the run's event stream); it must not send anything itself.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void FromPc(Nanoseconds time, LineByte byte) = 0;
  // What the PC's UART received (after any garbling).
  virtual void ToPc(Nanoseconds time, std::uint8_t received) = 0;
};

class SerialLine {
 public:
  // Takes the UART's transmit and rate outputs.
  SerialLine(Clock& clock, Uart8250& uart, std::string name);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  const std::string& name() const { return name_; }
  Uart8250& uart() { return uart_; }

  // nullptr leaves the line with nothing at the far end: the PC's bytes go
  // nowhere and nothing arrives.
  void Attach(SerialPeer* peer) { peer_ = peer; }
  SerialPeer* peer() const { return peer_; }

  // The far end sends a byte at `rate`. Its transmitter sends one byte after
  // another: the byte starts when the one before has ended (or now), and
  // reaches the UART ten bit times after it starts.
  void SendFromPeer(std::uint8_t value, std::uint32_t rate);
  // When the far end's transmitter is free again (now or earlier when idle).
  Nanoseconds PeerIdleAt() const { return peer_idle_at_; }
  // A byte whose stop bit ends at the UART now, without its time on the
  // line: for tests that need a receive interrupt at one exact moment.
  void ArriveNow(LineByte byte) { Deliver(byte); }

  // nullptr stops tracing.
  void SetTrace(LineTrace* trace);
  // Faults for every byte in either direction; nullptr: a clean line.
  void SetNoise(LineNoise* noise) { noise_ = noise; }
  // A USB adapter between the UART and the far end; nullptr: none (the
  // UART's bytes are on the far end's wire as they leave it).
  void SetAdapter(const AdapterConfig* config);
  // Bytes the PC sent that have not yet reached the far end (in the
  // adapter's buffers).
  std::size_t BytesOnTheirWay() const;
  // nullptr: none.
  void SetObserver(LineObserver* observer) { observer_ = observer; }

 private:
  // A byte the line has read from the wire: whether its receiver was at
  // another rate, and what it read then.
  struct ReadByte {
    LineByte byte;
    bool garbled = false;
    std::uint8_t received = 0;
  };
  void Deliver(LineByte byte);
  void DeliverRead(const ReadByte& read);
  void Hold(const ReadByte& read);
  void ReleasePacket(bool full);
  void ToFarEnd(LineByte byte);
  void AdapterTake(LineByte byte);
  void AdapterSendNext();
  // A byte from the far end, on the line from when the one before it ends.
  void ScheduleArrival(LineByte byte, NoiseEffect noise);
  void Arrive(LineByte byte, NoiseEffect noise);
  void PassToPeer(LineByte byte);
  void FromUart(std::uint8_t value, std::uint32_t rate);
  void UartRateChanged(std::uint32_t rate);

  Clock& clock_;
  Uart8250& uart_;
  std::string name_;
  SerialPeer* peer_ = nullptr;
  LineTrace* trace_ = nullptr;
  LineNoise* noise_ = nullptr;
  LineObserver* observer_ = nullptr;
  Nanoseconds peer_idle_at_ = 0;
  // Bytes from the far end still on the line, oldest first, so that the
  // line can take them back when it goes away before they arrive.
  std::deque<Clock::EventId> in_flight_;

  // ---- the USB adapter, when there is one ----
  std::optional<AdapterConfig> adapter_;
  // The packet being filled toward the PC, and its latency timer.
  std::vector<ReadByte> packet_;
  Clock::EventId packet_timer_ = 0;
  // When the UART is free for the next byte of a released packet.
  Nanoseconds release_idle_at_ = 0;
  std::set<Clock::EventId> releases_;
  // The transmit buffer, the byte its transmitter is sending (the front),
  // and what the PC wrote that has no room in it yet.
  std::deque<LineByte> adapter_tx_;
  std::deque<LineByte> waiting_for_room_;
  Clock::EventId adapter_tx_event_ = 0;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_SERIAL_LINE_H
