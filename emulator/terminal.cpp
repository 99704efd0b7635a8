#include "emulator/terminal.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tkw::emu::host_terminal {

namespace detail {
volatile sig_atomic_t g_pending_stop = 0;
}  // namespace detail

namespace {

// Everything a signal handler reads is plain data written before the flag
// that makes it valid, so the handler never sees half of it.
struct termios g_saved_termios;
volatile sig_atomic_t g_raw_fd = -1;
volatile sig_atomic_t g_screen_fd = -1;
volatile sig_atomic_t g_alternate_screen = 0;
volatile sig_atomic_t g_screen_written = 0;
volatile sig_atomic_t g_catch_interrupts = 0;
volatile sig_atomic_t g_interrupt_seen = 0;
volatile sig_atomic_t g_defer_stops = 0;
volatile sig_atomic_t g_stop_cause = 0;

// Every signal whose default action ends the process, the core-dumping ones
// included; the real-time signals (which also end it) are added at run time,
// since their numbers are only known then.
constexpr std::array<int, 22> kRestoringSignals = {
    SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGINT,  SIGSEGV, SIGABRT, SIGBUS,
    SIGFPE,  SIGILL,  SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ, SIGSYS,  SIGTRAP,   SIGSTKFLT, SIGPWR, SIGIO,
};
constexpr std::size_t kAlternateStackSize = 64 * 1024;
// Indexed directly by signal number.
constexpr int kSignalSlots = NSIG;
struct sigaction g_previous[kSignalSlots];
bool g_installed[kSignalSlots];
int g_install_count = 0;
bool g_atexit_registered = false;

void WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing more can be done on the way out
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The kernel raises SIGPIPE for a write of this process to a pipe whose
// reader has gone, as if the process had sent it to itself. Such a write
// fails with EPIPE as well, and the writer deals with that; a SIGPIPE sent by
// another process is a request to end like any other.
bool FromOwnWrite(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
}

// kill, sigqueue or tgkill from another process, as opposed to the kernel
// (a terminal's Ctrl-C, a fault, a write to a closed pipe) or this process.
bool FromAnotherProcess(const siginfo_t* info) {
  return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

// Raised by the processor for what the process itself did: it cannot go on
// to a point where the run could be ended in order.
bool IsFault(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

void OnSignal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (signal_number == SIGINT && g_catch_interrupts && !FromAnotherProcess(info)) {
    g_interrupt_seen = 1;
    errno = saved_errno;
    return;
  }
  if (signal_number == SIGPIPE && FromOwnWrite(info)) {
    errno = saved_errno;
    return;
  }
  // Only a signal that would have ended the process asks the run to end in
  // order; one its host handles (a fuzzer's timer, a harness's own handler)
  // is passed on to that handler as before.
  const struct sigaction& found = g_previous[signal_number];
  const bool would_end = (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_DFL;
  if (g_defer_stops > 0 && would_end && !IsFault(signal_number) &&
      detail::g_pending_stop == 0) {
    g_stop_cause = static_cast<sig_atomic_t>(StopCause::kSignal);
    detail::g_pending_stop = signal_number;
    errno = saved_errno;
    return;
  }
  RestoreAll();
  // Die of the same signal: the action found at installation comes back and
  // the signal is raised again. It is blocked while this handler runs, so it
  // lands as soon as the handler returns (a fault re-executes and faults).
  sigaction(signal_number, &g_previous[signal_number], nullptr);
  raise(signal_number);
  errno = saved_errno;
}

// Calls `each` with every signal number the handlers cover.
template <typename Each>
void ForEachRestoringSignal(Each each) {
  for (int signal_number : kRestoringSignals) each(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    if (signal_number < kSignalSlots) each(signal_number);
  }
}

void RestoreAtExit() { RestoreAll(); }

}  // namespace

bool EnterRawMode(int fd) {
  struct termios current;
  if (!isatty(fd) || tcgetattr(fd, &current) != 0) return false;
  if (g_raw_fd >= 0) LeaveRawMode();
  g_saved_termios = current;
  g_raw_fd = fd;
  struct termios raw = current;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Enter must arrive as the PC's CR; XON/XOFF keys are keys, not flow control.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR |
                                        BRKINT | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  return true;
}

void LeaveRawMode() {
  const int fd = g_raw_fd;
  if (fd < 0) return;
  g_raw_fd = -1;
  // TCSANOW keeps what was typed but not read: it belongs to the shell now.
  tcsetattr(fd, TCSANOW, &g_saved_termios);
}

bool InRawMode() { return g_raw_fd >= 0; }

void AttachScreen(int fd) {
  g_alternate_screen = 0;
  g_screen_written = 0;
  g_screen_fd = fd;
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(RestoreAtExit);
  }
}

void DetachScreen() {
  RestoreScreen();
  g_screen_fd = -1;
}

void MarkAlternateScreen(bool on) { g_alternate_screen = on ? 1 : 0; }
bool AlternateScreenMarked() { return g_alternate_screen != 0; }
void MarkScreenWritten() { g_screen_written = 1; }

void RestoreScreen() {
  const int fd = g_screen_fd;
  if (fd < 0 || !g_screen_written) return;
  g_screen_written = 0;
  WriteAll(fd, kResetColours);
  if (g_alternate_screen) {
    WriteAll(fd, kLeaveAlternateScreen);
    g_alternate_screen = 0;
  }
  WriteAll(fd, kShowCursor);
}

void RestoreAll() {
  // Screen first: once echo is back, typed keys may show up on the screen,
  // and they belong after the program's last output.
  RestoreScreen();
  LeaveRawMode();
}

void InstallSignalHandlers() {
  if (g_install_count++ > 0) return;
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(RestoreAtExit);
  }
  // A stack overflow faults with no stack left to run a handler on: the
  // handlers get a stack of their own, so the terminal still comes back.
  // One set up already (a sanitizer's) is kept.
  static char alternate_stack[kAlternateStackSize];
  stack_t stack = {};
  bool on_own_stack = sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
  if (!on_own_stack) {
    stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    on_own_stack = sigaltstack(&stack, nullptr) == 0;
  }
  ForEachRestoringSignal([on_own_stack](int signal_number) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) != 0) return;
    // nohup and friends ignore some signals on purpose; keep that.
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_sigaction = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked key read must see SIGINT.
    action.sa_flags = SA_SIGINFO | (on_own_stack ? SA_ONSTACK : 0);
    if (sigaction(signal_number, &action, &g_previous[signal_number]) == 0) {
      g_installed[signal_number] = true;
    }
  });
}

void RemoveSignalHandlers() {
  if (g_install_count == 0 || --g_install_count > 0) return;
  ForEachRestoringSignal([](int signal_number) {
    if (!g_installed[signal_number]) return;
    sigaction(signal_number, &g_previous[signal_number], nullptr);
    g_installed[signal_number] = false;
  });
}

void CatchInterrupts(bool on) {
  g_interrupt_seen = 0;
  g_catch_interrupts = on ? 1 : 0;
}

bool TakeInterrupt() {
  if (!g_interrupt_seen) return false;
  g_interrupt_seen = 0;
  return true;
}

void DeferStops(bool on) {
  if (on) {
    g_defer_stops = g_defer_stops + 1;
    return;
  }
  if (g_defer_stops == 0) return;
  g_defer_stops = g_defer_stops - 1;
  if (g_defer_stops > 0) return;
  // Asked to end after the run had already ended in order: end now.
  if (const int pending = detail::g_pending_stop; pending != 0) DieOf(pending);
}

void RequestStop(int signal_number, StopCause why) {
  if (detail::g_pending_stop != 0) return;
  g_stop_cause = static_cast<sig_atomic_t>(why);
  detail::g_pending_stop = signal_number;
}

StopCause PendingStopCause() {
  return detail::g_pending_stop != 0 ? static_cast<StopCause>(g_stop_cause) : StopCause::kNone;
}

void DieOf(int signal_number) {
  std::fflush(nullptr);
  RestoreAll();
  if (signal_number > 0 && signal_number < kSignalSlots && g_installed[signal_number]) {
    sigaction(signal_number, &g_previous[signal_number], nullptr);
    g_installed[signal_number] = false;
  } else {
    signal(signal_number, SIG_DFL);
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Still here: the signal was ignored when the handlers came (a job started
  // in the background ignores SIGINT). The exit code says it anyway.
  constexpr int kSignalExitBase = 128;
  _exit(kSignalExitBase + signal_number);
}

}  // namespace tkw::emu::host_terminal
