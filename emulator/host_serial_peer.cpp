#include "emulator/host_serial_peer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tkw::emu {

namespace {
constexpr std::size_t kWriteChunk = 256;
}  // namespace

HostSerialPeer::HostSerialPeer(Clock& clock, SerialLine& line,
                               std::unique_ptr<HostSerialDevice> device)
    : clock_(clock), line_(line), device_(std::move(device)) {
  path_ = device_->path();
  device_rate_ = device_->rate();
  line_.Attach(this);
  UartRateChanged(line_.uart().rate());
  SchedulePoll();
}

HostSerialPeer::~HostSerialPeer() {
  clock_.Cancel(poll_event_);
  if (line_.peer() == this) line_.Attach(nullptr);
}

void HostSerialPeer::Receive(LineByte byte) {
  if (!device_) return;
  pending_output_.push_back(byte.value);
  if (pending_output_.size() >= kWriteBatch) FlushPending();
  if (pending_output_.size() >= kPendingOutputLimit) HoldForDevice();
}

void HostSerialPeer::HoldForDevice() {
  const auto start = std::chrono::steady_clock::now();
  while (device_ && pending_output_.size() >= kPendingOutputLimit) {
    if (std::chrono::steady_clock::now() - start >= kDeviceStallLimit) {
      Lose("took no bytes for " + std::to_string(kDeviceStallLimit.count()) + " s");
      return;
    }
    const auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The far end's stall, not the machine's (FlushPending excuses its own
    // waits for the wire).
    clock_.ExcuseWait(static_cast<Nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             before)
            .count()));
    FlushPending();
  }
}

void HostSerialPeer::UartRateChanged(std::uint32_t rate) {
  if (!device_) return;
  // Bytes the UART finished at the old rate leave at it: out of the
  // machine, and off the wire before the device switches. (A device's
  // output queue is also waited for, but a pseudo-terminal has none to
  // show, and an adapter's own buffer is not counted in it.)
  FlushPending();
  if (!device_) return;
  const auto now = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(std::min(wire_free_at_, now + kWireLead + std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_))));
  std::string reason;
  if (device_->SetRate(rate, &reason)) {
    device_rate_ = rate;
  } else if (rate_problem_.empty()) {
    rate_problem_ = "cannot run at " + std::to_string(rate) + " bit/s (" + reason +
                    "); it stayed at " + std::to_string(device_rate_) + " bit/s";
  }
}

void HostSerialPeer::Finish() {
  clock_.Cancel(poll_event_);
  poll_event_ = 0;
  // A device whose buffer is full takes the rest as it sends.
  const auto give_up = std::chrono::steady_clock::now() + kDrainMargin +
                       std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_) *
                                                pending_output_.size());
  FlushPending();
  while (device_ && !pending_output_.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FlushPending();
  }
  if (!device_) return;
  const int queued = device_->OutputQueued();
  const auto takes = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_) * (queued + pending_output_.size())));
  if (!device_->Drain(takes + kDrainMargin)) {
    drain_problem_ = "did not send its last bytes in " +
                     std::to_string((takes + kDrainMargin).count()) +
                     " ms; they were discarded";
  }
}

void HostSerialPeer::SchedulePoll() {
  poll_event_ = clock_.ScheduleAfter(kPollInterval, [this] { Poll(); });
}

void HostSerialPeer::Poll() {
  poll_event_ = 0;
  if (!device_) return;
  FlushPending();
  if (!device_) return;
  read_buffer_.clear();
  std::string reason;
  const bool alive = device_->Read(&read_buffer_, &reason);
  // A stall is seen before what came during it is delivered: the far end's
  // answer to it (its limit running out) then finds the run where it stalled.
  if (!read_buffer_.empty()) clock_.CheckStall();
  for (std::size_t i = 0; i < read_buffer_.size(); ++i) {
    const LineByte byte{read_buffer_[i], device_rate_};
    if (i == 0 && line_.PeerIdleAt() <= clock_.Now()) {
      // Its time on the wire is over: the device has it complete. Holding
      // it for another character time would only make the program late in
      // switching rates after an answer, which the far end does not wait
      // for.
      line_.ArriveNow(byte);
    } else {
      // The line paces the rest: each ends a character after the one
      // before it.
      line_.SendFromPeer(byte.value, byte.rate);
    }
  }
  bytes_from_device_ += read_buffer_.size();
  if (!alive) {
    Lose(reason);
    return;
  }
  SchedulePoll();
}

std::size_t HostSerialPeer::WaitForWire(std::size_t wanted) {
  const auto character = std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_));
  // As many as kWireLead holds (one at least, at a slow rate), in one
  // write after one wait: a machine that lags the wall clock is held back
  // here at every write, so the waits must not be a byte at a time.
  const auto fit = static_cast<std::size_t>(kWireLead / character);
  const std::size_t count = std::clamp<std::size_t>(fit, 1, wanted);
  const auto span = static_cast<std::int64_t>(count) * character;
  const auto now = std::chrono::steady_clock::now();
  // Never longer than the bytes themselves take, whatever the wall clock
  // did since the last write.
  const auto ready = std::min(wire_free_at_ + span - kWireLead, now + span);
  if (ready > now) {
    std::this_thread::sleep_until(ready);
    // Held to the wire's pace, the machine falls behind the wall when the
    // device had stopped taking bytes (a far end that did not read): that
    // is the far end's stall, not the machine's.
    clock_.ExcuseWait(static_cast<Nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ready - now).count()));
  }
  return count;
}

void HostSerialPeer::FlushPending() {
  while (device_ && !pending_output_.empty()) {
    std::uint8_t chunk[kWriteChunk];
    const std::size_t size =
        WaitForWire(std::min(pending_output_.size(), sizeof chunk));
    std::copy_n(pending_output_.begin(), size, chunk);
    std::size_t written = 0;
    std::string reason;
    if (!device_->Write(chunk, size, &written, &reason)) {
      Lose(reason);
      return;
    }
    pending_output_.erase(pending_output_.begin(),
                          pending_output_.begin() + static_cast<std::ptrdiff_t>(written));
    bytes_to_device_ += written;
    const auto now = std::chrono::steady_clock::now();
    wire_free_at_ = std::max(wire_free_at_, now) +
                    std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_) * written);
    if (written < size) return;  // full; the next poll tries again
  }
}

void HostSerialPeer::Lose(const std::string& reason) {
  gone_reason_ = reason;
  clock_.Cancel(poll_event_);
  poll_event_ = 0;
  pending_output_.clear();
  device_.reset();
  if (gone_handler_) gone_handler_();
}

}  // namespace tkw::emu
