/*
 * Turns bytes from a host descriptor into scan codes sent to the emulated keyboard controller. On
 * a terminal, waits, idle sleeps and a recurring clock event all gather bytes in host_bytes_, but
 * only the event's Poll() types them. Other input is read one byte at a time, when a wait or an
 * empty poll asks and no earlier key is still unused. Both read paths set input_ended_, which
 * stays set; the run is aborted for it only once NothingOnTheWay() shows that the last keys have
 * been used up.
 */
#include "emulator/host_keys.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "emulator/scan_codes.h"
#include "emulator/terminal.h"

namespace tkw::emu {

namespace {
constexpr std::size_t kTerminalReadChunk = 64;
constexpr std::uint8_t kCtrlC = 0x03;
}  // namespace

bool RepeatedCtrlC::Press(Time now) {
  presses_.push_back(now);
  while (!presses_.empty() && now - presses_.front() > kWithin) presses_.pop_front();
  // A press exactly kWithin old still counts. Presses at 0, 1.5 and 2.1 s give false, as the first
  // has dropped out; one more at 3.4 s makes three within 1.9 s and gives true.
  if (presses_.size() > static_cast<std::size_t>(kPresses)) presses_.pop_front();
  return presses_.size() == static_cast<std::size_t>(kPresses);
}

HostKeyInput::HostKeyInput(Machine& machine, Keyboard8042& controller, int input_fd,
                           std::function<bool()> keys_held)
    : machine_(machine),
      controller_(controller),
      input_fd_(input_fd),
      keys_held_(std::move(keys_held)) {
  terminal_ = host_terminal::EnterRawMode(input_fd_);
  host_terminal::InstallSignalHandlers();
  if (terminal_) {
    machine_.AddShutdownHook([] { host_terminal::RestoreAll(); });
    if (machine_.clock().mode() == ClockMode::kReal) {
      // The real clock's sleeps wait on the terminal instead, so that a key
      // ends them.
      machine_.clock().SetIdleWait([this](std::chrono::nanoseconds wait) {
        // ReadTerminal() returns at once after the end of input, so without a real sleep here the
        // idle wait would take no time and spin.
        if (input_ended_) {
          std::this_thread::sleep_for(wait);
          return;
        }
        // A timespec holds less than a second in its nanosecond part: 1.5 s becomes 1 and
        // 500,000,000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const struct timespec timeout = {
            static_cast<time_t>(seconds.count()),
            static_cast<long>((wait - seconds).count())};
        ReadTerminal(&timeout);
      });
    }
  } else {
    host_terminal::CatchInterrupts(true);
  }
  SchedulePoll();
}

HostKeyInput::~HostKeyInput() {
  // The event and the idle wait both capture this, so they must be gone before the object is.
  if (poll_event_) machine_.clock().Cancel(*poll_event_);
  if (terminal_) {
    if (machine_.clock().mode() == ClockMode::kReal) machine_.clock().SetIdleWait(nullptr);
    host_terminal::LeaveRawMode();
  } else {
    host_terminal::CatchInterrupts(false);
  }
  host_terminal::RemoveSignalHandlers();
}

void HostKeyInput::WaitForKeyPass() {
  if (!terminal_) {
    FetchFromStream();
  } else if (machine_.clock().mode() == ClockMode::kFast && NothingOnTheWay()) {
    // Nothing else can happen before a key that matters to the wait; block
    // on the terminal rather than spin the fast clock.
    ReadTerminal(nullptr);
  }
  // Tested after the fetch, which may itself have just found the end. Keys already under way still
  // reach the program first.
  if (input_ended_ && NothingOnTheWay()) AbortAtEndOfInput();
}

void HostKeyInput::FetchAfterEmptyPoll() {
  if (!terminal_) FetchFromStream();
}

void HostKeyInput::SchedulePoll() {
  const Nanoseconds interval = terminal_ ? kTerminalPollInterval : kInterruptPollInterval;
  poll_event_ = machine_.clock().ScheduleAfter(interval, [this] { Poll(); });
}

void HostKeyInput::Poll() {
  // The event has fired, so its id is spent; SchedulePoll() at the end stores the next one.
  poll_event_.reset();
  if (terminal_) {
    const struct timespec now = {0, 0};
    ReadTerminal(&now);
  } else {
    TakeHostInterrupt();
  }
  if (!host_bytes_.empty()) {
    for (std::uint8_t byte : host_bytes_) controller_.Send(ScanCodesForByte(byte));
    host_bytes_.clear();
    machine_.NoteActivity();
  }
  SchedulePoll();
}

void HostKeyInput::ReadTerminal(const struct timespec* timeout) {
  if (input_ended_) return;
  struct pollfd ready = {input_fd_, POLLIN, 0};
  // A signal also ends the wait, even one without a timeout, so callers must be ready to return
  // with no byte read.
  if (ppoll(&ready, 1, timeout, nullptr) <= 0) return;
  std::uint8_t bytes[kTerminalReadChunk];
  const ssize_t n = read(input_fd_, bytes, sizeof bytes);
  if (n > 0) {
    host_bytes_.insert(host_bytes_.end(), bytes, bytes + n);
    for (ssize_t i = 0; i < n; ++i) {
      // The byte stays in host_bytes_ as well, so the program still gets its Ctrl-C key.
      if (bytes[i] == kCtrlC) NoteCtrlC();
    }
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // Hung up: no key can come any more.
    input_ended_ = true;
  }
}

void HostKeyInput::TakeHostInterrupt() {
  if (host_terminal::TakeInterrupt()) {
    controller_.Send(CtrlBreakScanCodes());
    machine_.NoteActivity();
    NoteCtrlC();
  }
}

void HostKeyInput::NoteCtrlC() {
  if (ctrl_c_.Press(std::chrono::steady_clock::now())) {
    // Ends the run as a SIGINT from outside would, at the next interrupt
    // point, and says why.
    host_terminal::RequestStop(SIGINT, host_terminal::StopCause::kRepeatedCtrlC);
  }
}

bool HostKeyInput::NothingOnTheWay() const {
  return !keys_held_() && controller_.Idle() && host_bytes_.empty();
}

void HostKeyInput::FetchFromStream() {
  // Stopping while a key is under way keeps the stream from running ahead of the program.
  if (input_ended_ || !NothingOnTheWay()) return;
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t n = read(input_fd_, &byte, 1);
    if (n == 1) {
      controller_.Send(ScanCodesForByte(byte));
      return;
    }
    // End of input has no errno of its own; 0 matches neither retry case and falls through to
    // input_ended_.
    const int error = n < 0 ? errno : 0;
    if (error == EINTR || error == EAGAIN) {
      if (host_terminal::TakeInterrupt()) {
        controller_.Send(CtrlBreakScanCodes());
        NoteCtrlC();
        return;
      }
      // The run is asked to end: the next interrupt point ends it.
      if (host_terminal::PendingStop() != 0) return;
      if (error == EINTR) continue;
      // Someone made the descriptor non-blocking; wait as a read would.
      struct pollfd ready = {input_fd_, POLLIN, 0};
      // A signal breaks this off too; the next read then fails again and the interrupt and stop
      // tests above get their turn.
      poll(&ready, 1, -1);
      continue;
    }
    input_ended_ = true;
    return;
  }
}

void HostKeyInput::NotePollAnswer(bool key) {
  if (key) {
    empty_polls_since_.reset();
    return;
  }
  const Nanoseconds now = machine_.clock().Now();
  // Polls at 0, 50 and 120 ms are one run from 0; the next at 230 ms comes 110 ms later and starts
  // a new one.
  if (!empty_polls_since_ || now - last_empty_poll_ > kPollRunGap) {
    empty_polls_since_ = now;
  }
  last_empty_poll_ = now;
  const Nanoseconds run = now - *empty_polls_since_;
  if (input_ended_ && NothingOnTheWay() && run >= kEndOfInputPollLimit) {
    AbortAtEndOfInput();
  }
  if (terminal_ && machine_.clock().mode() == ClockMode::kFast &&
      run >= kFastIdleAfter && NothingOnTheWay()) {
    const struct timespec wait = {0, kFastIdleWaitMilliseconds * static_cast<long>(kMillisecond)};
    ReadTerminal(&wait);
  }
}

void HostKeyInput::AbortAtEndOfInput() {
  machine_.Abort("tkw: the program waits for a key, but standard input has ended",
                 kEndOfInputExitCode);
}

}  // namespace tkw::emu
