// The virtual clock: one time line for an emulated PC and whatever is on
// the far end of its lines.
#ifndef TKW_WIRE_CLOCK_H
#define TKW_WIRE_CLOCK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace tkw::wire {

// Virtual time in integer nanoseconds since the clock was started.
using Nanoseconds = std::uint64_t;

constexpr Nanoseconds kMicrosecond = 1'000;
constexpr Nanoseconds kMillisecond = 1'000'000;
constexpr Nanoseconds kSecond = 1'000'000'000;

enum class ClockMode {
  kFast,  // as fast as the host can go
  kReal,  // throttled to the wall clock
};

class Clock {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  explicit Clock(ClockMode mode = ClockMode::kFast);

  ClockMode mode() const { return mode_; }
  Nanoseconds Now() const { return now_; }

  // Schedules an action at an absolute time or after a delay. Events due at
  // the same time fire in the order they were scheduled.
  EventId ScheduleAt(Nanoseconds when, Action action);
  EventId ScheduleAfter(Nanoseconds delay, Action action) {
    return ScheduleAt(now_ + delay, std::move(action));
  }
  // Cancelling an event that already fired (or never existed) is harmless.
  void Cancel(EventId id);
  bool Pending(EventId id) const { return ids_.count(id) != 0; }

  // Moves time forward by `delay`, firing every event that falls due on the
  // way, each at its own time.
  void Advance(Nanoseconds delay);
  // Moves time to the next event and fires it (and all others due then), if
  // that event comes no later than `limit`. False when there is none.
  bool AdvanceToNextEvent(Nanoseconds limit);
  std::optional<Nanoseconds> NextEventTime() const;

  // Called while the real clock sleeps, with the wall time it may wait; it
  // may return early (for example when a key arrives). Default: sleep.
  void SetIdleWait(std::function<void(std::chrono::nanoseconds)> wait) {
    idle_wait_ = std::move(wait);
  }
  // The wall time since the clock started, for the real clock; tests give
  // their own, so that a late wake can be played without waiting for one.
  void SetWallClock(std::function<Nanoseconds()> wall) { wall_ = std::move(wall); }

  // The real clock's longest stall so far: the most it was ever found
  // behind the wall clock, however that came about (a sleep that woke
  // late, a pass of the loop that took long, the process stopped or
  // starved). It is looked at each time the clock checks the wall, at
  // least every millisecond of virtual time, and it is what the emulated
  // PC's timing owed the wall at that moment. Always 0 on the fast clock.
  Nanoseconds longest_stall() const { return longest_stall_; }
  // Looks at the wall now rather than at the next check: a run that ends
  // right after a stall (the far end gave up during it) still counts it.
  void CheckStall() {
    if (mode_ == ClockMode::kReal) NoteWall(WallNow());
  }
  // The loop waited `wait` of wall time on purpose for the far end of a
  // line (a host device that takes bytes no faster than its wire): that
  // much of what the clock is behind is the far end's doing, not a stall.
  void ExcuseWait(Nanoseconds wait) { excused_ += wait; }
  // Called with the new longest stall each time one is found, and whether
  // it is the same stall as the last one found, grown since (a process
  // still behind the wall while it ends its run): where that stall began
  // is where it was first found.
  void SetStallHook(std::function<void(Nanoseconds, bool)> hook) {
    stall_hook_ = std::move(hook);
  }

 private:
  void FireDue(Nanoseconds until);
  void Throttle();
  Nanoseconds WallNow() const;
  // Keeps the longest stall, the wall clock reading `wall` now.
  void NoteWall(Nanoseconds wall);

  ClockMode mode_;
  Nanoseconds now_ = 0;
  std::uint64_t next_sequence_ = 1;
  // Keyed by (time, sequence) so that the first entry is the next event.
  std::map<std::pair<Nanoseconds, std::uint64_t>, Action> events_;
  std::map<EventId, std::pair<Nanoseconds, std::uint64_t>> ids_;
  // The first event's time, kept apart so that the common case of an
  // interrupt point with nothing due costs one comparison.
  Nanoseconds next_due_ = ~Nanoseconds{0};

  std::chrono::steady_clock::time_point wall_start_;
  Nanoseconds next_throttle_check_ = 0;
  std::function<void(std::chrono::nanoseconds)> idle_wait_;
  std::function<Nanoseconds()> wall_;
  Nanoseconds longest_stall_ = 0;
  // The part of the clock's lag behind the wall that ExcuseWait accounts
  // for; never more than the lag, so that the clock catching up spends it.
  Nanoseconds excused_ = 0;
  std::function<void(Nanoseconds, bool)> stall_hook_;
  // Stalls are counted from the moment the clock is found behind by more
  // than the throttle's slack until it is found within it again.
  bool in_stall_ = false;
  std::uint64_t stalls_ = 0;
  std::uint64_t longest_stall_number_ = 0;
};

}  // namespace tkw::wire

#endif  // TKW_WIRE_CLOCK_H
