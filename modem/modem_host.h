// The simulated modem in a process of its own, on the host's wall clock:
// one runner over a small byte transport (a pseudo-terminal, a serial device,
// a TCP connection).
//
// The runner's virtual clock follows the wall clock. The host wakes the
// process late now and then, so the runner keeps the modem honest about
// time rather than about its own scheduling:
//
// - A byte read is placed at the time it most likely came (the bytes of one
//   read one character apart, the last at the read), never before the
//   modem's clock and never later than its read time plus one character:
//   bytes a bursty sender delivered at once do not queue up into a virtual
//   wire the modem's flow control cannot reach. The runner looks for bytes
//   before its clock catches up with the wall, so that what came while the
//   process was away (descheduled, or run in slices by its caller) is
//   spread over that time rather than poured at once into the buffer.
// - The modem decides XON and XOFF, and what overruns its buffer, at the
//   bytes' own times. But its XOFF reaches the sender only when this process
//   writes it (on a pseudo-terminal: when the other side reads it). A byte
//   that may have reached the host before that XOFF could have reached the
//   sender is not the sender's fault: the modem keeps it
//   even when its buffer is full. A sender that goes on after the XOFF
//   reached it still overruns the buffer.
#ifndef TKW_MODEM_MODEM_HOST_H
#define TKW_MODEM_MODEM_HOST_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "wire/clock.h"

namespace tkw::modem {

struct ModemDeviceOptions {
  ModemOptions modem;
  // The downloader's default rate: where a transport without rates listens
  // for the entry sequence, and where a device listens until the modem has
  // a receiver rate of its own.
  std::uint32_t listen_rate = 57'600;
  // Whether the other side of a pseudo-terminal sets its rate there, as
  // QEMU does for its UART's divisor. Some emulators never do (Bochs's
  // serial port on a terminal): their bytes are then taken, and the modem's
  // sent, at the modem's own rate, as on a TCP link.
  bool pty_carries_rate = true;
};

// What the runner needs of the host's side of the line.
class ByteTransport {
 public:
  enum class Wake { kTimedOut, kReadable, kInterrupted, kFailed };
  enum class Incoming { kBytes, kNewPeer, kGone };

  virtual ~ByteTransport() = default;

  // False once the transport has gone for good.
  virtual bool open() const = 0;
  // Waits up to `timeout` for something to read. The default waits on fd().
  virtual Wake Wait(Nanoseconds timeout, std::string* reason);
  // Appends what has arrived. kNewPeer: a new connection has replaced the
  // old one, and the modem meets it fresh from power-on. kGone: the
  // transport has gone (open() tells whether for good).
  virtual Incoming Read(std::vector<std::uint8_t>* bytes, std::string* reason) = 0;
  // Puts one byte the modem sends at `rate` on the wire now. kFull: the
  // transport cannot take it yet (a full pseudo-terminal or socket buffer);
  // the runner keeps it and offers it again, in order, before any later one.
  // kTaken also stands for a byte lost with a transport that has gone.
  enum class Put { kTaken, kFull };
  virtual Put Write(std::uint8_t value, std::uint32_t rate) = 0;
  // The rate the bytes read now were sent at, the modem's receiver being
  // set to `receiver_rate` (0 while it listens at every rate).
  virtual std::uint32_t IncomingRate(std::uint32_t receiver_rate) const = 0;
  // Called each turn of the loop while nothing of the modem's is on its
  // way out: a device sets its receiver to the modem's rate.
  virtual void FollowReceiver(std::uint32_t /*receiver_rate*/) {}
  // Whether the other side has taken every byte written so far. A
  // transport that cannot tell says yes: a byte written is on the wire.
  virtual bool TakenByTheOtherSide() const { return true; }

 protected:
  virtual int fd() const { return -1; }
};

class ModemHost {
 public:
  // Wall time since some fixed moment; steady_clock unless a test says.
  using WallClock = std::function<Nanoseconds()>;

  // How many bytes a sender may still send once it has our XOFF: what its
  // transmitter already holds, a 16550's FIFO at most.
  static constexpr std::size_t kSenderReactionBytes = 16;
  // The modem's bytes the transport would not take yet, at most. Only a
  // side that reads nothing at all (no tkw on the line) leaves this many
  // unread; the oldest then go, as they would on a wire nobody listens to.
  static constexpr std::size_t kUnsentLimit = 4096;

  ModemHost(const ModemDeviceOptions& options, std::unique_ptr<ByteTransport> transport,
            WallClock wall = {});
  virtual ~ModemHost();
  ModemHost(const ModemHost&) = delete;
  ModemHost& operator=(const ModemHost&) = delete;

  // Runs the modem for up to `wall` of wall time, sleeping on the transport
  // between events. Returns early, false, when the transport has gone for
  // good, and early, true, when a signal arrives.
  bool RunFor(std::chrono::nanoseconds wall);

  SimulatedModem& modem() { return *modem_; }
  wire::Clock& clock() { return clock_; }
  ByteTransport& transport() { return *transport_; }
  const ByteTransport& transport() const { return *transport_; }
  // Peers met so far (a listening socket's connections); modem() is the one
  // that met the last.
  std::size_t peers() const { return peers_; }
  const std::string& gone_reason() const { return gone_reason_; }
  // The longest this process ran the modem late: how much later than it
  // meant to it came back to look at the line (a sleep that woke late, a
  // turn of the loop that took long, the process stopped or starved, a
  // caller that came back late for the next slice). That time is the
  // modem's own, never the PC's (SimulatedModem::ExcuseOwnStall).
  Nanoseconds longest_stall() const { return longest_stall_; }

 private:
  Nanoseconds WallNow() const;
  // The runner looks at the line now: what it came back late is a stall.
  void NoteLook();
  // It means to look again `sleep` after it last looked.
  void PlanLook(Nanoseconds sleep);
  // The transport was empty at `at`: what is read after may have come since.
  void FoundEmptyAt(Nanoseconds at);
  // Lets the virtual clock catch up with the wall clock.
  void CatchUp();
  void PowerOn();
  void Send(std::uint8_t value, std::uint32_t rate);
  void Transmit(std::uint8_t value, std::uint32_t rate, Nanoseconds end, std::size_t peer,
                bool xoff);
  // Takes what has come without waiting for it; false when a signal came
  // meanwhile.
  bool TakeWaiting();
  void TakeBytes();
  void Deliver(std::uint8_t value, std::uint32_t rate, Nanoseconds earliest);
  // Notes when the other side has taken the last XOFF written.
  void CheckXoffTaken();
  // Offers the transport what it would not take before; false while some
  // of it is still waiting.
  bool WriteUnsent();

  ModemDeviceOptions options_;
  std::unique_ptr<ByteTransport> transport_;
  WallClock wall_;
  std::chrono::steady_clock::time_point wall_start_;
  wire::Clock clock_{wire::ClockMode::kFast};
  std::unique_ptr<SimulatedModem> modem_;
  std::size_t peers_ = 1;
  std::string gone_reason_;
  std::vector<std::uint8_t> read_buffer_;

  // When the modem's transmitter is free: its bytes leave one character
  // time apart.
  Nanoseconds transmit_idle_at_ = 0;
  int transmits_pending_ = 0;
  // The time of the last byte placed, and when the transport was last found
  // empty: a byte read after that may have arrived any time since.
  Nanoseconds last_placed_at_ = 0;
  Nanoseconds last_read_at_ = 0;
  // The modem's XOFFs still to be written, whether the other side has yet
  // to read the last one written, and by when the sender had it (taken,
  // plus its own character time).
  struct Unsent {
    std::uint8_t value;
    std::uint32_t rate;
    Nanoseconds end;  // when its stop bit ends on the modem's clock
    bool xoff;
  };
  std::deque<Unsent> unsent_;
  // The modem's last byte written: its end on the modem's clock, and when
  // on the wall it was written. A pause the modem makes between two bytes
  // (the echo, then the identification while the PC changes its rate)
  // stays a pause however late this process wakes.
  bool written_any_ = false;
  Nanoseconds last_written_end_ = 0;
  Nanoseconds last_written_wall_ = 0;
  int xoffs_unwritten_ = 0;
  bool xoff_untaken_ = false;
  std::uint32_t xoff_rate_ = 0;
  // Bytes the sender may still send after it had the last XOFF.
  std::size_t reaction_left_ = 0;
  Nanoseconds xoff_reached_sender_at_ = 0;
  // When the runner last looked at the line, and by when it meant to look
  // again.
  Nanoseconds last_look_ = 0;
  Nanoseconds look_due_ = 0;
  bool look_planned_ = false;
  Nanoseconds longest_stall_ = 0;
  // The longest sleep the loop planned since the transport was last found
  // empty.
  Nanoseconds sleep_allowed_ = 0;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_HOST_H
