// The display side of the emulated PC: the 80x25 text screen driven by the
// BIOS video services and by DOS console output, and DOS standard output as
// console or as file.
//
// When the host's standard output is a terminal it is the DOS console: what
// the teletype puts on the screen model is mirrored there, code page 437 as
// Unicode glyphs, attributes as colours, the cursor shape as the cursor's
// visibility. Console text streams on the terminal's main screen; the BIOS's
// absolute operations (clear, positioning, writing a cell) draw the whole page
// on the terminal's alternate screen, which console output and a mode set
// leave again. Otherwise standard output is a DOS file and gets the program's
// bytes as they are; when a user sits at the controlling terminal (standard
// input is a terminal) and the file is not a pipe or a socket, whose reader
// (tee, a pager) shows it already, the terminal still shows the console as
// it would without the redirection, and the file gets every byte DOS writes
// to standard output.
#ifndef TKW_EMULATOR_CONSOLE_H
#define TKW_EMULATOR_CONSOLE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/machine.h"

namespace tkw::emu {

namespace video {
constexpr std::uint8_t kTextMode = 3;  // 80x25 colour text
constexpr std::uint8_t kDefaultAttribute = 0x07;  // light grey on black
// Cursor scan lines a mode set gives; a start line with this bit hides it.
constexpr std::uint8_t kDefaultCursorStart = 6;
constexpr std::uint8_t kDefaultCursorEnd = 7;
constexpr std::uint8_t kCursorHidden = 0x20;
// Attribute byte: foreground in bits 0-3 (bit 3 bright), background in bits
// 4-6, blink in bit 7.
constexpr std::uint8_t kForegroundMask = 0x07;
constexpr std::uint8_t kBright = 0x08;
constexpr int kBackgroundShift = 4;
constexpr std::uint8_t kBlink = 0x80;
// Teletype controls; every other byte is drawn as its glyph.
constexpr std::uint8_t kBell = 0x07;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
}  // namespace video

// The Unicode character code page 437 draws for a byte (glyphs also for the
// control bytes, as the display adapter does), and as UTF-8.
char32_t Cp437ToUnicode(std::uint8_t byte);
std::string Cp437ToUtf8(std::uint8_t byte);

struct ConsoleOptions {
  int output_fd = 1;  // host standard output
  int error_fd = 2;   // host standard error
  int input_fd = 0;   // host standard input (only asked what kind it is)
  // Where the console is shown when standard output is redirected to a
  // file; nullptr: nowhere.
  const char* controlling_terminal = "/dev/tty";
};

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = video::kDefaultAttribute;
};
inline bool operator==(const Cell& a, const Cell& b) {
  return a.character == b.character && a.attribute == b.attribute;
}
inline bool operator!=(const Cell& a, const Cell& b) { return !(a == b); }

class Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  Console(Machine& machine, const ConsoleOptions& options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // DOS's break test before output; `console` tells console output (always
  // tested) from output to a file (tested only with break checking on).
  void SetBreakTest(std::function<void(bool console)> test) {
    break_test_ = std::move(test);
  }

  // Sees the program's console output (DOS standard output and error), for
  // the run's event stream.
  void SetOutputTap(std::function<void(const std::uint8_t* bytes, std::size_t count)> tap) {
    output_tap_ = std::move(tap);
  }

  // DOS.
  std::int32_t DosWrite(std::uint16_t handle, const void* data, std::uint16_t count);
  // A host character device is a DOS character device: a terminal, and also
  // /dev/null, which is DOS's NUL (output to it is still written raw).
  bool DosIsCharacterDevice(std::uint16_t handle);
  void DosDirectOutput(std::uint8_t character);

  // BIOS video.
  void SetCursorShape(std::uint8_t start_line, std::uint8_t end_line);
  void SetCursorPosition(std::uint8_t row, std::uint8_t column);
  void GetCursorPosition(std::uint8_t* row, std::uint8_t* column);
  void WriteCharAttribute(std::uint8_t character, std::uint8_t attribute);
  void Teletype(std::uint8_t character);
  void Clear(std::uint8_t attribute);
  std::uint8_t ReadAttribute();
  std::uint8_t GetMode();
  void SetMode(std::uint8_t mode);

  // The screen model, for tests.
  const Cell& At(int row, int column) const { return cells_[row * kColumns + column]; }
  // One row's characters, trailing spaces dropped.
  std::string RowText(int row) const;
  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  std::uint8_t cursor_start() const { return cursor_start_; }
  std::uint8_t cursor_end() const { return cursor_end_; }
  bool cursor_hidden() const { return (cursor_start_ & video::kCursorHidden) != 0; }
  std::uint8_t mode() const { return mode_; }
  // Whether standard output is the console (a terminal, or a file beside
  // the controlling terminal), and whether the terminal shows the
  // full-screen page now.
  bool output_is_console() const { return screen_.has_value(); }
  // Standard output is a file, and the console shows on the controlling
  // terminal as well.
  bool output_beside_console() const { return beside_fd_ >= 0; }
  bool on_alternate_screen() const { return screen_ && screen_->alternate; }
  // The reason the first write to standard output failed; 0 when none did.
  // A DOS program does not die of its console: the output is let go, and
  // one note at the end of the run says so.
  int output_lost() const { return lost_output_->error; }

 private:
  // A host terminal that shows what the teletype does to the model.
  struct Mirror {
    int fd = -1;
    // Colours, cursor and the alternate screen; a plain mirror (standard
    // error alone on a terminal) shows text only.
    bool full = false;
    bool alternate = false;
    // What the alternate screen shows, valid once it has been drawn.
    std::array<Cell, kColumns * kRows> shown{};
    bool shown_valid = false;
    // The terminal's cursor on the alternate screen; -1 when not known.
    int row = -1;
    int column = -1;
    // The attribute the terminal draws with; -1 when not known.
    int colours = -1;
    bool cursor_hidden = false;
    std::string pending;
  };

  Cell& CellAt(int row, int column) { return cells_[row * kColumns + column]; }
  // The teletype on the model; true when the character wrapped the line.
  bool TeletypeModel(std::uint8_t character);
  void NewLine();

  // Whether a redirected standard output leaves the user at the
  // controlling terminal without the console; opens it when so (-1: not).
  int OpenControllingTerminal() const;
  void AttachScreen(int fd);
  // Also to the file behind a console on the controlling terminal.
  void WriteBeside(std::uint16_t handle, const std::uint8_t* bytes, std::size_t count);
  Mirror* MirrorFor(std::uint16_t handle);
  void ConsoleOutput(Mirror& mirror, std::uint8_t character);
  void StreamTeletype(Mirror& mirror, std::uint8_t character);
  void EnterAlternate(Mirror& mirror);
  void LeaveAlternate(Mirror& mirror);
  void Repaint(Mirror& mirror);
  void SetColours(Mirror& mirror, std::uint8_t attribute);
  void ShowCursorShape(Mirror& mirror);
  void Flush(Mirror& mirror);
  // Writes to standard output (or its terminal), noting a failure.
  bool WriteOutput(int fd, const void* data, std::size_t count);
  // After an absolute BIOS operation: the page on the alternate screen.
  void ShowPage();

  Machine& machine_;
  ConsoleOptions options_;
  std::function<void(bool)> break_test_;
  std::function<void(const std::uint8_t*, std::size_t)> output_tap_;
  std::array<Cell, kColumns * kRows> cells_{};
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  std::uint8_t cursor_start_ = video::kDefaultCursorStart;
  std::uint8_t cursor_end_ = video::kDefaultCursorEnd;
  std::uint8_t mode_ = video::kTextMode;
  std::optional<Mirror> screen_;        // standard output's terminal
  std::optional<Mirror> error_screen_;  // standard error's, when alone
  bool error_is_terminal_ = false;
  // Shared with the shutdown hook that reports it, which may outlive us.
  struct LostOutput {
    int error = 0;
    int error_fd = -1;
  };
  std::shared_ptr<LostOutput> lost_output_ = std::make_shared<LostOutput>();
  // The controlling terminal this console opened to show itself on.
  int beside_fd_ = -1;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_CONSOLE_H
