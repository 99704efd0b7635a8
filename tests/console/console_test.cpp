// The console services over the emulated PC: the formatter, the standard
// output stream in a DOS file, and the full-screen page.
#include <string>
#include <vector>

#include "program/program.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

// Checks the console services by three routes: text formatted into a buffer, the buffered stream
// behind standard output, and writes straight to screen cells. Format wraps ConsoleFormatText for
// the table of forms. The stream tests rely on two readers: Written gives what has already reached
// the file, while Output flushes the stream first, and both hand over just what came since the
// last read. Tests that draw read the emulated screen, whose cells count from 0 where
// ConsoleGotoXY counts from 1.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[128];
  ConsoleFormatText(buffer, sizeof buffer, format, args...);
  return buffer;
}

TEST(ConsoleFormatTest, FormsTheMessagesUse) {
  // A width is a minimum, so 255 in %02d stays whole. The sign counts towards it, so -5 in %03d
  // has room for one zero, and without the 0 flag the padding is spaces, even after 0x.
  const struct {
    std::string produced;
    std::string expected;
  } cases[] = {
      // Status codes in two digits, also where the modem's byte is odd.
      {Format("ERROR(%02d)", 4), "ERROR(04)"},
      {Format("ERROR(%02d)", 24), "ERROR(24)"},
      {Format("ERROR(%02d)", 0), "ERROR(00)"},
      {Format("ERROR(%02d)", 255), "ERROR(255)"},
      {Format("ERROR(%02d)", -1), "ERROR(-1)"},
      {Format("%03d", -5), "-05"},
      {Format("%d", -32768), "-32768"},
      // Port and line numbers.
      {Format(":%2d", 2), ": 2"},
      {Format(":%2d", 12), ":12"},
      {Format(":%2d", -3), ":-3"},
      // Base addresses.
      {Format("0x%3X", 0x2F8), "0x2F8"},
      {Format("0x%3X", 0xF), "0x  F"},
      {Format("0x%3X", 0), "0x  0"},
      {Format("0x%3X", 0x2345), "0x2345"},
      {Format("0x%3X", 0xABCD), "0xABCD"},
      {Format("%x", 0xABCD), "abcd"},
      {Format("%04X", 0x3E8), "03E8"},
      // Bit rates.
      {Format("%ld bps", 57600L), "57600 bps"},
      {Format("%ld bps", 115200L), "115200 bps"},
      {Format("%ld", -2147483648L), "-2147483648"},
      {Format("%ld", 0L), "0"},
      {Format("%lu", 4294967295UL), "4294967295"},
      // The rest of the small set.
      {Format("%u", 65535u), "65535"},
      {Format("[%s]", "text"), "[text]"},
      {Format("[%5s]", "ab"), "[   ab]"},
      {Format("[%c]", 'Y'), "[Y]"},
      {Format("100%%"), "100%"},
      {Format("no forms\n"), "no forms\n"},
      // An unknown form stands as written and takes no argument.
      {Format("%q%d", 7), "%q7"},
      {Format("end %"), "end %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.produced, c.expected);
}

TEST(ConsoleFormatTest, CutsAtTheBufferAndAlwaysEndsIt) {
  // The array starts without a zero byte, so the string ends properly only if the call writes one.
  // Three digits of 123456 fit beside that zero, and the result is 3, the characters stored, not
  // the 6 that snprintf would report.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ConsoleFormatText(buffer, sizeof buffer, "%d", 123456), 3);
  EXPECT_STREQ(buffer, "123");
}

using ConsoleStreamTest = PcTest;

TEST_F(ConsoleStreamTest, AFileGetsWholeBlocksAndTheRestAtTheFlush) {
  // These are more than one block and less than two: the first block goes out by itself, the rest
  // waits until Output flushes it.
  ConsolePutText(std::string(600, 'a').c_str());
  EXPECT_EQ(Written(), std::string(kStreamBlockSize, 'a'));
  EXPECT_EQ(Output(), std::string(600 - kStreamBlockSize, 'a'));
  EXPECT_EQ(Output(), "");
}

TEST_F(ConsoleStreamTest, NewlinesGoOutAsCarriageReturnAndLineFeed) {
  ConsolePutLine("one");
  ConsolePutText("two\nthree");
  ConsolePutChar('\n');
  ConsolePutChar('\r');
  ConsolePrintf("%d\n", 4);
  ConsolePutLine("");
  EXPECT_EQ(Output(), "one\r\ntwo\r\nthree\r\n\r4\r\n\r\n");
}

TEST_F(ConsoleStreamTest, ANewlineAtTheEndOfABlockIsSplitNotLost) {
  // One byte of the block is left and the carriage return fills it; the full block goes out and
  // the line feed starts the next one.
  ConsolePutText(std::string(kStreamBlockSize - 1, 'a').c_str());
  ConsolePutLine("");
  EXPECT_EQ(Written(), std::string(kStreamBlockSize - 1, 'a') + "\r");
  EXPECT_EQ(Output(), "\n");
}

TEST_F(ConsoleStreamTest, ARawByteOvertakesWhatTheStreamHolds) {
  ConsolePutText("ab");
  ConsoleRawChar(0xDB);
  // The literal is in two parts because a and b are hex digits and would otherwise belong to the
  // escape before them.
  EXPECT_EQ(Output(), "\xDB" "ab");
}

TEST_F(ConsoleStreamTest, WaitingForAKeyWritesOutTheStreamFirst) {
  ConsolePutText("(Y/N) : ");
  Type("y");
  EXPECT_EQ(ConsoleReadKey(), 'y');
  EXPECT_EQ(Written(), "(Y/N) : ");
  ConsolePutText("more");
  EXPECT_EQ(ConsoleKeyPressed(), 0);
  EXPECT_EQ(Written(), "more");
}

TEST_F(ConsoleStreamTest, TheEchoGoesToTheScreenNotToTheFile) {
  ConsolePutText("prompt");
  ConsoleEchoChar('Y');
  EXPECT_EQ(Output(), "prompt");
  EXPECT_EQ(pc().console().At(0, 0).character, 'Y');
}

class ConsoleOnTerminalTest : public PcTest {
 protected:
  ConsoleOnTerminalTest() { terminal_output_ = true; }
};

TEST_F(ConsoleOnTerminalTest, EveryWriteIsOnTheScreenWhenItsCallReturns) {
  ConsolePutText("abc");
  EXPECT_EQ(ScreenRow(0), "abc");
  ConsolePutLine("d");
  ConsolePrintf("%02d", 7);
  EXPECT_EQ(ScreenRow(0), "abcd");
  EXPECT_EQ(ScreenRow(1), "07");
}

// The progress bar's way of drawing: shaded cells and backspaces through the
// stream, then full cells past it, each landing on the next shaded one.
TEST_F(ConsoleOnTerminalTest, RawBytesAndStreamBytesShareOneCursorInCallOrder) {
  ConsolePutText("  ");
  // Columns 2 to 4 are shaded and the backspaces bring the cursor back to 2. Two full cells then
  // cover 2 and 3, which leaves the cursor on the last shaded cell at 4, where the echoed Y lands.
  for (int i = 0; i < 3; ++i) ConsolePutChar(0xB0);
  for (int i = 0; i < 3; ++i) ConsolePutChar(0x08);
  ConsoleRawChar(0xDB);
  ConsoleRawChar(0xDB);
  EXPECT_EQ(ScreenRow(0), "  \xDB\xDB\xB0");
  EXPECT_EQ(pc().console().cursor_column(), 4);
  ConsoleEchoChar('Y');
  EXPECT_EQ(ScreenRow(0), "  \xDB\xDBY");
}

// DOS tests for a break on console output; the break handler then uses the
// key services, which write out the stream, while the stream's own write is
// under way. The text must still arrive once.
TEST_F(ConsoleOnTerminalTest, ABreakDuringOutputDoesNotWriteTheTextTwice) {
  BreakHandlerSet(BreakHandler);
  Type("\x03" "ab");
  ConsolePutText("xyz");
  EXPECT_EQ(ScreenRow(0), "xyz");
  EXPECT_EQ(ConsoleKeyPressed(), 0) << "the handler took the keys";
}

using ConsolePageTest = PcTest;

TEST_F(ConsolePageTest, TextLandsAtTheCursorInTheCurrentAttribute) {
  ConsoleSetAttribute(0x8E);
  // 0x8E is blink 0x80 plus foreground 0x0E; background 3 adds 0x30, which makes 0xBE.
  ConsoleSetBackground(3);  // keeps the foreground and the blink bit
  ConsoleGotoXY(10, 3);
  ConsoleWrite("abc");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pc().console().At(2, 9 + i).character, "abc"[i]);
    EXPECT_EQ(pc().console().At(2, 9 + i).attribute, 0xBE);
  }
  EXPECT_EQ(pc().console().cursor_row(), 2);
  EXPECT_EQ(pc().console().cursor_column(), 12);
}

TEST_F(ConsolePageTest, TextWrapsAtTheRightEdgeAndNeverScrolls) {
  ConsoleGotoXY(79, 1);
  ConsoleWrite("abc");
  EXPECT_EQ(ScreenRow(0), std::string(78, ' ') + "ab");
  EXPECT_EQ(ScreenRow(1), "c");
  ConsoleGotoXY(80, 25);
  // From the last cell there is nowhere to wrap to: x, y and z are written over one another in it,
  // and the rows above stay where they are.
  ConsoleWrite("xyz");
  EXPECT_EQ(pc().console().At(24, 79).character, 'z');
  EXPECT_EQ(ScreenRow(23), "");
  EXPECT_EQ(ScreenRow(0), std::string(78, ' ') + "ab");
}

TEST_F(ConsolePageTest, APositionOffTheScreenLeavesTheCursorAlone) {
  ConsoleGotoXY(5, 5);
  // Each pair has one coordinate just outside 1 to 80 or 1 to 25 and the other inside, so each
  // limit is tested by itself.
  for (auto [column, row] : {std::pair{0, 1}, {81, 1}, {1, 0}, {1, 26}}) {
    ConsoleGotoXY(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
    EXPECT_EQ(pc().console().cursor_row(), 4);
    EXPECT_EQ(pc().console().cursor_column(), 4);
  }
}

TEST_F(ConsolePageTest, ClearUsesTheCurrentAttributeAndSendsTheCursorHome) {
  ConsoleGotoXY(5, 5);
  ConsoleSetAttribute(0x1F);
  ConsoleClear();
  EXPECT_EQ(pc().console().At(12, 40).attribute, 0x1F);
  EXPECT_EQ(pc().console().At(12, 40).character, ' ');
  EXPECT_EQ(pc().console().cursor_row(), 0);
  EXPECT_EQ(pc().console().cursor_column(), 0);
}

TEST_F(ConsolePageTest, CursorHiddenAndNormal) {
  ConsoleSetCursor(kCursorHidden);
  EXPECT_NE(pc().console().cursor_start() & 0x20, 0);
  ConsoleSetCursor(kCursorNormal);
  EXPECT_EQ(pc().console().cursor_start(), 6);
  EXPECT_EQ(pc().console().cursor_end(), 7);
}

TEST_F(ConsolePageTest, BreakCheckingIsSwitchedSystemWide) {
  BreakCheckSet(false);
  EXPECT_FALSE(pc().keyboard().break_check());
  BreakCheckSet(true);
  EXPECT_TRUE(pc().keyboard().break_check());
}

}  // namespace
}  // namespace tkw::test
