/*
 * Keeps a virtual time line that moves only when a caller advances it, running queued actions in
 * time order on the way. In real mode each move also passes a throttle, which waits while virtual
 * time is ahead of the wall and records how far it falls behind. The event map, the id index and
 * the cached first due time must change together.
 */
#include "wire/clock.h"

#include <algorithm>
#include <thread>

namespace tkw::wire {

namespace {
// The real clock sleeps only when it is at least this far ahead of the wall
// clock, so that it never burns a core and never sleeps for nothing.
constexpr Nanoseconds kThrottleSlack = kMillisecond;
}  // namespace

Clock::Clock(ClockMode mode)
    : mode_(mode), wall_start_(std::chrono::steady_clock::now()) {}

Clock::EventId Clock::ScheduleAt(Nanoseconds when, Action action) {
  // A time already past becomes the present, so firing the event cannot turn now_ back.
  if (when < now_) when = now_;
  const EventId id = next_sequence_++;
  const auto key = std::make_pair(when, id);
  events_.emplace(key, std::move(action));
  ids_.emplace(id, key);
  if (when < next_due_) next_due_ = when;
  return id;
}

void Clock::Cancel(EventId id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  events_.erase(it->second);
  ids_.erase(it);
  next_due_ = events_.empty() ? ~Nanoseconds{0} : events_.begin()->first.first;
}

std::optional<Nanoseconds> Clock::NextEventTime() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.first;
}

void Clock::FireDue(Nanoseconds until) {
  while (next_due_ <= until) {
    // The event leaves both maps and next_due_ is refreshed before its action runs, so the action
    // may itself schedule or cancel events.
    auto node = events_.extract(events_.begin());
    ids_.erase(node.key().second);
    next_due_ = events_.empty() ? ~Nanoseconds{0} : events_.begin()->first.first;
    now_ = node.key().first;
    if (mode_ == ClockMode::kReal) Throttle();
    node.mapped()();
  }
}

void Clock::Advance(Nanoseconds delay) {
  const Nanoseconds target = now_ + delay;
  FireDue(target);
  now_ = target;
  if (mode_ == ClockMode::kReal) Throttle();
}

bool Clock::AdvanceToNextEvent(Nanoseconds limit) {
  auto next = NextEventTime();
  if (!next || *next > limit) return false;
  FireDue(*next);
  if (now_ < *next) now_ = *next;
  if (mode_ == ClockMode::kReal) Throttle();
  return true;
}

Nanoseconds Clock::WallNow() const {
  if (wall_) return wall_();
  const auto wall = std::chrono::steady_clock::now() - wall_start_;
  return static_cast<Nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

void Clock::NoteWall(Nanoseconds wall) {
  const Nanoseconds lag = wall > now_ ? wall - now_ : 0;
  // With a lag of 7 ms and 4 ms excused, the stall is 3 ms; once the lag falls to 2 ms, the excuse
  // shrinks to 2 ms too.
  excused_ = std::min(excused_, lag);
  const Nanoseconds stall = lag - excused_;
  if (stall <= kThrottleSlack) {
    in_stall_ = false;
  } else if (!in_stall_) {
    in_stall_ = true;
    ++stalls_;
  }
  if (stall <= longest_stall_) return;
  // Stall numbers start at 1, so 0 marks a record set within the slack.
  const bool same = in_stall_ && longest_stall_number_ == stalls_;
  longest_stall_ = stall;
  longest_stall_number_ = in_stall_ ? stalls_ : 0;
  if (stall_hook_) stall_hook_(longest_stall_, same);
}

void Clock::Throttle() {
  if (now_ < next_throttle_check_) return;
  const Nanoseconds wall_ns = WallNow();
  NoteWall(wall_ns);
  // A lead of 1.5 ms is waited out, while 0.5 ms is carried to a later check.
  if (now_ >= wall_ns + kThrottleSlack) {
    const auto ahead = std::chrono::nanoseconds(now_ - wall_ns);
    if (idle_wait_) {
      idle_wait_(ahead);
    } else {
      std::this_thread::sleep_for(ahead);
    }
    // A sleep that wakes late is the commonest stall: seen at once.
    NoteWall(WallNow());
  }
  next_throttle_check_ = now_ + kThrottleSlack;
}

}  // namespace tkw::wire
