#include <stdlib.h>

#include <set>
#include <utility>
#include <vector>

#include "pc_harness.h"
#include "platform/platform.h"
#include "support/pc_config.h"

namespace tkw::test {
namespace {

using emu::Console;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

// ---- the model's teletype ------------------------------------------------------------

struct TeletypeCase {
  const char* name;
  int row, column;  // where the cursor starts
  std::string bytes;
  int end_row, end_column;
  std::vector<std::pair<int, std::string>> rows;  // rows that must read so
};

class ScreenTest : public PcHarness {
 protected:
  void SetUp() override { Start(); }
  // Each row starts with its own number, so that a scroll shows.
  void NumberRows() {
    console().Clear(emu::video::kDefaultAttribute);
    for (int row = 0; row < Console::kRows; ++row) {
      console().SetCursorPosition(static_cast<std::uint8_t>(row), 0);
      char label[16];
      std::snprintf(label, sizeof label, "r%02d", row);
      for (const char* c = label; *c != '\0'; ++c) console().Teletype(*c);
    }
  }
};

TEST_F(ScreenTest, TeletypeMovesTheCursorAsTheBiosDoes) {
  const TeletypeCase cases[] = {
      {"text", 0, 3, "AB", 0, 5, {{0, "r00AB"}}},
      {"CR returns without erasing", 0, 3, "AB\rx", 0, 1, {{0, "x00AB"}}},
      {"LF keeps the column", 0, 3, "A\nB", 1, 5, {{0, "r00A"}, {1, "r01 B"}}},
      {"BS moves left without erasing", 0, 3, "ABC\b\bx", 0, 5, {{0, "r00AxC"}}},
      {"BS stops at the line's start", 0, 0, "\b\b\bA", 0, 1, {{0, "A00"}}},
      {"BEL leaves no cell", 0, 3, "A\aB", 0, 5, {{0, "r00AB"}}},
      {"wraps after column 80", 2, 78, "abc", 3, 1, {{2, "r02" + std::string(75, ' ') + "ab"}, {3, "c03"}}},
      {"LF on the last row scrolls", 24, 5, "\nZ", 24, 6,
       {{0, "r01"}, {23, "r24"}, {24, "     Z"}}},
      {"a wrap on the last row scrolls", 24, 79, "Q", 24, 0,
       {{0, "r01"}, {23, "r24" + std::string(76, ' ') + "Q"}, {24, ""}}},
      {"control bytes other than these are drawn", 0, 3, "\x1b\x01", 0, 5,
       {{0, "r00\x1b\x01"}}},
  };
  for (const TeletypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    NumberRows();
    console().SetCursorPosition(static_cast<std::uint8_t>(c.row),
                                static_cast<std::uint8_t>(c.column));
    for (char b : c.bytes) VideoTeletype(static_cast<std::uint8_t>(b));
    EXPECT_EQ(console().cursor_row(), c.end_row);
    EXPECT_EQ(console().cursor_column(), c.end_column);
    for (const auto& [row, text] : c.rows) EXPECT_EQ(console().RowText(row), text) << "row " << row;
  }
}

TEST_F(ScreenTest, AScrollFillsTheNewLineWithTheAttributeAtTheCursor) {
  VideoClear(0x1F);
  VideoSetCursorPosition(24, 10);
  VideoTeletype('\n');
  for (int column = 0; column < Console::kColumns; ++column) {
    EXPECT_EQ(console().At(24, column), (emu::Cell{' ', 0x1F}));
  }
}

TEST_F(ScreenTest, BiosCellsAttributesCursorAndMode) {
  EXPECT_EQ(VideoGetMode(), emu::video::kTextMode);
  EXPECT_EQ(VideoReadAttribute(), emu::video::kDefaultAttribute);

  VideoClear(0x10);
  VideoSetCursorPosition(3, 7);
  VideoWriteCharAttribute('X', 0x4F);
  std::uint8_t row = 0, column = 0;
  VideoGetCursorPosition(&row, &column);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 7) << "writing a cell does not move the cursor";
  EXPECT_EQ(VideoReadAttribute(), 0x4F);
  EXPECT_EQ(console().At(3, 7), (emu::Cell{'X', 0x4F}));
  EXPECT_EQ(console().At(0, 0), (emu::Cell{' ', 0x10}));
  // The teletype keeps the attribute of the cell it writes into.
  VideoTeletype('Y');
  EXPECT_EQ(console().At(3, 7), (emu::Cell{'Y', 0x4F}));

  VideoSetCursorShape(0x20, 0x00);
  EXPECT_TRUE(console().cursor_hidden());
  VideoSetCursorShape(6, 7);
  EXPECT_FALSE(console().cursor_hidden());

  VideoSetCursorShape(0x20, 0x00);
  VideoSetMode(emu::video::kTextMode);
  for (int r = 0; r < Console::kRows; ++r) {
    for (int c = 0; c < Console::kColumns; ++c) ASSERT_EQ(console().At(r, c), emu::Cell{});
  }
  EXPECT_EQ(console().cursor_row(), 0);
  EXPECT_EQ(console().cursor_column(), 0);
  EXPECT_EQ(console().cursor_start(), emu::video::kDefaultCursorStart);
  EXPECT_FALSE(console().cursor_hidden());

  VideoSetCursorPosition(200, 200);
  EXPECT_EQ(console().cursor_row(), Console::kRows - 1);
  EXPECT_EQ(console().cursor_column(), Console::kColumns - 1);
}

// ---- standard output as a DOS file ------------------------------------------------------------

TEST_F(ScreenTest, AsAFileStandardOutputGetsTheBytesAndTheScreenNothing) {
  const std::string bytes = Bytes({'A', '\r', '\n', 0xB0, 0x08, 0x07, 0x1B, 0x00, 0xFF});
  EXPECT_EQ(DosWrite(kDosStdout, bytes.data(), static_cast<std::uint16_t>(bytes.size())),
            static_cast<std::int32_t>(bytes.size()));
  DosDirectOutput(0xDB);
  EXPECT_EQ(Written(), bytes + "\xDB");
  EXPECT_EQ(console().RowText(0), "");
  EXPECT_EQ(console().cursor_column(), 0);
  EXPECT_FALSE(DosIsCharacterDevice(kDosStdout));
  EXPECT_EQ(DosWrite(7, "x", 1), -1) << "no such handle";
}

TEST(CharacterDevice, AHostCharacterDeviceIsOneForDos) {
  const int null_fd = open("/dev/null", O_RDWR);
  char path[] = "/tmp/tkw_pcconsole_XXXXXX";
  const int file_fd = mkstemp(path);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    const auto pc = BuildStation(FastPc(), emu::PcHostIo{null_fd, file_fd, slave});
    EXPECT_TRUE(DosIsCharacterDevice(kDosStdin)) << "/dev/null, DOS's NUL";
    EXPECT_FALSE(DosIsCharacterDevice(kDosStdout)) << "a file";
    EXPECT_TRUE(DosIsCharacterDevice(kDosStderr)) << "a terminal";
    EXPECT_FALSE(DosIsCharacterDevice(5));
  }
  for (int fd : {null_fd, file_fd, master, slave}) close(fd);
  unlink(path);
}

// Standard error alone on a terminal: handle 2 is the console there, as text
// only; the page and the colours stay with standard output, which is a file.
TEST(ErrorConsole, StandardErrorOnATerminalGetsTheTeletypeAsText) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  int out[2], in[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(in), 0);
  close(in[1]);
  {
    const auto pc = BuildStation(FastPc(), emu::PcHostIo{in[0], out[1], slave});
    VideoClear(0x1F);
    const std::string text = Bytes({'E', '\r', '\n', 0xB0, 0x1B});
    DosWrite(kDosStderr, text.data(), static_cast<std::uint16_t>(text.size()));
    DosWrite(kDosStdout, "o\n", 2);
    EXPECT_EQ(pc->console().RowText(1), Bytes({0xB0, 0x1B}));
    EXPECT_FALSE(pc->console().on_alternate_screen());
  }
  const std::string marker = "<end>";
  ASSERT_EQ(write(slave, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  std::string terminal;
  char buffer[4096];
  while (terminal.find(marker) == std::string::npos) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    terminal.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(terminal, "E\r\x1b" "D\u2591\u2190" + marker);
  const ssize_t n = read(out[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "o\n");
  for (int fd : {master, slave, out[0], out[1], in[0]}) close(fd);
}

// ---- standard output as the DOS console ---------------------------------------------------------

const std::string kDefaultColours = "\x1b[0m";
const std::string kLineFeed = "\x1b" "D";

struct MirrorCase {
  const char* name;
  std::string bytes;
  std::string terminal;
};

using ConsoleMirrorTest = PcHarness;

TEST_F(ConsoleMirrorTest, ConsoleBytesReachTheTerminalAsGlyphsAndMoves) {
  const MirrorCase cases[] = {
      {"text", "Hi", kDefaultColours + "Hi"},
      {"CR LF: back, then down in the same column", "A\r\nB",
       kDefaultColours + "A\r" + kLineFeed + "B"},
      {"BS moves left", "AB\b", kDefaultColours + "AB\b"},
      {"BS at the line's start stays", "\b", ""},
      {"BEL", "\a", "\a"},
      {"shade and block", Bytes({0xB0, 0xDB}), kDefaultColours + "\u2591\u2588"},
      {"ESC is drawn, never sent", "\x1b[31m", kDefaultColours + "\u2190[31m"},
      {"other control bytes are drawn", Bytes({0x00, 0x01, 0x7F, 0xFF}),
       kDefaultColours + " \u263A\u2302\u00A0"},
      {"a full line wraps to the next", std::string(81, 'x'),
       kDefaultColours + std::string(80, 'x') + "\r" + kLineFeed + "x"},
  };
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Output::kTerminal);
    EXPECT_EQ(DosWrite(kDosStdout, c.bytes.data(), static_cast<std::uint16_t>(c.bytes.size())),
              static_cast<std::int32_t>(c.bytes.size()));
    EXPECT_EQ(Written(), c.terminal);
    EXPECT_TRUE(DosIsCharacterDevice(kDosStdout));
    TearDown();
  }
}

class ConsoleTest : public PcHarness {
 protected:
  void SetUp() override { Start(Output::kTerminal); }
};

TEST_F(ConsoleTest, TextRawBytesAndEchoesShareOneCursor) {
  // The progress bar: shade cells and backspaces through standard output,
  // then full blocks one by one through 06h over them.
  const std::string bar = Bytes({'[', 0xB0, 0xB0, 0xB0, 0x08, 0x08, 0x08});
  DosWrite(kDosStdout, bar.data(), static_cast<std::uint16_t>(bar.size()));
  DosDirectOutput(0xDB);
  VideoTeletype('e');  // an echoed key
  DosWrite(kDosStderr, "!", 1);
  EXPECT_EQ(console().RowText(0), Bytes({'[', 0xDB, 'e', '!'}));
  EXPECT_EQ(console().cursor_column(), 4);
  EXPECT_EQ(Written(), kDefaultColours + "[\u2591\u2591\u2591\b\b\b\u2588e!");
}

TEST_F(ConsoleTest, ConsoleOutputTestsForABreakWhateverTheSetting) {
  static int calls = 0;
  DosSetBreakHandler([] { return ++calls; });
  DosSetBreakCheck(false);
  keyboard().Type(0x03);
  DosWrite(kDosStdout, "x", 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Written(), kDefaultColours + "x") << "no ^C of DOS's own";
}

TEST_F(ConsoleTest, ThePageIsOnTheAlternateScreenUntilConsoleTextOrAModeSet) {
  VideoClear(emu::video::kDefaultAttribute);
  EXPECT_TRUE(console().on_alternate_screen());
  const std::string page = Written();
  EXPECT_EQ(page.rfind("\x1b[?1049h", 0), 0u) << "enters first";
  EXPECT_NE(page.find("\x1b[1;1H"), std::string::npos);

  VideoSetCursorPosition(2, 3);
  EXPECT_EQ(Written(), "\x1b[3;4H");
  VideoWriteCharAttribute('X', 0x4F);
  EXPECT_EQ(Written(), "\x1b[0;97;41mX\x1b[3;4H");
  VideoTeletype('Y');  // on the page it draws there
  EXPECT_EQ(Written(), "Y");
  VideoSetCursorPosition(2, 3);
  EXPECT_EQ(Written(), "\x1b[3;4H");

  // Console text goes back to the main screen, drawn with the cells'
  // attributes.
  DosWrite(kDosStdout, "ok", 2);
  EXPECT_FALSE(console().on_alternate_screen());
  EXPECT_EQ(Written(), "\x1b[?1049l" + kDefaultColours + "\x1b[0;97;41mo" + kDefaultColours + "k");

  VideoSetCursorShape(0x20, 0);
  EXPECT_EQ(Written(), "\x1b[?25l");
  VideoSetMode(emu::video::kTextMode);
  EXPECT_EQ(Written(), "\x1b[?25h") << "a mode set brings the cursor back";

  VideoWriteCharAttribute('Z', 0x07);
  EXPECT_EQ(Written().rfind("\x1b[?1049h", 0), 0u);
  VideoSetMode(emu::video::kTextMode);
  EXPECT_FALSE(console().on_alternate_screen());
  EXPECT_EQ(Written(), "\x1b[?1049l" + kDefaultColours);
}

TEST_F(ConsoleTest, AttributesAreThePcColours) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0x5B, "\x1b[0;96;45m"},  // light cyan on magenta
      {0x4F, "\x1b[0;97;41m"},  // bright white on red
      {0x0E, "\x1b[0;93;40m"},  // yellow on black
      {0x02, "\x1b[0;32;40m"},  // green
      {0x0C, "\x1b[0;91;40m"},  // light red
      {0x00, "\x1b[0;30;40m"},  // black on black
      {0x16, "\x1b[0;33;44m"},  // brown on blue
      {0x87, "\x1b[0;5;37;40m"},  // blinking
      {0x07, "\x1b[0m"},        // the terminal's own
  };
  VideoClear(0x70);
  Written();
  for (const auto& [attribute, sgr] : cases) {
    SCOPED_TRACE(static_cast<int>(attribute));
    VideoWriteCharAttribute('#', attribute);
    EXPECT_EQ(Written(), sgr + "#\x1b[1;1H");
  }
}

TEST_F(ConsoleTest, TheEndGivesTheTerminalBack) {
  VideoSetCursorShape(0x20, 0);
  VideoClear(0x1F);
  Written();
  StopPc();
  EXPECT_EQ(Written(), "\x1b[0m\x1b[?1049l\x1b[?25h");
}

TEST(CodePage437, EveryByteHasItsOwnPrintableGlyph) {
  const std::pair<std::uint8_t, const char*> samples[] = {
      {'A', "A"},       {0x00, " "},      {0x01, "\u263A"}, {0x0D, "\u266A"},
      {0x1B, "\u2190"}, {0x7F, "\u2302"}, {0x80, "\u00C7"}, {0xB0, "\u2591"},
      {0xC5, "\u253C"}, {0xDB, "\u2588"}, {0xE1, "\u00DF"}, {0xFE, "\u25A0"},
      {0xFF, "\u00A0"},
  };
  for (const auto& [byte, glyph] : samples) EXPECT_EQ(emu::Cp437ToUtf8(byte), glyph) << int(byte);
  std::set<char32_t> seen;
  for (int byte = 1; byte < 256; ++byte) {
    const char32_t c = emu::Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    EXPECT_TRUE(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) << byte;
    EXPECT_TRUE(seen.insert(c).second) << byte << " repeats a glyph";
  }
}

}  // namespace
}  // namespace tkw::test
