// The host terminal the emulated PC borrows: its keyboard side put into raw
// mode for the PC's keyboard, its screen side drawn on by the PC's console.
// Whatever is changed here is given back as it was found on every way out:
// a normal end, any exit code, a terminating signal, and a fatal one.
//
// The state lives at process level on purpose: a signal handler has to find
// it, and it may only use async-signal-safe calls, so everything it needs
// (the saved termios, what was changed on the screen) is kept ready here.
#ifndef TKW_EMULATOR_TERMINAL_H
#define TKW_EMULATOR_TERMINAL_H

#include <signal.h>

#include <string_view>

namespace tkw::emu::host_terminal {

// Escape sequences the console uses on the screen terminal, and the ones
// that give it back.
constexpr std::string_view kResetColours = "\x1b[0m";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
// 1049 also saves the cursor on entry and restores it on exit, so the main
// screen's text and cursor come back as the console left them.
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";

// ---- keys ----------------------------------------------------------------
// Puts the terminal on `fd` into raw mode: no echo, no line editing, no
// signals from keys, no XON/XOFF, CR not turned into LF; output processing is
// left alone. False (and nothing changed) when `fd` is not a terminal.
bool EnterRawMode(int fd);
// Back to the settings found by EnterRawMode.
void LeaveRawMode();
bool InRawMode();

// ---- screen --------------------------------------------------------------
// The terminal the console draws on. Restoring it writes the reset sequence
// there.
void AttachScreen(int fd);
// Restores the screen, then forgets it.
void DetachScreen();
// What the console has changed on the screen. Marked before the sequence is
// written, so that a signal arriving in between still undoes it.
void MarkAlternateScreen(bool on);
bool AlternateScreenMarked();
// Something is about to be drawn: colours or the cursor may change.
void MarkScreenWritten();
// Colours reset, main screen, cursor shown, when anything was drawn since
// the last restore. Async-signal-safe.
void RestoreScreen();

// Keys and screen. Async-signal-safe.
void RestoreAll();

// ---- signals -------------------------------------------------------------
// Handlers that restore the terminal and then let the process die of the
// same signal: every signal whose default action ends the process (SIGTERM,
// SIGHUP, SIGINT, SIGUSR1, SIGXFSZ, the faults, the real-time signals...).
// A SIGPIPE that the process's own write to a vanished reader raised is
// ignored: that write fails with EPIPE instead, and its writer goes on. A
// signal that was ignored when they were installed stays ignored. Counted:
// the first Install puts them in, the last Remove gives the previous actions
// back.
void InstallSignalHandlers();
void RemoveSignalHandlers();

// While on, a SIGINT the terminal sends (Ctrl-C typed where standard input
// is not that terminal) or the process raises itself does not end the
// process: it is remembered for TakeInterrupt (the keyboard turns it into
// Ctrl-Break). One another process sends is a request to end, as SIGTERM
// is. Blocking reads are interrupted by it (no SA_RESTART), so a wait for
// input can notice.
void CatchInterrupts(bool on);
bool TakeInterrupt();

// ---- ending a run in order ----------------------------------------------
// While a run is going (counted, like the handlers), a signal that asks the
// process to end (SIGTERM, SIGHUP, SIGINT from outside, SIGQUIT, SIGUSR1...;
// not the faults, which still end it at once) is only remembered: the
// machine's loop finds it, ends the run in order (the devices given back,
// the trace and the events completed) and then dies of it (DieOf). A second
// such signal before that ends the process at once, as without a run.
void DeferStops(bool on);
// Asks for the same orderly end from inside the process (three Ctrl-C at
// the terminal), with `why` for the one who ends the run to read.
enum class StopCause { kNone, kSignal, kRepeatedCtrlC };
void RequestStop(int signal_number, StopCause why);
// The signal a run is asked to end by; 0 while none is.
inline int PendingStop();
StopCause PendingStopCause();
// Gives the terminal back and ends the process by `signal_number` with the
// action it had before the handlers (128 + n for a shell).
[[noreturn]] void DieOf(int signal_number);

namespace detail {
extern volatile sig_atomic_t g_pending_stop;
}  // namespace detail

// Read at every interrupt point: no call.
inline int PendingStop() { return detail::g_pending_stop; }

}  // namespace tkw::emu::host_terminal

#endif  // TKW_EMULATOR_TERMINAL_H
