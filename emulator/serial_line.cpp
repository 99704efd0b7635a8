#include "emulator/serial_line.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "emulator/line_writer.h"

namespace tkw::emu {

// ---- trace ----------------------------------------------------------------------

std::unique_ptr<LineTrace> LineTrace::OpenFile(const std::string& path,
                                               std::string* reason) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    if (reason != nullptr) *reason = std::strerror(errno);
    return nullptr;
  }
  // Off the emulated PC's loop: a disk that holds up a write must not hold
  // up the line. A trace that stops short must not pass for a whole one:
  // the first failure is kept for Finish, whose caller says so.
  auto writer = std::make_shared<LineWriter>(fd, /*owns=*/true);
  return std::make_unique<LineTrace>(
      [writer](std::string_view line) { writer->Write(line); },
      [writer] { return writer->Flush(); });
}

void LineTrace::Write(const char* text) { sink_(text); }

namespace {

constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kLastPrintable = 0x7E;

int FormatTime(char* out, std::size_t size, Nanoseconds time) {
  return std::snprintf(out, size, "%" PRIu64 ".%09" PRIu64, time / kSecond,
                       time % kSecond);
}

int FormatByte(char* out, std::size_t size, const char* direction,
               LineByte byte) {
  if (byte.value >= kFirstPrintable && byte.value <= kLastPrintable) {
    return std::snprintf(out, size, " %s %" PRIu32 " %02X '%c'", direction,
                         byte.rate, byte.value, byte.value);
  }
  return std::snprintf(out, size, " %s %" PRIu32 " %02X -", direction,
                       byte.rate, byte.value);
}

}  // namespace

void LineTrace::FromPc(Nanoseconds time, const std::string& line,
                       LineByte byte) {
  char text[128];
  int used = FormatTime(text, sizeof text, time);
  used += std::snprintf(text + used, sizeof text - used, " %s", line.c_str());
  used += FormatByte(text + used, sizeof text - used, "PC>", byte);
  std::snprintf(text + used, sizeof text - used, "\n");
  Write(text);
}

void LineTrace::ToPc(Nanoseconds time, const std::string& line, LineByte byte,
                     bool garbled, std::uint8_t received) {
  char text[128];
  int used = FormatTime(text, sizeof text, time);
  used += std::snprintf(text + used, sizeof text - used, " %s", line.c_str());
  used += FormatByte(text + used, sizeof text - used, "PC<", byte);
  if (garbled) {
    used += std::snprintf(text + used, sizeof text - used, " garbled %02X",
                          received);
  }
  std::snprintf(text + used, sizeof text - used, "\n");
  Write(text);
}

void LineTrace::Rate(Nanoseconds time, const std::string& line,
                     std::uint32_t rate) {
  char text[96];
  int used = FormatTime(text, sizeof text, time);
  std::snprintf(text + used, sizeof text - used, " %s rate %" PRIu32 "\n",
                line.c_str(), rate);
  Write(text);
}

void LineTrace::Noise(Nanoseconds time, const std::string& line,
                      LineDirection direction, const NoiseEffect& effect,
                      std::uint8_t sent) {
  const char* way = direction == LineDirection::kFromPc ? "PC>" : "PC<";
  char text[128];
  int used = FormatTime(text, sizeof text, time);
  used += std::snprintf(text + used, sizeof text - used, " %s noise %s", line.c_str(), way);
  switch (effect.kind) {
    case NoiseKind::kFlip:
      std::snprintf(text + used, sizeof text - used, " flip %02X %02X\n", sent, effect.value);
      break;
    case NoiseKind::kDrop:
      std::snprintf(text + used, sizeof text - used, " drop %02X\n", sent);
      break;
    case NoiseKind::kInsert:
      std::snprintf(text + used, sizeof text - used, " insert %02X\n", effect.value);
      break;
    case NoiseKind::kNone:
      return;
  }
  Write(text);
}

void LineTrace::AdapterRelease(Nanoseconds time, const std::string& line,
                               std::size_t count, bool full) {
  char text[96];
  int used = FormatTime(text, sizeof text, time);
  std::snprintf(text + used, sizeof text - used, " %s adapter release %zu %s\n",
                line.c_str(), count, full ? "full" : "timer");
  Write(text);
}

void LineTrace::End(Nanoseconds time, int status, int exit_code) {
  char text[96];
  int used = FormatTime(text, sizeof text, time);
  std::snprintf(text + used, sizeof text - used, " - end status %d exit %d\n", status, exit_code);
  Write(text);
}

// ---- line -----------------------------------------------------------------------

SerialLine::SerialLine(Clock& clock, Uart8250& uart, std::string name)
    : clock_(clock), uart_(uart), name_(std::move(name)) {
  uart_.SetTransmitOutput(
      [this](std::uint8_t value, std::uint32_t rate) { FromUart(value, rate); });
  uart_.SetRateObserver([this](std::uint32_t rate) { UartRateChanged(rate); });
}

SerialLine::~SerialLine() {
  for (Clock::EventId id : in_flight_) clock_.Cancel(id);
  for (Clock::EventId id : releases_) clock_.Cancel(id);
  clock_.Cancel(packet_timer_);
  clock_.Cancel(adapter_tx_event_);
  uart_.SetTransmitOutput(nullptr);
  uart_.SetRateObserver(nullptr);
}

void SerialLine::SetTrace(LineTrace* trace) {
  trace_ = trace;
  if (trace_) trace_->Rate(clock_.Now(), name_, uart_.rate());
}

void SerialLine::SendFromPeer(std::uint8_t value, std::uint32_t rate) {
  const NoiseEffect noise =
      noise_ ? noise_->Next(LineDirection::kToPc, value) : NoiseEffect{};
  if (noise.kind == NoiseKind::kInsert) {
    // The extra byte takes a character time of its own after this one.
    ScheduleArrival(LineByte{value, rate}, NoiseEffect{});
    ScheduleArrival(LineByte{noise.value, rate}, noise);
    return;
  }
  ScheduleArrival(LineByte{value, rate}, noise);
}

void SerialLine::ScheduleArrival(LineByte byte, NoiseEffect noise) {
  const Nanoseconds start = std::max(clock_.Now(), peer_idle_at_);
  peer_idle_at_ = start + CharacterTimeAtRate(byte.rate);
  in_flight_.push_back(clock_.ScheduleAt(peer_idle_at_, [this, byte, noise] {
    in_flight_.pop_front();
    Arrive(byte, noise);
  }));
}

void SerialLine::Arrive(LineByte byte, NoiseEffect noise) {
  if (noise.kind == NoiseKind::kNone) {
    Deliver(byte);
    return;
  }
  if (trace_) trace_->Noise(clock_.Now(), name_, LineDirection::kToPc, noise, byte.value);
  switch (noise.kind) {
    case NoiseKind::kFlip:
      Deliver(LineByte{noise.value, byte.rate});
      break;
    case NoiseKind::kInsert:
      Deliver(byte);
      break;
    case NoiseKind::kDrop:
    case NoiseKind::kNone:
      break;
  }
}

void SerialLine::Deliver(LineByte byte) {
  // With an adapter, its receiver reads the wire; it follows the UART's rate.
  const std::uint32_t receive_rate = uart_.rate();
  const bool garbled = byte.rate != receive_rate;
  const ReadByte read{byte, garbled,
                      garbled ? GarbleByte(byte.value, byte.rate, receive_rate) : byte.value};
  if (adapter_) {
    Hold(read);
  } else {
    DeliverRead(read);
  }
}

void SerialLine::DeliverRead(const ReadByte& read) {
  if (trace_) trace_->ToPc(clock_.Now(), name_, read.byte, read.garbled, read.received);
  if (observer_) observer_->ToPc(clock_.Now(), read.received);
  uart_.ReceiveFromLine(read.received, read.garbled);
}

// ---- the adapter --------------------------------------------------------------

void SerialLine::SetAdapter(const AdapterConfig* config) {
  if (config == nullptr) {
    adapter_.reset();
  } else {
    adapter_ = *config;
  }
}

std::size_t SerialLine::BytesOnTheirWay() const {
  return adapter_tx_.size() + waiting_for_room_.size();
}

void SerialLine::Hold(const ReadByte& read) {
  packet_.push_back(read);
  if (packet_.size() >= adapter_->packet) {
    clock_.Cancel(packet_timer_);
    packet_timer_ = 0;
    ReleasePacket(true);
    return;
  }
  if (packet_.size() == 1) {
    packet_timer_ = clock_.ScheduleAfter(adapter_->latency, [this] {
      packet_timer_ = 0;
      ReleasePacket(false);
    });
  }
}

void SerialLine::ReleasePacket(bool full) {
  if (trace_) trace_->AdapterRelease(clock_.Now(), name_, packet_.size(), full);
  // The host has the whole packet at once; the bytes reach the UART one
  // character apart, as a host device's do.
  for (const ReadByte& read : packet_) {
    const Nanoseconds at = std::max(clock_.Now(), release_idle_at_);
    release_idle_at_ = at + CharacterTimeAtRate(read.byte.rate);
    auto id = std::make_shared<Clock::EventId>(0);
    *id = clock_.ScheduleAt(at, [this, read, id] {
      releases_.erase(*id);
      DeliverRead(read);
    });
    releases_.insert(*id);
  }
  packet_.clear();
}

void SerialLine::AdapterTake(LineByte byte) {
  if (adapter_tx_.size() < adapter_->tx_buffer) {
    adapter_tx_.push_back(byte);
  } else {
    waiting_for_room_.push_back(byte);
  }
  if (adapter_tx_event_ == 0) AdapterSendNext();
}

void SerialLine::AdapterSendNext() {
  if (adapter_tx_.empty()) return;
  const LineByte byte = adapter_tx_.front();
  adapter_tx_event_ = clock_.ScheduleAfter(CharacterTimeAtRate(byte.rate), [this] {
    adapter_tx_event_ = 0;
    const LineByte sent = adapter_tx_.front();
    adapter_tx_.pop_front();
    if (!waiting_for_room_.empty()) {
      adapter_tx_.push_back(waiting_for_room_.front());
      waiting_for_room_.pop_front();
    }
    ToFarEnd(sent);
    AdapterSendNext();
  });
}

// ---- toward the far end ----------------------------------------------------------

void SerialLine::FromUart(std::uint8_t value, std::uint32_t rate) {
  const LineByte byte{value, rate};
  if (trace_) trace_->FromPc(clock_.Now(), name_, byte);
  if (observer_) observer_->FromPc(clock_.Now(), byte);
  if (adapter_) {
    AdapterTake(byte);
    return;
  }
  ToFarEnd(byte);
}

void SerialLine::ToFarEnd(LineByte byte) {
  if (noise_) {
    PassToPeer(byte);
    return;
  }
  if (peer_) peer_->Receive(byte);
}

void SerialLine::PassToPeer(LineByte byte) {
  const NoiseEffect noise = noise_->Next(LineDirection::kFromPc, byte.value);
  if (noise.kind != NoiseKind::kNone && trace_) {
    trace_->Noise(clock_.Now(), name_, LineDirection::kFromPc, noise, byte.value);
  }
  if (!peer_) return;
  switch (noise.kind) {
    case NoiseKind::kNone:
      peer_->Receive(byte);
      break;
    case NoiseKind::kFlip:
      peer_->Receive(LineByte{noise.value, byte.rate});
      break;
    case NoiseKind::kDrop:
      break;
    case NoiseKind::kInsert:
      peer_->Receive(byte);
      peer_->Receive(LineByte{noise.value, byte.rate});
      break;
  }
}

void SerialLine::UartRateChanged(std::uint32_t rate) {
  if (trace_) trace_->Rate(clock_.Now(), name_, rate);
  if (peer_) peer_->UartRateChanged(rate);
}

}  // namespace tkw::emu
