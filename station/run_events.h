// The run's event stream (TKW_EVENTS): one JSON object per line, written as
// the run goes, from what the emulated PC sees on its serial line and on its
// console and from the downloader's state; never from the screen's text.
// The fields are described in doc/fleets.md ("The event stream").
#ifndef TKW_STATION_RUN_EVENTS_H
#define TKW_STATION_RUN_EVENTS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "station/run_phases.h"

namespace tkw::station {

// The stream's format version, written in the "start" event.
inline constexpr int kEventsVersion = 1;

// Progress lines during an image come at most this often (virtual time),
// and once more when its last byte has gone.
inline constexpr emu::Nanoseconds kProgressInterval = 250'000'000;

// Where the events go: a file (created or emptied) or "fd:N", a descriptor
// the parent left open.
class EventSink {
 public:
  // Queues `line` and writes what it can; with `wait`, everything queued.
  // False with `problem` set when a write failed.
  using Write = std::function<bool(const std::string& line, bool wait, std::string* problem)>;
  explicit EventSink(Write write) : write_(std::move(write)) {}
  // Writes what is still queued.
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  // nullptr with the reason when `target` cannot be opened.
  static std::unique_ptr<EventSink> Open(const std::string& target, std::string* reason);

  // Writes one event; `now` is the virtual time it happened at. Without
  // `wait`, what the reader cannot take yet stays queued for later.
  void Emit(emu::Nanoseconds now, nlohmann::json event, bool wait = false);
  void Flush();
  // "" when every line reached its place, else the first failure's reason.
  const std::string& problem() const { return problem_; }
  double WallSeconds() const;

 private:
  Write write_;
  std::string problem_;
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
};

// A run's identity for its "start" event: a random (version 4) UUID as
// lowercase text, "8-4-4-4-12" hex digits, from the system's entropy, so
// that no two runs share one, on one station or many. Empty when the system
// gives no random bytes.
std::string RandomRunId();

// The wall clock now in UTC, as the "end" event gives it:
// "2024-05-02T14:03:11.250Z".
std::string UtcTimestamp();

// Follows the download's protocol on one line and emits the phases and the
// progress of each image. `status` reads the downloader's current status.
class ProtocolObserver : public emu::LineObserver {
 public:
  ProtocolObserver(EventSink& sink, std::function<int()> status,
                   std::uint32_t loader_bytes, std::uint32_t code_bytes);
  void FromPc(emu::Nanoseconds time, emu::LineByte byte) override;
  void ToPc(emu::Nanoseconds time, std::uint8_t received) override;
  // Ends the phase still open when the run ends.
  void Finish(emu::Nanoseconds time);
  RunPhase phase() const { return phase_; }
  // The modem began erasing its flash: from then until the code image's
  // good verdict, a modem left alone needs a new flash.
  bool flash_touched() const { return erase_begun_; }
  bool flash_complete() const { return code_verdict_good_; }
  // The stage of the phase open now; nullptr for a phase of no stage.
  const char* stage() const { return RunPhaseOf(phase_).staged ? StageName() : nullptr; }

 private:
  bool code_stage() const { return stages_done_ > 0; }
  const char* StageName() const { return code_stage() ? kCodeStageName : kLoaderStageName; }
  std::uint32_t ImageTotal() const { return code_stage() ? code_bytes_ : loader_bytes_; }
  void Begin(emu::Nanoseconds time, RunPhase phase);
  // No status for an image whose every byte went out.
  void End(emu::Nanoseconds time, std::optional<int> status);
  void Progress(emu::Nanoseconds time);
  // The configuration file's commands as they cross the line: a command is
  // the PC's bytes up to a carriage return, its reply what the modem sends
  // until the next command begins.
  void ConfigFromPc(std::uint8_t byte);
  void CloseCommand();
  void IdentFromPc(std::uint8_t byte);
  void EndPause(emu::Nanoseconds time);

  EventSink& sink_;
  std::function<int()> status_;
  std::uint32_t loader_bytes_;
  std::uint32_t code_bytes_;
  RunPhase phase_ = RunPhase::kIdle;
  int stages_done_ = 0;
  bool code_verdict_good_ = false;
  bool erase_begun_ = false;
  // The loader's verdict was good: the next bytes open the code stage.
  bool after_reset_ = false;
  // The download stopped: nothing more begins.
  bool stopped_ = false;
  // The PC's last bytes during a handshake: the stage byte and its
  // confirmation close it.
  std::vector<std::uint8_t> recent_;
  int erase_reports_ = 0;
  std::uint32_t sent_ = 0;
  emu::Nanoseconds last_progress_ = 0;
  // The modem's identification bytes: the last bytes it sent after the
  // probe and before the PC answers them with its stage selector or refusal.
  bool probe_sent_ = false;
  bool ident_taken_ = false;
  std::vector<std::uint8_t> ident_;
  // The modem's XOFF pauses during an image: how many, and the longest.
  bool paused_ = false;
  emu::Nanoseconds pause_began_ = 0;
  int pauses_ = 0;
  emu::Nanoseconds longest_pause_ = 0;
  std::string command_;   // being sent
  std::string sent_command_;  // sent whole, its reply still coming
  bool command_open_ = false;
  std::string reply_;
  int commands_ = 0;
  int answered_ = 0;
  std::vector<std::string> errors_;
  // Each command with the lines of the modem's reply (its echo left out).
  nlohmann::json replies_ = nlohmann::json::array();
};

// Cuts the program's console output into lines and emits each line that
// has text as a "message" with the status the downloader has as it is
// written.
class MessageTap {
 public:
  MessageTap(EventSink& sink, std::function<emu::Nanoseconds()> now, std::function<int()> status)
      : sink_(sink), now_(std::move(now)), status_(std::move(status)) {}
  void Take(const std::uint8_t* bytes, std::size_t count);
  void Flush();

 private:
  EventSink& sink_;
  std::function<emu::Nanoseconds()> now_;
  std::function<int()> status_;
  std::string line_;
};

}  // namespace tkw::station

#endif  // TKW_STATION_RUN_EVENTS_H
