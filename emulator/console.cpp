/*
 * Keeps a model of an 80x25 text page and carries it to a host terminal as escape sequences and
 * UTF-8. DOS and BIOS calls first pass the machine's interrupt point, then change the model, then
 * queue terminal text in a Mirror's pending string, which Flush writes out. Teletype text streams
 * on the main screen, while positioning, clearing and cell writes repaint the alternate one by
 * comparing the model with what the mirror last showed. The mirror's record of colours, cursor and
 * screen must therefore change together with the text queued for it.
 */
#include "emulator/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emulator/terminal.h"

namespace tkw::emu {

namespace {

// ---- code page 437 ----------------------------------------------------------------

constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kDelete = 0x7F;
constexpr std::uint8_t kFirstHigh = 0x80;

// The display adapter's glyphs for the control bytes (0x00 is blank).
constexpr char16_t kLowGlyphs[kFirstPrintable] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};
constexpr char16_t kDeleteGlyph = 0x2302;
constexpr char16_t kHighGlyphs[0x100 - kFirstHigh] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// ---- the host terminal -----------------------------------------------------------------

// Terminal controls that stand for the teletype's: a line feed that keeps
// the column (IND), since the tty's own newline handling would return it.
constexpr std::string_view kTerminalLineFeed = "\x1b" "D";
constexpr std::string_view kTerminalCarriageReturn = "\r";
constexpr std::string_view kTerminalBackspace = "\b";
constexpr std::string_view kTerminalBell = "\a";

// PC colour numbers (blue first) to ANSI's (red first).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kAnsiForeground = 30;
constexpr int kAnsiBrightForeground = 90;
constexpr int kAnsiBackground = 40;
constexpr int kAnsiBlink = 5;

// Writes the whole block or returns false. A short write moves the pointer on and loops, an
// interrupted one is retried, and a count of zero succeeds without a system call.
bool WriteAll(int fd, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor that is full is waited on without a time limit. Returning here
      // instead would lose the rest of the block, and retrying at once would spin.
      struct pollfd ready = {fd, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    // A write that returns 0 counts as failure too, because going round again could loop forever.
    // It may leave errno unset, which WriteOutput allows for.
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The model counts rows and columns from 0 and the terminal from 1, so row 0, column 0 becomes
// ESC[1;1H.
std::string CursorTo(int row, int column) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  return text;
}

}  // namespace

// The tables cover 0x00-0x1F and 0x80-0xFF, and 0x7F has a glyph of its own; the rest is ASCII and
// maps to itself. Byte 0xDB, for example, reads kHighGlyphs[0x5B], which is U+2588.
char32_t Cp437ToUnicode(std::uint8_t byte) {
  if (byte < kFirstPrintable) return kLowGlyphs[byte];
  if (byte == kDelete) return kDeleteGlyph;
  if (byte >= kFirstHigh) return kHighGlyphs[byte - kFirstHigh];
  return byte;
}

std::string Cp437ToUtf8(std::uint8_t byte) {
  // Every glyph is in the Basic Multilingual Plane: one to three bytes.
  constexpr char32_t kOneByteLimit = 0x80;
  constexpr char32_t kTwoByteLimit = 0x800;
  constexpr unsigned kTwoByteLead = 0xC0;
  constexpr unsigned kThreeByteLead = 0xE0;
  constexpr unsigned kContinuation = 0x80;
  constexpr unsigned kPayloadBits = 6;
  constexpr unsigned kPayloadMask = (1u << kPayloadBits) - 1;
  const char32_t c = Cp437ToUnicode(byte);
  const auto unit = [](unsigned value) { return static_cast<char>(value); };
  std::string text;
  if (c < kOneByteLimit) {
    text.push_back(unit(c));
  } else if (c < kTwoByteLimit) {
    // Five bits go in the lead byte and six in the continuation: byte 0x81 is U+00FC, giving C3
    // BC.
    text.push_back(unit(kTwoByteLead | (c >> kPayloadBits)));
    text.push_back(unit(kContinuation | (c & kPayloadMask)));
  } else {
    // Four, six and six bits: byte 0xDB is U+2588, giving E2 96 88.
    text.push_back(unit(kThreeByteLead | (c >> (2 * kPayloadBits))));
    text.push_back(unit(kContinuation | ((c >> kPayloadBits) & kPayloadMask)));
    text.push_back(unit(kContinuation | (c & kPayloadMask)));
  }
  return text;
}

Console::Console(Machine& machine, const ConsoleOptions& options)
    : machine_(machine), options_(options) {
  // First, so that it runs last: after the terminal is given back.
  lost_output_->error_fd = options_.error_fd;
  // The hook holds its own reference to the shared record and no pointer to the console, so it
  // still works when the console is destroyed before the hooks run.
  machine_.AddShutdownHook([lost = lost_output_] {
    if (lost->error == 0) return;
    std::string note = "tkw: standard output could not be written (";
    note += std::strerror(lost->error);
    note += "); some of the program's output was lost\n";
    WriteAll(lost->error_fd, note.data(), note.size());
  });
  // A terminal on standard output becomes the screen directly. Only otherwise is the controlling
  // terminal tried, so beside_fd_ is set only when output_fd is not a terminal.
  if (isatty(options_.output_fd)) {
    AttachScreen(options_.output_fd);
  } else {
    beside_fd_ = OpenControllingTerminal();
    if (beside_fd_ >= 0) AttachScreen(beside_fd_);
  }
  error_is_terminal_ = isatty(options_.error_fd) != 0;
  // With a screen present, standard error is drawn through that same mirror, so both streams share
  // one record of colours and cursor. The separate mirror is made only when standard error alone
  // is a terminal, and its full flag stays false, which keeps escape sequences for colours and
  // cursor shape out of it.
  if (error_is_terminal_ && !screen_) {
    error_screen_.emplace(Mirror{});
    error_screen_->fd = options_.error_fd;
  }
}

Console::~Console() {
  // The terminal code was handed the screen's descriptor, so it is detached before beside_fd_ is
  // closed below. The option descriptors belong to the caller and stay open.
  if (screen_) {
    host_terminal::DetachScreen();
    host_terminal::RemoveSignalHandlers();
  }
  if (beside_fd_ >= 0) close(beside_fd_);
}

// Returns a descriptor the console then owns, or -1. With standard input on a terminal, output
// sent to a regular file gets the console beside it; output into a pipe does not, and neither does
// a run whose input is redirected as well.
int Console::OpenControllingTerminal() const {
  if (options_.controlling_terminal == nullptr || !isatty(options_.input_fd)) return -1;
  struct stat output;
  if (fstat(options_.output_fd, &output) != 0 || S_ISFIFO(output.st_mode) ||
      S_ISSOCK(output.st_mode)) {
    return -1;
  }
  // O_NOCTTY keeps the open from giving the process a controlling terminal it did not have, and
  // O_CLOEXEC keeps the descriptor out of programs it executes.
  const int fd = open(options_.controlling_terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && !isatty(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

void Console::AttachScreen(int fd) {
  screen_.emplace(Mirror{});
  screen_->fd = fd;
  screen_->full = true;
  host_terminal::AttachScreen(fd);
  host_terminal::InstallSignalHandlers();
  // The hook captures nothing, so it does not depend on this console still existing when it runs.
  machine_.AddShutdownHook([] { host_terminal::RestoreScreen(); });
}

void Console::WriteBeside(std::uint16_t handle, const std::uint8_t* bytes,
                          std::size_t count) {
  // Only kDosStdout is copied to the file: standard error shown on the same screen must not end up
  // in the redirected output.
  if (beside_fd_ >= 0 && handle == kDosStdout) WriteAll(options_.output_fd, bytes, count);
}

std::string Console::RowText(int row) const {
  std::string text;
  for (int column = 0; column < kColumns; ++column) {
    text.push_back(static_cast<char>(At(row, column).character));
  }
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty
  // string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// ---- the model's teletype -------------------------------------------------------------

bool Console::TeletypeModel(std::uint8_t character) {
  // Control bytes move the cursor or do nothing, and none of them reports a wrap. Only a drawn
  // glyph can return true, which tells StreamTeletype to move the terminal to the next line as
  // well.
  switch (character) {
    case video::kCarriageReturn:
      cursor_column_ = 0;
      return false;
    case video::kLineFeed:
      NewLine();
      return false;
    case video::kBackspace:
      // Moves left without erasing, and not past the line's start.
      if (cursor_column_ > 0) --cursor_column_;
      return false;
    case video::kBell:
      return false;
    default:
      // Only the character is replaced; the cell keeps the attribute it had, and that is the one
      // StreamTeletype draws with.
      CellAt(cursor_row_, cursor_column_).character = character;
      // The line wraps as soon as column 79 is filled, not when the next character arrives: the
      // increment gives 80, so the cursor goes to column 0 of a new line at once.
      if (++cursor_column_ < kColumns) return false;
      cursor_column_ = 0;
      NewLine();
      return true;
  }
}

void Console::NewLine() {
  // Above the last row a line feed only moves the cursor down, and the column is kept. On the last
  // row the page scrolls and the cursor row stays at 24.
  if (cursor_row_ < kRows - 1) {
    ++cursor_row_;
    return;
  }
  // The BIOS fills the new line with the attribute found at the cursor.
  const std::uint8_t fill = CellAt(cursor_row_, cursor_column_).attribute;
  // The ranges overlap, but the destination starts before the source, so the forward copy reads
  // each cell before overwriting it. Row 0 is lost and row 24 is then blanked.
  std::copy(cells_.begin() + kColumns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kColumns, cells_.end(), Cell{' ', fill});
}

// ---- DOS ------------------------------------------------------------------------------

Console::Mirror* Console::MirrorFor(std::uint16_t handle) {
  // Standard error goes to a mirror only if it is itself a terminal, even when a screen exists;
  // redirected to a file, it gets raw bytes. A null result means that the handle is not shown on a
  // console.
  if (handle == kDosStderr) {
    if (!error_is_terminal_) return nullptr;
    return screen_ ? &*screen_ : &*error_screen_;
  }
  return screen_ ? &*screen_ : nullptr;
}

std::int32_t Console::DosWrite(std::uint16_t handle, const void* data,
                               std::uint16_t count) {
  machine_.InterruptPoint(true);
  if (handle > kDosStderr) return -1;
  Mirror* console = MirrorFor(handle);
  // The test comes before the tap and before any byte is written, and needs the mirror looked up
  // first to know whether this is console output.
  if (break_test_) break_test_(console != nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (output_tap_) output_tap_(bytes, count);
  if (console != nullptr) {
    // The bytes are only queued here and go out in one Flush, so a DOS write does not cost a
    // system call per character.
    for (std::uint16_t i = 0; i < count; ++i) ConsoleOutput(*console, bytes[i]);
    Flush(*console);
    WriteBeside(handle, bytes, count);
    return count;
  }
  // Without a mirror the bytes go out untranslated and the model is left alone. Failures on
  // standard error are returned to the caller but not noted in lost_output_, which is for standard
  // output.
  if (handle == kDosStderr) return WriteAll(options_.error_fd, bytes, count) ? count : -1;
  return WriteOutput(options_.output_fd, bytes, count) ? count : -1;
}

bool Console::DosIsCharacterDevice(std::uint16_t handle) {
  machine_.InterruptPoint(false);
  int fd;
  switch (handle) {
    case kDosStdin: fd = options_.input_fd; break;
    case kDosStdout: fd = options_.output_fd; break;
    case kDosStderr: fd = options_.error_fd; break;
    default: return false;
  }
  // The console shown beside a file is what the program writes to: it
  // writes at once, as to the screen, and the file gets the same bytes.
  if (handle == kDosStdout && beside_fd_ >= 0) return true;
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

// Follows the screen or standard output as DosWrite does for kDosStdout, but runs no break test
// and reports no result.
void Console::DosDirectOutput(std::uint8_t character) {
  machine_.InterruptPoint(true);
  if (output_tap_) output_tap_(&character, 1);
  if (screen_) {
    ConsoleOutput(*screen_, character);
    Flush(*screen_);
    WriteBeside(kDosStdout, &character, 1);
    return;
  }
  WriteOutput(options_.output_fd, &character, 1);
}

void Console::ConsoleOutput(Mirror& mirror, std::uint8_t character) {
  // Leaving must come first, since text queued before it would be drawn on the alternate screen
  // and vanish with it.
  if (mirror.alternate) LeaveAlternate(mirror);
  StreamTeletype(mirror, character);
}

// ---- BIOS video ------------------------------------------------------------------------

void Console::SetCursorShape(std::uint8_t start_line, std::uint8_t end_line) {
  machine_.InterruptPoint(true);
  cursor_start_ = start_line;
  cursor_end_ = end_line;
  if (screen_) {
    ShowCursorShape(*screen_);
    Flush(*screen_);
  }
}

void Console::SetCursorPosition(std::uint8_t row, std::uint8_t column) {
  machine_.InterruptPoint(true);
  // A BIOS would take a place off the page and draw nothing there; the
  // model keeps the cursor on it.
  cursor_row_ = std::min<int>(row, kRows - 1);
  cursor_column_ = std::min<int>(column, kColumns - 1);
  ShowPage();
}

void Console::GetCursorPosition(std::uint8_t* row, std::uint8_t* column) {
  machine_.InterruptPoint(false);
  *row = static_cast<std::uint8_t>(cursor_row_);
  *column = static_cast<std::uint8_t>(cursor_column_);
}

void Console::WriteCharAttribute(std::uint8_t character, std::uint8_t attribute) {
  machine_.InterruptPoint(true);
  // The cursor stays where it is, so a second call overwrites the same cell.
  CellAt(cursor_row_, cursor_column_) = Cell{character, attribute};
  ShowPage();
}

void Console::Teletype(std::uint8_t character) {
  machine_.InterruptPoint(true);
  // Without a screen, BIOS output changes the model only. It reaches neither the redirected
  // standard output nor the output tap, unlike text written through DOS.
  if (!screen_) {
    TeletypeModel(character);
    return;
  }
  // Where the page is up, the teletype draws on it; otherwise it goes with
  // the console text on the main screen.
  if (screen_->alternate) {
    TeletypeModel(character);
    Repaint(*screen_);
  } else {
    StreamTeletype(*screen_, character);
  }
  Flush(*screen_);
}

void Console::Clear(std::uint8_t attribute) {
  machine_.InterruptPoint(true);
  cells_.fill(Cell{' ', attribute});
  ShowPage();
}

std::uint8_t Console::ReadAttribute() {
  machine_.InterruptPoint(false);
  return CellAt(cursor_row_, cursor_column_).attribute;
}

std::uint8_t Console::GetMode() {
  machine_.InterruptPoint(false);
  return mode_;
}

void Console::SetMode(std::uint8_t mode) {
  machine_.InterruptPoint(true);
  mode_ = mode;
  cells_.fill(Cell{});
  cursor_row_ = 0;
  cursor_column_ = 0;
  cursor_start_ = video::kDefaultCursorStart;
  cursor_end_ = video::kDefaultCursorEnd;
  if (!screen_) return;
  // The model is already blank, but the main screen's existing text is not erased: only colours
  // and cursor shape are sent to it.
  if (screen_->alternate) LeaveAlternate(*screen_);
  SetColours(*screen_, video::kDefaultAttribute);
  ShowCursorShape(*screen_);
  Flush(*screen_);
}

// ---- the mirror -------------------------------------------------------------------------

void Console::StreamTeletype(Mirror& mirror, std::uint8_t character) {
  // Taken before the model moves, because a backspace from column 1 and one at column 0 both end
  // at column 0, and only the first may move the terminal's cursor.
  const int column_before = cursor_column_;
  // The teletype keeps the attribute of the cell it writes into.
  const std::uint8_t attribute = CellAt(cursor_row_, cursor_column_).attribute;
  const bool wrapped = TeletypeModel(character);
  switch (character) {
    case video::kCarriageReturn:
      mirror.pending += kTerminalCarriageReturn;
      break;
    case video::kLineFeed:
      mirror.pending += kTerminalLineFeed;
      break;
    case video::kBackspace:
      if (column_before > 0) mirror.pending += kTerminalBackspace;
      break;
    case video::kBell:
      mirror.pending += kTerminalBell;
      break;
    default:
      SetColours(mirror, attribute);
      mirror.pending += Cp437ToUtf8(character);
      // Whatever the terminal's width, the next character goes where the
      // model's does: the start of the next line.
      if (wrapped) {
        mirror.pending += kTerminalCarriageReturn;
        mirror.pending += kTerminalLineFeed;
      }
      break;
  }
}

void Console::ShowPage() {
  if (!screen_) return;
  // Entering marks the shown copy invalid, so the first repaint draws the whole page; later calls
  // send only the differences.
  if (!screen_->alternate) EnterAlternate(*screen_);
  Repaint(*screen_);
  Flush(*screen_);
}

void Console::EnterAlternate(Mirror& mirror) {
  // The mark is set before the sequence is even queued, the reverse of LeaveAlternate, so it
  // already stands when the terminal switches.
  host_terminal::MarkAlternateScreen(true);
  mirror.pending += host_terminal::kEnterAlternateScreen;
  mirror.alternate = true;
  mirror.shown_valid = false;
  mirror.row = -1;
  mirror.column = -1;
}

void Console::LeaveAlternate(Mirror& mirror) {
  mirror.pending += host_terminal::kLeaveAlternateScreen;
  mirror.pending += host_terminal::kResetColours;
  // The record is set to match the reset just queued; otherwise SetColours could skip a change
  // that the terminal needs.
  mirror.colours = video::kDefaultAttribute;
  mirror.alternate = false;
  // Written before the mark is cleared, so that a signal in between still
  // leaves the alternate screen.
  Flush(mirror);
  host_terminal::MarkAlternateScreen(false);
}

void Console::Repaint(Mirror& mirror) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int index = row * kColumns + column;
      // Unchanged cells are skipped without moving the terminal's cursor. If only columns 10 and
      // 11 of row 3 differ, one ESC[4;11H is sent, then both glyphs, since the first leaves the
      // cursor at column 11.
      if (mirror.shown_valid && mirror.shown[index] == cells_[index]) continue;
      if (mirror.row != row || mirror.column != column) {
        mirror.pending += CursorTo(row, column);
      }
      SetColours(mirror, cells_[index].attribute);
      mirror.pending += Cp437ToUtf8(cells_[index].character);
      mirror.shown[index] = cells_[index];
      mirror.row = row;
      // At the last column the terminal's cursor waits to wrap; where it
      // then is depends on the terminal, so it is placed again.
      mirror.column = column + 1 < kColumns ? column + 1 : -1;
    }
  }
  mirror.shown_valid = true;
  // Drawing leaves the terminal's cursor after the last changed cell, so it is brought back to the
  // model's place. With no cell changed, this alone shows a cursor move.
  if (mirror.row != cursor_row_ || mirror.column != cursor_column_) {
    mirror.pending += CursorTo(cursor_row_, cursor_column_);
    mirror.row = cursor_row_;
    mirror.column = cursor_column_;
  }
}

void Console::SetColours(Mirror& mirror, std::uint8_t attribute) {
  if (!mirror.full || mirror.colours == attribute) return;
  mirror.colours = attribute;
  // The PC's light grey on black is the terminal's own default, so that
  // plain text keeps the user's colours.
  if (attribute == video::kDefaultAttribute) {
    mirror.pending += host_terminal::kResetColours;
    return;
  }
  // Attribute 0x1E has foreground 6 with the bright bit, giving 93, and background 1, giving 44,
  // so ESC[0;93;44m is sent. The leading 0 clears a blink left by the previous attribute. The mask
  // on the background drops the blink bit, so 0x9E gives the same colours with a 5 added.
  const int foreground_colour = kAnsiColour[attribute & video::kForegroundMask];
  const int foreground = ((attribute & video::kBright) != 0 ? kAnsiBrightForeground
                                                            : kAnsiForeground) +
                         foreground_colour;
  const int background =
      kAnsiBackground +
      kAnsiColour[(attribute >> video::kBackgroundShift) & video::kForegroundMask];
  char text[40];
  if ((attribute & video::kBlink) != 0) {
    std::snprintf(text, sizeof text, "\x1b[0;%d;%d;%dm", kAnsiBlink, foreground, background);
  } else {
    std::snprintf(text, sizeof text, "\x1b[0;%d;%dm", foreground, background);
  }
  mirror.pending += text;
}

void Console::ShowCursorShape(Mirror& mirror) {
  if (!mirror.full) return;
  const bool hidden = cursor_hidden();
  // Changes that keep the visibility send nothing: the terminal is told only whether the cursor
  // shows, not its scan lines.
  if (hidden == mirror.cursor_hidden) return;
  mirror.cursor_hidden = hidden;
  mirror.pending += hidden ? host_terminal::kHideCursor : host_terminal::kShowCursor;
}

void Console::Flush(Mirror& mirror) {
  if (mirror.pending.empty()) return;
  if (mirror.full) host_terminal::MarkScreenWritten();
  // Only a failure on standard output itself is noted as lost output. For the other terminals the
  // result is dropped, and in either case pending is cleared, so failed text is not sent again.
  if (mirror.fd == options_.output_fd) {
    WriteOutput(mirror.fd, mirror.pending.data(), mirror.pending.size());
  } else {
    WriteAll(mirror.fd, mirror.pending.data(), mirror.pending.size());
  }
  mirror.pending.clear();
}

bool Console::WriteOutput(int fd, const void* data, std::size_t count) {
  errno = 0;
  if (WriteAll(fd, data, count)) return true;
  // The first failure is kept, as later ones may only follow from it. EIO stands in when errno is
  // still 0, because an error of 0 would mean that nothing was lost.
  if (lost_output_->error == 0) lost_output_->error = errno != 0 ? errno : EIO;
  return false;
}


}  // namespace tkw::emu
