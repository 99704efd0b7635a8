#include "emulator/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "emulator/terminal.h"

namespace tkw::emu {

namespace {

// ---- the BIOS's translation of scan codes (US layout) ------------------------

// Key planes indexed by scan code, up to the space bar. 0 means the plane
// gives no character for the key (Shift, Ctrl, Alt, Shift-Tab).
constexpr std::size_t kPlaneKeys = 0x3A;
constexpr char kNormalPlane[kPlaneKeys + 1] =
    "\0\x1b"
    "1234567890-=\b\t"
    "qwertyuiop[]\r\0"
    "asdfghjkl;'`\0"
    "\\zxcvbnm,./\0*\0 ";
constexpr char kShiftPlane[kPlaneKeys + 1] =
    "\0\x1b"
    "!@#$%^&*()_+\b\0"
    "QWERTYUIOP{}\r\0"
    "ASDFGHJKL:\"~\0"
    "|ZXCVBNM<>?\0*\0 ";
static_assert(sizeof kNormalPlane == kPlaneKeys + 1);
static_assert(sizeof kShiftPlane == kPlaneKeys + 1);

constexpr int kNoCharacter = -1;
constexpr std::uint8_t kFirstLetter = 'A';
constexpr std::uint8_t kLastLetter = 'Z';
// Ctrl with a letter gives its position in the alphabet (Ctrl-A is 1).
constexpr std::uint8_t kCtrlLetterBase = 'A' - 1;

// Ctrl gives control codes for the letters and for these keys; Ctrl-2 gives
// the extended key 00h (the only character 0 a key can type).
int CtrlPlane(std::uint8_t key) {
  if (key >= kPlaneKeys) return kNoCharacter;
  const auto shifted = static_cast<std::uint8_t>(kShiftPlane[key]);
  if (shifted >= kFirstLetter && shifted <= kLastLetter) {
    return shifted - kCtrlLetterBase;
  }
  switch (kNormalPlane[key]) {
    case '\x1b': return 0x1B;  // Esc
    case '2': return 0x00;
    case '6': return 0x1E;
    case '-': return 0x1F;
    case '\b': return 0x7F;    // Ctrl-Backspace
    case '[': return 0x1B;
    case ']': return 0x1D;
    case '\\': return 0x1C;
    case '\r': return 0x0A;    // Ctrl-Enter
    case ' ': return ' ';
    default: return kNoCharacter;
  }
}

int Translate(std::uint8_t key, bool shift, bool ctrl) {
  if (key >= kPlaneKeys) return kNoCharacter;
  if (ctrl) return CtrlPlane(key);
  const char c = shift ? kShiftPlane[key] : kNormalPlane[key];
  return c == '\0' ? kNoCharacter : static_cast<std::uint8_t>(c);
}

int KeypadDigit(std::uint8_t key) {
  for (int digit = 0; digit < 10; ++digit) {
    if (scan::kKeypad[digit] == key) return digit;
  }
  return -1;
}

std::uint8_t Release(std::uint8_t code) {
  return static_cast<std::uint8_t>(code | scan::kReleased);
}

// ---- DOS -----------------------------------------------------------------------

constexpr std::uint8_t kCtrlC = 0x03;
// A BIOS buffer entry: scan code in the high byte, ASCII in the low one.
constexpr int kScanCodeShift = 8;
constexpr std::uint16_t kAsciiMask = 0x00FF;
// BIOS interrupt for Ctrl-Break; DOS hooks it to note the break.
constexpr std::uint8_t kCtrlBreakVector = 0x1B;
constexpr std::size_t kTerminalReadChunk = 64;

}  // namespace

std::vector<std::uint8_t> ScanCodesForByte(std::uint8_t byte) {
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (Translate(key, false, false) == byte) return {key, Release(key)};
  }
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (Translate(key, true, false) == byte) {
      return {scan::kLeftShift, key, Release(key), Release(scan::kLeftShift)};
    }
  }
  for (std::uint8_t key = 1; key < kPlaneKeys; ++key) {
    if (Translate(key, false, true) == byte) {
      return {scan::kCtrl, key, Release(key), Release(scan::kCtrl)};
    }
  }
  // No key gives it: Alt held while its decimal value is typed on the keypad.
  std::vector<std::uint8_t> codes = {scan::kAlt};
  char digits[4];
  const int count = std::snprintf(digits, sizeof digits, "%u", byte);
  for (int i = 0; i < count; ++i) {
    const std::uint8_t key = scan::kKeypad[digits[i] - '0'];
    codes.push_back(key);
    codes.push_back(Release(key));
  }
  codes.push_back(Release(scan::kAlt));
  return codes;
}

std::vector<std::uint8_t> CtrlBreakScanCodes() {
  return {scan::kCtrl,           scan::kExtendedPrefix, scan::kPauseBreak,
          scan::kExtendedPrefix, Release(scan::kPauseBreak), Release(scan::kCtrl)};
}

// ---- 8042 -------------------------------------------------------------------------

Keyboard8042::Keyboard8042(Clock& clock) : clock_(clock) {}

Keyboard8042::~Keyboard8042() {
  if (delivery_) clock_.Cancel(*delivery_);
}

std::uint8_t Keyboard8042::Read(std::uint16_t port) {
  if (port == kbc::kStatusPort) {
    return static_cast<std::uint8_t>(kbc::kStatusSystemFlag | kbc::kStatusNotInhibited |
                                     (output_full_ ? kbc::kStatusOutputFull : 0));
  }
  // Reading the data port empties the output buffer (the byte stays
  // readable) and lets the keyboard send its next code.
  if (output_full_) {
    output_full_ = false;
    UpdateInterrupt();
    ScheduleDelivery();
  }
  return output_buffer_;
}

void Keyboard8042::Write(std::uint16_t, std::uint8_t) {
  // Commands to the controller or the keyboard (LEDs, typematic rate) change
  // nothing a program here can see; they are taken and dropped.
}

void Keyboard8042::SetInterruptOutput(std::function<void(bool high)> output) {
  interrupt_output_ = std::move(output);
  UpdateInterrupt();
}

void Keyboard8042::Send(const std::vector<std::uint8_t>& codes) {
  queue_.insert(queue_.end(), codes.begin(), codes.end());
  ScheduleDelivery();
}

void Keyboard8042::ScheduleDelivery() {
  if (output_full_ || delivery_ || queue_.empty()) return;
  delivery_ = clock_.ScheduleAfter(kScanCodeTime, [this] { Deliver(); });
}

void Keyboard8042::Deliver() {
  delivery_.reset();
  if (queue_.empty()) return;
  output_buffer_ = queue_.front();
  queue_.pop_front();
  output_full_ = true;
  UpdateInterrupt();
}

void Keyboard8042::UpdateInterrupt() {
  const bool level = output_full_;
  if (level == interrupt_level_) return;
  interrupt_level_ = level;
  if (interrupt_output_) interrupt_output_(level);
}

// ---- keyboard, BIOS and DOS ----------------------------------------------------------

Keyboard::Keyboard(Machine& machine, const KeyboardOptions& options)
    : machine_(machine), options_(options), controller_(machine.clock()) {
  controller_.SetInterruptOutput([&machine](bool high) {
    machine.pic().SetLine(kbc::kIrqLine, high);
  });
  machine_.MapPorts(kbc::kDataPort, 1, &controller_.data_port());
  machine_.MapPorts(kbc::kStatusPort, 1, &controller_.status_port());

  previous_vector_9_ = machine_.ReadVector(kbc::kVector);
  machine_.WriteVector(kbc::kVector,
                       machine_.RegisterHandler(segments::kBios,
                                                [this] { BiosKeyboardInterrupt(); }));
  previous_vector_1b_ = machine_.ReadVector(kCtrlBreakVector);
  machine_.WriteVector(kCtrlBreakVector,
                       machine_.RegisterHandler(segments::kDos,
                                                [this] { DosCtrlBreakInterrupt(); }));

  terminal_ = host_terminal::EnterRawMode(options_.input_fd);
  host_terminal::InstallSignalHandlers();
  if (terminal_) {
    machine_.AddShutdownHook([] { host_terminal::RestoreAll(); });
    if (machine_.clock().mode() == ClockMode::kReal) {
      // The real clock's sleeps wait on the terminal instead, so that a key
      // ends them.
      machine_.clock().SetIdleWait([this](std::chrono::nanoseconds wait) {
        if (input_ended_) {
          std::this_thread::sleep_for(wait);
          return;
        }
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

Keyboard::~Keyboard() {
  if (poll_event_) machine_.clock().Cancel(*poll_event_);
  if (terminal_) {
    if (machine_.clock().mode() == ClockMode::kReal) machine_.clock().SetIdleWait(nullptr);
    host_terminal::LeaveRawMode();
  } else {
    host_terminal::CatchInterrupts(false);
  }
  host_terminal::RemoveSignalHandlers();
  machine_.WriteVector(kbc::kVector, previous_vector_9_);
  machine_.WriteVector(kCtrlBreakVector, previous_vector_1b_);
  machine_.UnmapPorts(kbc::kDataPort, 1);
  machine_.UnmapPorts(kbc::kStatusPort, 1);
  machine_.pic().SetLine(kbc::kIrqLine, false);
}

// ---- BIOS ---------------------------------------------------------------------------

void Keyboard::BiosKeyboardInterrupt() {
  const std::uint8_t code = machine_.In(kbc::kDataPort);
  const bool extended = extended_;
  extended_ = false;
  if (code == scan::kExtendedPrefix) {
    extended_ = true;
  } else {
    const bool released = (code & scan::kReleased) != 0;
    const auto key = static_cast<std::uint8_t>(code & scan::kCodeMask);
    switch (key) {
      // With the prefix, the shift codes are the fake shifts that grey keys
      // send around themselves; they are not the Shift keys.
      case scan::kLeftShift:
        if (!extended) shift_left_ = !released;
        break;
      case scan::kRightShift:
        if (!extended) shift_right_ = !released;
        break;
      case scan::kCtrl:  // left, or right with the prefix
        ctrl_ = !released;
        break;
      case scan::kAlt:
        if (released) {
          if (alt_digits_ && alt_value_ != 0) BiosStoreKey(0, alt_value_);
          alt_ = false;
        } else if (!alt_) {
          alt_ = true;
          alt_value_ = 0;
          alt_digits_ = false;
        }
        break;
      default: {
        if (released) break;
        if (extended) {
          if (key == scan::kPauseBreak && ctrl_) BiosCtrlBreak();
          break;
        }
        if (alt_) {
          const int digit = KeypadDigit(key);
          if (digit >= 0) {
            alt_value_ = static_cast<std::uint8_t>(alt_value_ * 10 + digit);
            alt_digits_ = true;
          }
          break;
        }
        const int ascii = Translate(key, shift_left_ || shift_right_, ctrl_);
        if (ascii != kNoCharacter) BiosStoreKey(key, static_cast<std::uint8_t>(ascii));
        break;
      }
    }
  }
  machine_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
}

void Keyboard::BiosStoreKey(std::uint8_t scan_code, std::uint8_t ascii) {
  // A full buffer loses the key (the real BIOS beeps as well).
  if (buffer_.size() >= kBufferKeys) return;
  buffer_.push_back(static_cast<std::uint16_t>((scan_code << kScanCodeShift) | ascii));
}

void Keyboard::BiosCtrlBreak() {
  // Whatever was typed before the break is thrown away with it.
  buffer_.clear();
  machine_.CallVector(kCtrlBreakVector);
}

// ---- DOS ------------------------------------------------------------------------------

void Keyboard::DosCtrlBreakInterrupt() { ctrl_break_flag_ = true; }

std::uint8_t Keyboard::DosReadKey() {
  machine_.InterruptPoint(true);
  if (pending_scan_code_) {
    const std::uint8_t code = *pending_scan_code_;
    pending_scan_code_.reset();
    return code;
  }
  // DOS waits with interrupts enabled whatever the caller had: the key can
  // only come through the keyboard interrupt.
  const bool flag = machine_.interrupt_flag();
  if (!flag) machine_.set_interrupt_flag(true);
  while (buffer_.empty()) {
    if (!terminal_) {
      FetchFromStream();
    } else if (machine_.clock().mode() == ClockMode::kFast && NothingOnTheWay()) {
      // Nothing else can happen before a key that matters to the wait;
      // block on the terminal rather than spin the fast clock.
      ReadTerminal(nullptr);
    }
    if (input_ended_ && NothingOnTheWay()) AbortAtEndOfInput();
    machine_.InterruptPoint(false);
  }
  if (!flag) machine_.set_interrupt_flag(false);
  const std::uint16_t key = buffer_.front();
  buffer_.pop_front();
  empty_polls_since_.reset();
  const auto ascii = static_cast<std::uint8_t>(key & kAsciiMask);
  if (ascii == 0) pending_scan_code_ = static_cast<std::uint8_t>(key >> kScanCodeShift);
  return ascii;
}

bool Keyboard::DosKeyWaiting() {
  machine_.InterruptPoint(false);
  CheckBreak();
  if (pending_scan_code_ || !buffer_.empty()) {
    NotePollAnswer(true);
    return true;
  }
  if (!terminal_) FetchFromStream();
  NotePollAnswer(false);
  return false;
}

void Keyboard::DosSetBreakCheck(bool on) {
  machine_.InterruptPoint(true);
  break_check_ = on;
}

void Keyboard::DosSetBreakHandler(BreakHandlerFunction handler) {
  machine_.InterruptPoint(true);
  break_handler_ = handler;
}

void Keyboard::CheckBreak() {
  bool brk = false;
  if (ctrl_break_flag_) {
    ctrl_break_flag_ = false;
    brk = true;
  } else if (!buffer_.empty() && (buffer_.front() & kAsciiMask) == kCtrlC) {
    buffer_.pop_front();
    brk = true;
  }
  if (!brk) return;
  machine_.NoteActivity();
  // Interrupt 23h. DOS prints "^C" first on a real console; here the output
  // stays exactly what the program wrote.
  if (break_handler_ != nullptr && break_handler_() != 0) return;
  EndOnBreak();
}

void Keyboard::EndOnBreak() {
  machine_.RunShutdownHooks();
  std::exit(kBreakExitCode);
}

void Keyboard::Type(std::uint8_t ascii) {
  controller_.Send(ScanCodesForByte(ascii));
  RunUntilTyped();
}

void Keyboard::TypeCtrlBreak() {
  controller_.Send(CtrlBreakScanCodes());
  RunUntilTyped();
}

void Keyboard::RunUntilTyped() {
  machine_.NoteActivity();
  const Nanoseconds limit = machine_.clock().Now() + kTypeLimit;
  while (!controller_.Idle() && machine_.clock().Now() < limit) {
    machine_.InterruptPoint(false);
  }
}

// ---- key sources ------------------------------------------------------------------------

void Keyboard::SchedulePoll() {
  const Nanoseconds interval = terminal_ ? kTerminalPollInterval : kInterruptPollInterval;
  poll_event_ = machine_.clock().ScheduleAfter(interval, [this] { Poll(); });
}

void Keyboard::Poll() {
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

void Keyboard::ReadTerminal(const struct timespec* timeout) {
  if (input_ended_) return;
  struct pollfd ready = {options_.input_fd, POLLIN, 0};
  if (ppoll(&ready, 1, timeout, nullptr) <= 0) return;
  std::uint8_t bytes[kTerminalReadChunk];
  const ssize_t n = read(options_.input_fd, bytes, sizeof bytes);
  if (n > 0) {
    host_bytes_.insert(host_bytes_.end(), bytes, bytes + n);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // Hung up: no key can come any more.
    input_ended_ = true;
  }
}

void Keyboard::TakeHostInterrupt() {
  if (host_terminal::TakeInterrupt()) {
    controller_.Send(CtrlBreakScanCodes());
    machine_.NoteActivity();
  }
}

bool Keyboard::NothingOnTheWay() const {
  return buffer_.empty() && !pending_scan_code_ && controller_.Idle() &&
         host_bytes_.empty();
}

void Keyboard::FetchFromStream() {
  if (input_ended_ || !NothingOnTheWay()) return;
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t n = read(options_.input_fd, &byte, 1);
    if (n == 1) {
      controller_.Send(ScanCodesForByte(byte));
      return;
    }
    const int error = n < 0 ? errno : 0;
    if (error == EINTR || error == EAGAIN) {
      if (host_terminal::TakeInterrupt()) {
        controller_.Send(CtrlBreakScanCodes());
        return;
      }
      if (error == EINTR) continue;
      // Someone made the descriptor non-blocking; wait as a read would.
      struct pollfd ready = {options_.input_fd, POLLIN, 0};
      poll(&ready, 1, -1);
      continue;
    }
    input_ended_ = true;
    return;
  }
}

void Keyboard::NotePollAnswer(bool key) {
  if (key) {
    empty_polls_since_.reset();
    return;
  }
  const Nanoseconds now = machine_.clock().Now();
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

void Keyboard::AbortAtEndOfInput() {
  machine_.Abort("tkw: the program waits for a key, but standard input has ended",
                 kEndOfInputExitCode);
}

}  // namespace tkw::emu
