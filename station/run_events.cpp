#include "station/run_events.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>

#include "control/status.h"
#include "emulator/host_process.h"
#include "emulator/line_writer.h"
#include "protocol/guards.h"

namespace tkw::station {

namespace {

constexpr char kDescriptorPrefix[] = "fd:";
constexpr double kNanosecondsPerSecond = 1e9;
// The modem's flow-control bytes are no verdict and no report.
bool IsFlowControl(std::uint8_t byte) { return byte == XonByte || byte == XoffByte; }
// The modem's reports are signed bytes, as the downloader reads them.
int Signed(std::uint8_t byte) { return static_cast<std::int8_t>(byte); }

// The end of an orv.cfg command on the line, and the modem's result codes
// for a refused command, verbose and numeric.
constexpr std::uint8_t kCommandEnd = '\r';
constexpr char kErrorResult[] = "ERROR";
constexpr char kNumericErrorResult[] = "4";

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Writes what it can of `backlog` without waiting, or all of it when
// `wait`: a reader that falls behind (a pipe to a busy fleet) must never hold
// up the emulated PC, whose timing is the download's.
bool Drain(int fd, std::string& backlog, bool wait, std::string* problem) {
  while (!backlog.empty()) {
    if (!wait) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLOUT) == 0) return true;
    }
    // At most PIPE_BUF at once: a pipe that polls writable takes that much
    // without blocking.
    const std::size_t chunk = wait ? backlog.size() : std::min<std::size_t>(backlog.size(), PIPE_BUF);
    const ssize_t written = write(fd, backlog.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !wait) return true;
      *problem = std::strerror(errno);
      backlog.clear();
      return false;
    }
    backlog.erase(0, static_cast<std::size_t>(written));
  }
  return true;
}

// "fd:N" with N a descriptor number; -1 when `target` is not that form.
int DescriptorOf(const std::string& target) {
  const std::size_t prefix = sizeof kDescriptorPrefix - 1;
  if (target.compare(0, prefix, kDescriptorPrefix) != 0) return -1;
  const std::string digits = target.substr(prefix);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -2;
  }
  return std::stoi(digits);
}

}  // namespace

std::unique_ptr<EventSink> EventSink::Open(const std::string& target, std::string* reason) {
  int fd = DescriptorOf(target);
  if (fd == -2) {
    *reason = "is not fd: and a descriptor number";
    return nullptr;
  }
  bool owned = false;
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
      *reason = "descriptor " + std::to_string(fd) + " is not open";
      return nullptr;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
      *reason = "descriptor " + std::to_string(fd) + " is not open for writing";
      return nullptr;
    }
  } else {
    fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      *reason = std::strerror(errno);
      return nullptr;
    }
    owned = true;
  }
  // A file on a disk is written off the emulated PC's loop: a write there
  // can wait on the disk however the descriptor is set, and a poll always
  // says it is ready. A pipe or a terminal keeps its backlog here instead,
  // written as its reader takes it, without a bound.
  struct stat found {};
  if (fstat(fd, &found) == 0 && S_ISREG(found.st_mode)) {
    auto writer = std::make_shared<emu::LineWriter>(fd, owned);
    return std::make_unique<EventSink>(
        [writer](const std::string& line, bool wait, std::string* problem) {
          writer->Write(line);
          if (!wait) return true;
          *problem = writer->Flush();
          return problem->empty();
        });
  }
  struct Descriptor {
    int fd = -1;
    bool owned = false;
    std::string backlog;
    ~Descriptor() {
      if (owned) close(fd);
    }
  };
  // Built in place: a copy's destructor would close the descriptor.
  auto descriptor = std::make_shared<Descriptor>();
  descriptor->fd = fd;
  descriptor->owned = owned;
  return std::make_unique<EventSink>(
      [descriptor](const std::string& line, bool wait, std::string* problem) {
        descriptor->backlog += line;
        return Drain(descriptor->fd, descriptor->backlog, wait, problem);
      });
}

std::string RandomRunId() {
  constexpr std::size_t kUuidBytes = 16;
  // Byte 6's high nibble is the version, byte 8's two high bits the
  // variant (RFC 4122).
  constexpr std::uint8_t kVersion4 = 0x40;
  constexpr std::uint8_t kVariant = 0x80;
  std::uint8_t bytes[kUuidBytes];
  try {
    std::random_device entropy;
    for (std::size_t i = 0; i < kUuidBytes; i += sizeof(std::uint32_t)) {
      const std::uint32_t word = entropy();
      std::memcpy(bytes + i, &word, sizeof word);
    }
  } catch (const std::exception&) {
    return {};
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | kVersion4);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | kVariant);
  std::string text;
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kUuidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

EventSink::~EventSink() { Flush(); }

void EventSink::Emit(emu::Nanoseconds now, nlohmann::json event, bool wait) {
  event["t"] = static_cast<double>(now) / kNanosecondsPerSecond;
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string problem;
  if (!write_(line, wait, &problem) && problem_.empty()) problem_ = problem;
}

void EventSink::Flush() {
  std::string problem;
  if (!write_(std::string(), true, &problem) && problem_.empty()) problem_ = problem;
}

double EventSink::WallSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
}

ProtocolObserver::ProtocolObserver(EventSink& sink, std::function<int()> status,
                                   std::uint32_t loader_bytes, std::uint32_t code_bytes)
    : sink_(sink),
      status_(std::move(status)),
      loader_bytes_(loader_bytes),
      code_bytes_(code_bytes) {}

void ProtocolObserver::Begin(emu::Nanoseconds time, RunPhase phase) {
  phase_ = phase;
  nlohmann::json event = {{"event", "phase"}, {"phase", PhaseName(phase)}, {"edge", "begin"}};
  if (RunPhaseOf(phase).staged) event["stage"] = StageName();
  if (phase == RunPhase::kImage) {
    event["total"] = ImageTotal();
    paused_ = false;
    pauses_ = 0;
    longest_pause_ = 0;
  }
  if (phase == RunPhase::kLooking) {
    probe_sent_ = false;
    ident_taken_ = false;
    ident_.clear();
  }
  sink_.Emit(time, std::move(event));
}

void ProtocolObserver::End(emu::Nanoseconds time, std::optional<int> status) {
  nlohmann::json event = {{"event", "phase"}, {"phase", PhaseName(phase_)}, {"edge", "end"}};
  if (status) event["status"] = *status;
  if (RunPhaseOf(phase_).staged) event["stage"] = StageName();
  if (phase_ == RunPhase::kImage) {
    event["sent"] = sent_;
    event["total"] = ImageTotal();
    EndPause(time);
    event["xoff"] = pauses_;
    event["longest_xoff_s"] = static_cast<double>(longest_pause_) / kNanosecondsPerSecond;
  }
  if (phase_ == RunPhase::kLooking && ident_taken_) event["ident"] = ident_;
  if (phase_ == RunPhase::kConfiguration) {
    // A command cut off by the runner's time limit was still sent.
    if (!command_.empty()) {
      sent_command_ = command_;
      command_open_ = true;
    }
    CloseCommand();
    event["commands"] = commands_;
    event["answered"] = answered_;
    event["errors"] = errors_;
    event["replies"] = replies_;
  }
  phase_ = RunPhase::kIdle;
  sink_.Emit(time, std::move(event));
}

void ProtocolObserver::Progress(emu::Nanoseconds time) {
  last_progress_ = time;
  sink_.Emit(time, {{"event", "progress"},
                    {"stage", StageName()},
                    {"sent", sent_},
                    {"total", ImageTotal()}});
}

void ProtocolObserver::FromPc(emu::Nanoseconds time, emu::LineByte byte) {
  switch (phase_) {
    case RunPhase::kReset:
      End(time, status_());
      [[fallthrough]];
    case RunPhase::kIdle:
      if (stopped_) return;
      if (stages_done_ == 0 || (stages_done_ == 1 && after_reset_)) {
        recent_.clear();
        Begin(time, RunPhase::kLooking);
        after_reset_ = false;
      } else if (stages_done_ == 2 && code_verdict_good_) {
        Begin(time, RunPhase::kConfiguration);
        stopped_ = true;
        ConfigFromPc(byte.value);
        return;
      }
      [[fallthrough]];
    case RunPhase::kLooking: {
      if (phase_ != RunPhase::kLooking) return;
      IdentFromPc(byte.value);
      recent_.push_back(byte.value);
      if (recent_.size() > ConfirmLength + 1) recent_.erase(recent_.begin());
      const std::uint8_t stage = code_stage() ? CodeStageByte : LoaderStageByte;
      const std::uint8_t* confirm = code_stage() ? CodeConfirm : LoaderConfirm;
      if (recent_.size() == ConfirmLength + 1u && recent_[0] == stage &&
          std::memcmp(recent_.data() + 1, confirm, ConfirmLength) == 0) {
        End(time, kStatusHandshakeComplete);
        erase_reports_ = 0;
        erase_begun_ = true;
        Begin(time, RunPhase::kErasing);
      }
      return;
    }
    case RunPhase::kImage:
      ++sent_;
      if (sent_ >= ImageTotal()) {
        Progress(time);
        // The whole image is on the line; the verdict will judge it.
        End(time, std::nullopt);
        Begin(time, RunPhase::kVerdict);
      } else if (time - last_progress_ >= kProgressInterval) {
        Progress(time);
      }
      return;
    case RunPhase::kConfiguration:
      ConfigFromPc(byte.value);
      return;
    case RunPhase::kErasing:
    case RunPhase::kVerdict:
      return;
  }
}

void ProtocolObserver::ToPc(emu::Nanoseconds time, std::uint8_t received) {
  switch (phase_) {
    case RunPhase::kErasing:
      if (++erase_reports_ < EraseReportCount) return;
      End(time, Signed(received));
      if (Signed(received) == kStatusErased) {
        sent_ = 0;
        last_progress_ = time;
        Begin(time, RunPhase::kImage);
      } else {
        stopped_ = true;
      }
      return;
    case RunPhase::kImage:
      if (received == XoffByte && !paused_) {
        paused_ = true;
        pause_began_ = time;
        ++pauses_;
      }
      if (received == XonByte) EndPause(time);
      if (IsFlowControl(received)) return;
      // A report in the middle of the image ends the stage.
      End(time, Signed(received));
      stopped_ = true;
      return;
    case RunPhase::kVerdict: {
      if (IsFlowControl(received)) return;
      const int verdict = Signed(received);
      End(time, verdict);
      ++stages_done_;
      if (verdict != kStatusSuccess) {
        stopped_ = true;
      } else if (stages_done_ == 1) {
        after_reset_ = true;
        Begin(time, RunPhase::kReset);
      } else {
        code_verdict_good_ = true;
      }
      return;
    }
    case RunPhase::kConfiguration:
      reply_ += static_cast<char>(received);
      return;
    case RunPhase::kLooking:
      // Once the code stage's flow control is on, XON and XOFF never reach
      // the handshake.
      if (!probe_sent_ || ident_taken_ || (code_stage() && IsFlowControl(received))) return;
      ident_.push_back(received);
      if (ident_.size() > IdentByteCount) ident_.erase(ident_.begin());
      return;
    case RunPhase::kIdle:
    case RunPhase::kReset:
      return;
  }
}

void ProtocolObserver::IdentFromPc(std::uint8_t byte) {
  if (!probe_sent_) {
    // The entry sequence holds no probe byte: the first one is the probe.
    if (byte == ProbeByte) {
      probe_sent_ = true;
      ident_.clear();
    }
    return;
  }
  // The PC's first byte after the probe answers the identification.
  ident_taken_ = true;
}

void ProtocolObserver::EndPause(emu::Nanoseconds time) {
  if (!paused_) return;
  paused_ = false;
  longest_pause_ = std::max(longest_pause_, time - pause_began_);
}

void ProtocolObserver::ConfigFromPc(std::uint8_t byte) {
  if (byte == kCommandEnd) {
    // An empty line is no command (the modem gives it no reply): the reply
    // still coming belongs to the command before it.
    if (Trimmed(command_).empty()) return;
    sent_command_ = command_;
    command_open_ = true;
    command_.clear();
    return;
  }
  if (command_.empty()) {
    CloseCommand();
    reply_.clear();
  }
  command_ += static_cast<char>(byte);
}

void ProtocolObserver::CloseCommand() {
  if (!command_open_) return;
  command_open_ = false;
  ++commands_;
  // The reply's lines, less the echo of the command itself.
  const std::string sent = Trimmed(sent_command_);
  std::string last;
  std::string line;
  nlohmann::json lines = nlohmann::json::array();
  for (std::size_t i = 0; i <= reply_.size(); ++i) {
    const char c = i < reply_.size() ? reply_[i] : '\n';
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    const std::string text = Trimmed(line);
    if (!text.empty() && text != sent) {
      last = text;
      lines.push_back(text);
    }
    line.clear();
  }
  replies_.push_back({{"command", sent}, {"reply", std::move(lines)}});
  if (last.empty()) return;
  ++answered_;
  if (last == kErrorResult || last == kNumericErrorResult) errors_.push_back(sent);
}

void ProtocolObserver::Finish(emu::Nanoseconds time) {
  if (phase_ != RunPhase::kIdle) End(time, status_());
}

void MessageTap::Take(const std::uint8_t* bytes, std::size_t count) {
  constexpr std::uint8_t kFirstPrintable = 0x20;
  constexpr std::uint8_t kLastPrintable = 0x7E;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    if (byte == '\n') {
      Flush();
    } else if (byte >= kFirstPrintable && byte <= kLastPrintable) {
      line_ += static_cast<char>(byte);
    }
  }
}

void MessageTap::Flush() {
  const std::size_t first = line_.find_first_not_of(' ');
  if (first != std::string::npos) {
    const std::size_t last = line_.find_last_not_of(' ');
    sink_.Emit(now_(), {{"event", "message"},
                        {"status", status_()},
                        {"text", line_.substr(first, last - first + 1)}});
  }
  line_.clear();
}

}  // namespace tkw::station
