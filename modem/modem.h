// The simulated modem: the loader that answers in the modem, its flash, its
// restart and its command mode, as the downloader finds them on the far end
// of the line.
//
// It knows nothing of the line's machinery: bytes come in through Receive()
// with the rate they were sent at, and go out through a callback with the
// rate the modem sends them at. ModemOnLine (station/modem_on_line.h) puts
// it on a serial line.
//
// One session, as the modem sees it:
//
//   listening    the entry sequence, ten bytes at one of the rates it knows
//                (9,600 to 115,200 bit/s); that rate becomes the adopted rate
//   answering    a ready answer at the adopted rate; the receiver goes to
//                19,200 bit/s for the probe
//   echoing      the probe's echo at 9,600 bit/s, about three ticks later,
//                when the downloader has ended its discard and listens there;
//                then the four identification bytes at the adopted rate
//   selection    the stage byte and its confirmation, or the refusal byte
//   erasing      21 at once, 22 when the erase is done
//   receiving    the record stream, under XON/XOFF; then the verdict
//   restarting   after the loader's verdict, into the new loader (listening)
//   rebooting    after the code's verdict, into command mode
//
// A wrong probe, a wrong stage byte or confirmation, the refusal byte and a
// step that does not come within ModemTimings::handshake_step_limit send it
// back to listening without a word (the loader cannot tell a garbled byte
// from noise): the downloader's own limits then run out. An error status it
// reports during a stage (24 to 29) sends it back to listening too. The
// rates it adopts are those the downloader's divisors give (12, 6, 3, 2, 1).
#ifndef TKW_MODEM_MODEM_H
#define TKW_MODEM_MODEM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modem/command_mode.h"
#include "modem/faults.h"
#include "modem/flash.h"
#include "modem/records.h"
#include "protocol/guards.h"
#include "wire/clock.h"

namespace tkw::modem {

using wire::Nanoseconds;

// Rates and protocol bytes of the modem's side; those both sides know come
// from the guard header.
namespace line {
constexpr std::uint32_t kProbeRate = ProbeSendRate;
constexpr std::uint32_t kEchoRate = ProbeEchoRate;
constexpr std::array<std::uint32_t, 5> kAdoptableRates = {9'600, 19'200, 38'400,
                                                          57'600, 115'200};
constexpr std::uint8_t kXon = XonByte;
constexpr std::uint8_t kXoff = XoffByte;

// The identification bytes (protocol/guards.h): a board revision, the
// platform, the country and the loader's revision.
constexpr std::uint8_t kIdentBoardRevision = 0x05;
constexpr std::uint8_t kDefaultPlatform = 13;
constexpr std::uint8_t kIdentCountry = AcceptedCountry;
constexpr std::uint8_t kIdentLoaderRevision = 0x0A;

// What the faults put in place of the right bytes.
constexpr std::uint8_t kForeignPlatform = 7;
constexpr std::uint8_t kForeignCountry = 1;
constexpr std::uint8_t kStrayByte = 0x3F;
// The probe's complement: any byte but the probe fails the echo test.
constexpr std::uint8_t kBadEcho = 0xA3;
// A burst of line noise: no ready answer, XON or XOFF among it.
constexpr std::array<std::uint8_t, 8> kNoise = {0x00, 0xFF, 0x55, 0xE7,
                                                0x2B, 0x7E, 0x01, 0xC0};
}  // namespace line

// The flash the loader stage erases (the boot block at the top, where the
// loader lives and the processor starts) and the rest, which the code stage
// erases.
constexpr std::uint32_t kBootBlockStart = 0xF0000;

// The loader's receive buffer and its flow-control marks.
constexpr std::size_t kReceiveBufferBytes = 512;
constexpr std::size_t kReceiveHighWater = kReceiveBufferBytes * 3 / 4;
constexpr std::size_t kReceiveLowWater = kReceiveBufferBytes / 4;

// Silence in the stream, without an XOFF of the modem's own, that ends the
// stage with ModemStatusInterGapTimeout (26). The time the modem's own host
// did not run it is no silence of the stream (ExcuseOwnStall).
constexpr Nanoseconds kInterGapTimeout = 2 * wire::kSecond;

struct ModemTimings {
  // From the entry sequence's last byte to the ready answer.
  Nanoseconds ready_answer_delay = 2 * wire::kMillisecond;
  // From the probe to its echo: about three ticks, so that the echo comes
  // after the downloader's two-tick discard, once it listens at 9,600 bit/s.
  Nanoseconds probe_echo_delay = 165 * wire::kMillisecond;
  // From the end of the echo to the identification bytes, while the
  // downloader goes back to its own rate.
  Nanoseconds ident_delay = 5 * wire::kMillisecond;
  // How long the loader waits for the probe or the stage selection before it
  // goes back to listening.
  Nanoseconds handshake_step_limit = 10 * wire::kSecond;
  Nanoseconds erase_time = 1'500 * wire::kMillisecond;
  // The flash programming rate at which the receive buffer drains: 25,000
  // bytes/s, more than the 11,520 bytes/s of 115,200 bit/s.
  Nanoseconds drain_time_per_byte = 40 * wire::kMicrosecond;
  Nanoseconds segment_commit_time = 50 * wire::kMillisecond;
  Nanoseconds inter_gap_timeout = kInterGapTimeout;
  // From the end of the image to the verdict: reading the image back.
  Nanoseconds verify_time = 100 * wire::kMillisecond;
  Nanoseconds loader_restart_time = 300 * wire::kMillisecond;
  Nanoseconds code_reboot_time = 3 * wire::kSecond;
};

struct ModemOptions {
  ModemFault fault = ModemFault::kNone;
  std::uint8_t platform = line::kDefaultPlatform;
  // The record (1 = the first) of the code image at which line-checksum,
  // stray-byte and xoff-stall strike.
  std::size_t fault_record = 100;
  ModemTimings timings;
  // Whether every byte is logged (log()), for a test that reads it. Off, the
  // modem runs in constant memory, session after session; its stage reports
  // hold what a run's or a session's report needs.
  bool keep_log = false;
};

// One stage the modem entered after a good selection.
struct StageReport {
  std::uint8_t stage = 0;     // LoaderStageByte or CodeStageByte
  std::uint32_t rate = 0;     // the adopted rate
  std::uint8_t erase_status = 0;  // the second erase status sent; 0 if none
  std::size_t records = 0;    // records taken, bad ones included
  std::size_t data_bytes = 0;
  std::size_t segment_commits = 0;
  std::size_t xoffs = 0;
  // The receive buffer's highest fill during the stage, the bytes it had no
  // room for, and those it kept past a late XOFF (SimulatedModem::Receive).
  std::size_t peak_buffer_fill = 0;
  std::size_t overrun_bytes = 0;
  std::size_t late_xoff_bytes = 0;
  // The longest its host ran it late during the stage (ExcuseOwnStall).
  Nanoseconds longest_own_stall = 0;
  // The status that ended it (a verdict or an error), or nothing while it
  // runs or after it hung.
  std::optional<std::uint8_t> result;
};

struct LoggedByte {
  enum class Direction { kToModem, kFromModem };
  Nanoseconds time = 0;  // received: stop bit's end; sent: handed to the line
  Direction direction = Direction::kToModem;
  std::uint8_t value = 0;  // as sent on the line
  std::uint32_t rate = 0;
  // Received at another rate than the modem's receiver was set to: `seen`
  // is what it read, with a framing error.
  bool garbled = false;
  std::uint8_t seen = 0;
  // The receive buffer's fill after the byte was taken or sent.
  std::size_t buffer_fill = 0;
};

class SimulatedModem {
 public:
  using SendFunction = std::function<void(std::uint8_t value, std::uint32_t rate)>;

  SimulatedModem(wire::Clock& clock, SendFunction send, ModemOptions options = {});
  ~SimulatedModem();
  SimulatedModem(const SimulatedModem&) = delete;
  SimulatedModem& operator=(const SimulatedModem&) = delete;

  // A byte from the PC, at the moment its stop bit ends, sent at `rate`.
  // `sent_before_xoff_reached_it`: a host that wrote the modem's XOFF late
  // says that the PC may have sent this byte before it could have had that
  // XOFF; a full buffer then keeps it rather than blame the PC.
  void Receive(std::uint8_t value, std::uint32_t rate,
               bool sent_before_xoff_reached_it = false);

  // ---- looking in ----
  const ModemOptions& options() const { return options_; }
  ModemState state() const { return state_; }
  // The rate of the last entry sequence (0 before the first).
  std::uint32_t adopted_rate() const { return adopted_rate_; }
  // The rate the receiver reads at; 0 while it listens at every rate.
  std::uint32_t receiver_rate() const { return receiver_rate_; }
  const FlashMemory& flash() const { return flash_; }
  // The latest stages, oldest first: at most kKeptStageReports, so that a
  // modem serving session after session keeps what the last sessions'
  // reports need and no more. stages_dropped() counts the older ones let go.
  static constexpr std::size_t kKeptStageReports = 4;
  const std::vector<StageReport>& stages() const { return stages_; }
  std::size_t stages_dropped() const { return stages_dropped_; }
  const std::vector<LoggedByte>& log() const { return log_; }
  // Entry sequences recognised; refusal bytes taken; selections turned down
  // (a wrong stage byte or confirmation); restarts into a new loader.
  std::size_t sessions() const { return sessions_; }
  std::size_t refusals() const { return refusals_; }
  std::size_t rejected_selections() const { return rejected_selections_; }
  std::size_t loader_restarts() const { return loader_restarts_; }
  // The receive buffer's highest fill and the bytes it had no room for.
  std::size_t peak_buffer_fill() const { return peak_fill_; }
  std::size_t overrun_bytes() const { return overrun_bytes_; }
  // Bytes kept beyond a full buffer because the PC sent them before the
  // modem's XOFF could reach it (see Receive).
  std::size_t late_xoff_bytes() const { return late_xoff_bytes_; }
  // The host that runs the modem on the wall clock ran it `stall` later
  // than it meant to (its process woke late, or was stopped). That time is
  // the modem's own: it does not count towards the stream's inter-gap
  // limit, and the longest is kept for the reports.
  void ExcuseOwnStall(Nanoseconds stall);
  // Only kept for the reports: a stall with nothing read after it.
  void NoteOwnStall(Nanoseconds stall);
  Nanoseconds longest_own_stall() const { return longest_own_stall_; }
  // True while the modem's last flow-control byte was XOFF.
  bool holding_sender() const { return xoff_sent_; }
  const CommandInterpreter& commands() const { return commands_; }

 private:
  using Action = std::function<void()>;

  // ---- the line ----
  void Send(std::uint8_t value, std::uint32_t rate);
  void SendStatus(std::uint8_t status) { Send(status, adopted_rate_); }

  // ---- events: all cancelled when the modem changes course ----
  wire::Clock::EventId Schedule(Nanoseconds delay, Action action);
  void CancelAll();
  void Cancel(wire::Clock::EventId& id);

  // ---- handshake ----
  void Listen(std::uint8_t value, std::uint32_t rate);
  void OpenSession(std::uint32_t rate);
  void TakeProbe(std::uint8_t value, bool garbled);
  void SendIdentification();
  void TakeSelection(std::uint8_t value);
  void ArmStepLimit();
  void RejectSelection();
  void BackToListening();
  void Hang();

  // ---- a stage ----
  void StartStage(std::uint8_t stage);
  void FinishErase();
  void TakeImageByte(std::uint8_t value, bool sent_before_xoff_reached_it);
  void KickDrain();
  void DrainOne();
  void TakeRecord(const HexRecord& record);
  bool StageData(const HexRecord& record);
  void BeginCommit();
  void FinishCommit();
  void Verdict();
  void EndStage(std::uint8_t status);
  void ResetReception();
  void ArmInterGap();
  void ArmInterGapAt(Nanoseconds due);
  // The one place that decides XON and XOFF.
  void UpdateFlowControl();
  bool CodeStage() const;
  bool LoaderStage() const;
  StageReport& current() { return stages_.back(); }

  // ---- command mode ----
  void EnterCommandMode();
  void TakeCommandByte(std::uint8_t value, std::uint32_t rate, std::uint8_t seen);
  // Advances the entry-sequence match by one byte; true when it is whole.
  bool MatchEntry(std::uint8_t value, std::uint32_t rate);
  void Log(const LoggedByte& entry);

  wire::Clock& clock_;
  SendFunction send_;
  ModemOptions options_;
  ModemState state_ = ModemState::kListening;
  std::set<wire::Clock::EventId> pending_events_;
  std::vector<LoggedByte> log_;

  // Transmitter: when the modem's last byte has left.
  Nanoseconds tx_idle_at_ = 0;

  // Handshake.
  std::uint32_t receiver_rate_ = 0;
  std::uint32_t adopted_rate_ = 0;
  std::size_t entry_matched_ = 0;
  std::uint32_t entry_rate_ = 0;
  std::vector<std::uint8_t> selection_;
  wire::Clock::EventId step_limit_event_ = 0;
  std::size_t sessions_ = 0;
  std::size_t refusals_ = 0;
  std::size_t rejected_selections_ = 0;
  std::size_t loader_restarts_ = 0;

  // Reception.
  std::deque<std::uint8_t> receive_buffer_;
  std::size_t peak_fill_ = 0;
  std::size_t overrun_bytes_ = 0;
  std::size_t late_xoff_bytes_ = 0;
  bool drain_scheduled_ = false;
  bool committing_ = false;
  bool buffer_above_high_water_ = false;
  bool xoff_sent_ = false;
  wire::Clock::EventId inter_gap_event_ = 0;
  Nanoseconds inter_gap_due_ = 0;
  Nanoseconds longest_own_stall_ = 0;
  RecordReader reader_;
  std::uint32_t segment_base_ = 0;
  // Data waiting for the segment commit, and the segment it belongs to.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> unwritten_;
  std::uint32_t open_segment_ = 0;
  // A record for the next segment, held while the open one is committed.
  std::optional<HexRecord> held_record_;
  // Every data byte of the image in stream order, for the image's own check.
  std::vector<std::uint8_t> image_data_;

  FlashMemory flash_;
  std::vector<StageReport> stages_;
  std::size_t stages_dropped_ = 0;
  CommandInterpreter commands_;
  // Command mode: bytes that may be the start of an entry sequence, held
  // back from the interpreter (as it read them) until the match fails.
  std::vector<std::uint8_t> held_command_bytes_;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_H
