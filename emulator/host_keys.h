// Where the emulated PC's keys come from: the host's standard input. A
// terminal is put into raw mode and read as keys are typed; anything else is
// read a byte at a time when a key is wanted, with a host SIGINT taken as
// Ctrl-Break. Each byte is typed on the 8042 as the scan codes that give it.
//
// It also knows when no key can come any more, and ends a wait for one
// instead of letting it hang.
#ifndef TKW_EMULATOR_HOST_KEYS_H
#define TKW_EMULATOR_HOST_KEYS_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>

#include "emulator/i8042.h"
#include "emulator/machine.h"

namespace tkw::emu {

// The way out of a run for a person at the terminal, where one Ctrl-C is a
// key of the PC (and the keyboard lock swallows it, as on DOS): three
// within two seconds of wall time end the run. Times are given, so that
// the rule can be checked without waiting.
class RepeatedCtrlC {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr int kPresses = 3;
  static constexpr std::chrono::milliseconds kWithin{2'000};
  // True on the press that makes kPresses within kWithin.
  bool Press(Time now);

 private:
  // The latest presses, oldest first.
  std::deque<Time> presses_;
};

class HostKeyInput {
 public:
  // A wait for a key that standard input can no longer give.
  static constexpr int kEndOfInputExitCode = 66;
  // 0Bh answering "no key" at end of input for this long, each call within
  // kPollRunGap of the one before, is a wait that can never end.
  static constexpr Nanoseconds kEndOfInputPollLimit = 3 * kSecond;
  static constexpr Nanoseconds kPollRunGap = 100 * kMillisecond;

  // `keys_held` tells whether the layers above still hold a key (the BIOS
  // buffer, a scan code DOS owes its caller): while one waits, nothing needs
  // reading.
  HostKeyInput(Machine& machine, Keyboard8042& controller, int input_fd,
               std::function<bool()> keys_held);
  ~HostKeyInput();
  HostKeyInput(const HostKeyInput&) = delete;
  HostKeyInput& operator=(const HostKeyInput&) = delete;

  bool terminal() const { return terminal_; }

  // One pass of a wait for a key (DOS function 07h): fetches what may come,
  // and ends the run when nothing ever can.
  void WaitForKeyPass();
  // DOS function 0Bh found no key: fetches the next one when input is not a
  // terminal. Call NotePollAnswer(false) after it.
  void FetchAfterEmptyPoll();
  // Every 0Bh answer and every key 07h takes: a long run of "no key" at end
  // of input ends the run, and on the fast clock a run of polls waits on
  // the terminal rather than spin.
  void NotePollAnswer(bool key);
  void NoteKeyTaken() { empty_polls_since_.reset(); }

 private:
  // A terminal: typed keys are read as they come, on a recurring event.
  static constexpr Nanoseconds kTerminalPollInterval = kMillisecond;
  // Not a terminal: bytes are read on demand; a host SIGINT is looked for
  // this often.
  static constexpr Nanoseconds kInterruptPollInterval = 10 * kMillisecond;
  // On the fast clock a program polling 0Bh for a typist would spin the
  // host; after this much virtual time of polling, each poll waits on the
  // terminal for a little wall time instead.
  static constexpr Nanoseconds kFastIdleAfter = 100 * kMillisecond;
  static constexpr int kFastIdleWaitMilliseconds = 10;

  void SchedulePoll();
  void Poll();
  // Reads what the terminal has ready into host_bytes_, waiting for it at
  // most `timeout` (forever when null).
  void ReadTerminal(const struct timespec* timeout);
  void TakeHostInterrupt();
  // A Ctrl-C typed at the terminal, as a byte or as the terminal's SIGINT.
  void NoteCtrlC();
  // Not a terminal: the next byte, when nothing is buffered or on its way.
  void FetchFromStream();
  bool NothingOnTheWay() const;
  [[noreturn]] void AbortAtEndOfInput();

  Machine& machine_;
  Keyboard8042& controller_;
  int input_fd_;
  std::function<bool()> keys_held_;
  bool terminal_ = false;
  bool input_ended_ = false;
  std::optional<Clock::EventId> poll_event_;
  // Read from the terminal, not yet typed on the keyboard.
  std::deque<std::uint8_t> host_bytes_;
  RepeatedCtrlC ctrl_c_;
  // The current unbroken run of 0Bh calls that found no key.
  std::optional<Nanoseconds> empty_polls_since_;
  Nanoseconds last_empty_poll_ = 0;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_HOST_KEYS_H
