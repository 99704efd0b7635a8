#include "modem/modem_host.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "wire/line_byte.h"

namespace tkw::modem {

namespace {

// The longest the loop sleeps without looking at the clock, so that a
// caller's deadline is kept even with no event pending.
constexpr Nanoseconds kLongestSleep = 100 * wire::kMillisecond;
// Events closer together than this (the flash takes a byte every 40 us)
// are fired in batches: the clock catches up with them all at once, each at
// its own virtual time, and the host is woken a thousand times a second
// rather than at every byte. What the modem sends leaves at most this late;
// a byte from the other side wakes the loop at once.
constexpr Nanoseconds kShortestSleep = wire::kMillisecond;
// The longest pause between two of the modem's bytes that is kept in wall
// time when the process woke late for the first of them.
constexpr Nanoseconds kLongestKeptPause = 50 * wire::kMillisecond;
// Lateness up to this is the loop's own batching of events (kShortestSleep)
// and the host's ordinary wake-up delay, not a stall worth excusing.
constexpr Nanoseconds kStallSlack = wire::kMillisecond;

}  // namespace

ByteTransport::Wake ByteTransport::Wait(Nanoseconds timeout, std::string* reason) {
  const struct timespec limit = {static_cast<time_t>(timeout / wire::kSecond),
                                 static_cast<long>(timeout % wire::kSecond)};
  struct pollfd ready = {fd(), POLLIN, 0};
  const int found = ppoll(&ready, 1, &limit, nullptr);
  if (found < 0) {
    if (errno == EINTR) return Wake::kInterrupted;
    *reason = std::strerror(errno);
    return Wake::kFailed;
  }
  return found > 0 ? Wake::kReadable : Wake::kTimedOut;
}

ModemHost::ModemHost(const ModemDeviceOptions& options,
                     std::unique_ptr<ByteTransport> transport, WallClock wall)
    : options_(options),
      transport_(std::move(transport)),
      wall_(std::move(wall)),
      wall_start_(std::chrono::steady_clock::now()) {
  last_read_at_ = WallNow();
  PowerOn();
}

ModemHost::~ModemHost() {
  // The modem's events refer to it and the runner's to the transport: the
  // modem goes first, then the events, then the transport.
  modem_.reset();
}

Nanoseconds ModemHost::WallNow() const {
  if (wall_) return wall_();
  return static_cast<Nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - wall_start_)
                                      .count());
}

void ModemHost::NoteLook() {
  const Nanoseconds now = WallNow();
  if (look_planned_ && now > look_due_) {
    const Nanoseconds stall = now - look_due_;
    longest_stall_ = std::max(longest_stall_, stall);
    // Before the clock catches up: the modem's events are still where the
    // stall left them.
    // Said in the reports; the stream's silence is excused by the read
    // that follows, which knows whether bytes came meanwhile.
    if (stall > kStallSlack) modem_->NoteOwnStall(stall);
  }
  last_look_ = now;
  look_planned_ = false;
}

void ModemHost::PlanLook(Nanoseconds sleep) {
  look_due_ = last_look_ + sleep;
  look_planned_ = true;
  sleep_allowed_ = std::max(sleep_allowed_, sleep);
}

void ModemHost::FoundEmptyAt(Nanoseconds at) {
  last_read_at_ = at;
  sleep_allowed_ = 0;
}

void ModemHost::CatchUp() {
  // Only as far as the line was last looked at: a process kept away since
  // (preempted between its look and this) cannot tell whether bytes came
  // meanwhile, and the modem's events, its inter-gap limit first, must not
  // pass bytes that may be waiting. The next look places them and says
  // how long it was away.
  const Nanoseconds wall = std::min(WallNow(), last_read_at_);
  if (wall > clock_.Now()) clock_.Advance(wall - clock_.Now());
}

void ModemHost::PowerOn() {
  // The old modem's events go with it; the runner's own events for its
  // peer carry the peer's number and come to nothing.
  modem_.reset();
  CatchUp();
  transmit_idle_at_ = clock_.Now();
  last_placed_at_ = clock_.Now();
  // What the old peer would not take is lost with it.
  unsent_.clear();
  written_any_ = false;
  xoffs_unwritten_ = 0;
  xoff_untaken_ = false;
  xoff_reached_sender_at_ = 0;
  modem_ = std::make_unique<SimulatedModem>(
      clock_, [this](std::uint8_t value, std::uint32_t rate) { Send(value, rate); },
      options_.modem);
}

void ModemHost::Send(std::uint8_t value, std::uint32_t rate) {
  // The byte is on the line from now (or from the end of the one before)
  // for one character time; the other side has it when its stop bit ends.
  const Nanoseconds end =
      std::max(clock_.Now(), transmit_idle_at_) + wire::CharacterTimeAtRate(rate);
  transmit_idle_at_ = end;
  ++transmits_pending_;
  const bool xoff = value == line::kXoff;
  if (xoff) ++xoffs_unwritten_;
  clock_.ScheduleAt(end, [this, value, rate, end, xoff, peer = peers_] {
    Transmit(value, rate, end, peer, xoff);
  });
}

void ModemHost::Transmit(std::uint8_t value, std::uint32_t rate, Nanoseconds end,
                         std::size_t peer, bool xoff) {
  --transmits_pending_;
  // A byte for a peer that has gone is lost on the line, as on a wire.
  if (peer != peers_) {
    if (xoff) --xoffs_unwritten_;
    return;
  }
  if (unsent_.size() >= kUnsentLimit) {
    if (unsent_.front().xoff) --xoffs_unwritten_;
    unsent_.pop_front();
  }
  unsent_.push_back({value, rate, end, xoff});
  WriteUnsent();
}

bool ModemHost::WriteUnsent() {
  while (!unsent_.empty()) {
    const Unsent byte = unsent_.front();
    // Flow control goes at once. Any other byte the modem meant to send
    // after a pause waits out that pause from the byte before, so that a
    // late wake does not run the echo and the identification together
    // before the PC has changed its rate between them.
    // Only short pauses are kept: after a long one the PC is waiting
    // anyway, and a byte written late would only carry its lateness on.
    const bool flow_control = byte.value == line::kXon || byte.value == line::kXoff;
    const Nanoseconds gap = byte.end - last_written_end_;
    if (!flow_control && written_any_ &&
        gap > 2 * wire::CharacterTimeAtRate(byte.rate) && gap <= kLongestKeptPause &&
        WallNow() < last_written_wall_ + gap) {
      return false;
    }
    if (transport_->Write(byte.value, byte.rate) == ByteTransport::Put::kFull) return false;
    unsent_.pop_front();
    written_any_ = true;
    last_written_end_ = byte.end;
    last_written_wall_ = WallNow();
    if (byte.xoff) {
      --xoffs_unwritten_;
      // The clock fires this at the byte's virtual time, which may lie
      // behind the wall: the sender has the XOFF only once it is written,
      // and on a pseudo-terminal only once the other side has read it.
      xoff_untaken_ = true;
      xoff_rate_ = byte.rate;
      CheckXoffTaken();
    }
  }
  return true;
}

void ModemHost::CheckXoffTaken() {
  if (!xoff_untaken_ || !transport_->TakenByTheOtherSide()) return;
  xoff_untaken_ = false;
  xoff_reached_sender_at_ = WallNow() + wire::CharacterTimeAtRate(xoff_rate_);
  reaction_left_ = kSenderReactionBytes;
}

bool ModemHost::TakeWaiting() {
  const Nanoseconds looked_at = WallNow();
  std::string reason;
  switch (transport_->Wait(0, &reason)) {
    case ByteTransport::Wake::kReadable:
      TakeBytes();
      return true;
    case ByteTransport::Wake::kInterrupted:
      return false;
    case ByteTransport::Wake::kTimedOut:
      FoundEmptyAt(looked_at);
      return true;
    case ByteTransport::Wake::kFailed:
      // The wait proper finds it again and says why.
      return true;
  }
  return true;
}

void ModemHost::TakeBytes() {
  read_buffer_.clear();
  std::string reason;
  const ByteTransport::Incoming incoming = transport_->Read(&read_buffer_, &reason);
  const Nanoseconds read_at = WallNow();
  // Everything read now may have come at any time since the last read found
  // the transport empty.
  const Nanoseconds earliest = last_read_at_;
  // The loop meant to look at the line again within the sleep it planned.
  // Whatever else kept it away since the last read (a late wake, or a turn
  // of the loop that the host preempted for seconds) is the modem's own:
  // the bytes may have come at any time in it, and placed late they would
  // make a silence the PC never left.
  const Nanoseconds allowed = earliest + sleep_allowed_;
  const Nanoseconds away = read_at > allowed ? read_at - allowed : 0;
  FoundEmptyAt(read_at);
  if (incoming == ByteTransport::Incoming::kGone) {
    gone_reason_ = reason;
    return;
  }
  if (incoming == ByteTransport::Incoming::kNewPeer) {
    ++peers_;
    PowerOn();
  }
  if (read_buffer_.empty()) return;
  if (away > kStallSlack) {
    longest_stall_ = std::max(longest_stall_, away);
    modem_->ExcuseOwnStall(away);
  }
  const std::uint32_t rate = transport_->IncomingRate(modem_->receiver_rate());
  const Nanoseconds character = wire::CharacterTimeAtRate(rate);
  // The bytes came one character apart at the line's pace, the last just
  // now, as far as the modem's clock still allows. None is placed later than
  // its read: a burst read at once is a burst the sender made, not a queue
  // behind the modem's flow control.
  CheckXoffTaken();
  const std::size_t count = read_buffer_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Nanoseconds back = (count - 1 - i) * character;
    const Nanoseconds came = read_at > back ? std::max(read_at - back, earliest) : earliest;
    const Nanoseconds at = std::max({clock_.Now(), came, last_placed_at_});
    last_placed_at_ = at;
    clock_.ScheduleAt(at, [this, value = read_buffer_[i], rate, earliest, peer = peers_] {
      if (peer == peers_) Deliver(value, rate, earliest);
    });
  }
}

void ModemHost::Deliver(std::uint8_t value, std::uint32_t rate, Nanoseconds earliest) {
  // Whether the sender could have had our XOFF before this byte reached the
  // host, and had already sent the few bytes its transmitter held then: if
  // not, a full buffer is this host's lateness, not the sender's.
  bool excused = xoffs_unwritten_ > 0 || xoff_untaken_ || earliest < xoff_reached_sender_at_;
  if (!excused && reaction_left_ > 0 && modem_->holding_sender()) {
    --reaction_left_;
    excused = true;
  }
  modem_->Receive(value, rate, excused);
}

bool ModemHost::RunFor(std::chrono::nanoseconds wall) {
  NoteLook();
  const Nanoseconds deadline = WallNow() + static_cast<Nanoseconds>(wall.count());
  // The caller is expected back for the next slice at once.
  struct BackAtOnce {
    ModemHost* host;
    ~BackAtOnce() {
      host->last_look_ = host->WallNow();
      host->PlanLook(0);
    }
  } back_at_once{this};
  for (;;) {
    // The process may have been away for a while since it last looked (a
    // busy host, or a caller that runs it in slices): bytes that came
    // meanwhile take their places among the modem's events before the
    // clock passes them, or they would all land at once in its buffer.
    if (!TakeWaiting()) return true;
    CatchUp();
    const bool all_written = WriteUnsent();
    CheckXoffTaken();
    if (transmits_pending_ == 0 && all_written) transport_->FollowReceiver(modem_->receiver_rate());
    if (!transport_->open()) return false;
    const Nanoseconds now = WallNow();
    if (now >= deadline) return true;
    Nanoseconds sleep = std::min(deadline - now, kLongestSleep);
    if (auto next = clock_.NextEventTime()) {
      const Nanoseconds until = *next > clock_.Now() ? *next - clock_.Now() : 0;
      sleep = std::min(sleep, std::max(until, kShortestSleep));
    }
    // Watch for the other side to take the XOFF, or room for what waits.
    if (xoff_untaken_ || !all_written) sleep = std::min(sleep, kShortestSleep);
    PlanLook(sleep);
    const Nanoseconds due = look_due_;
    std::string reason;
    const ByteTransport::Wake wake = transport_->Wait(sleep, &reason);
    NoteLook();
    switch (wake) {
      case ByteTransport::Wake::kInterrupted:
        return true;
      case ByteTransport::Wake::kFailed:
        gone_reason_ = reason;
        return false;
      case ByteTransport::Wake::kReadable:
        // Before the clock catches up, so that the bytes take their places
        // among the modem's own events.
        TakeBytes();
        break;
      case ByteTransport::Wake::kTimedOut:
        // Nothing came: the transport was empty until the wait ended, when
        // it was due to at the latest; a process kept away after that
        // cannot vouch for the time since.
        FoundEmptyAt(std::min(WallNow(), due));
        break;
    }
  }
}

}  // namespace tkw::modem
