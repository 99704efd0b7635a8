// Program flow: whole runs of tkw, and the parts of the flow that only show
// inside the machine (what is installed, the prompt's echo, the break key,
// the credits page).
#include <array>
#include <string>
#include <vector>

#include "program/program.h"
#include "support/pc_fixture.h"
#include "texts.h"

namespace tkw::test {
namespace {

// Runs the program and compares what it leaves behind. RunTkw takes switches and typed keys
// through a whole run and gives back its output and exit code; the remaining tests call TkwMain,
// ConfirmSettings, ShowCredits or the break handler on the fixture's emulated PC and read its
// screen, keyboard and interrupt vectors. Keys are mostly typed ahead of a call, and what happens
// during it is seen through a point hook on the machine. Such a hook refers to locals of its test,
// so it is taken off right after the call.
const std::string kDefaultSettingsScreen = SettingsScreen(" 2", " 3", "2F8", "57600");

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string keys;
  std::string output;
  int exit_code;
};

// Output is compared byte for byte. The line end after the settings screen comes with the answer;
// the letter itself does not appear, because its echo goes to the screen. This table copies
// kDefaultSettingsScreen at startup and so has to stay below it.
const std::vector<RunCase> kRunCases = {
    {"answer N: the line, then the usage text", {}, "n",
     kBanner + kValidationPassed + kDefaultSettingsScreen + "\r\n" + kAborted + kUsage, 1},
    {"answer y: the download starts; no modem answers", {}, "y",
     kBanner + kValidationPassed + kDefaultSettingsScreen + "\r\n" + kLookingForModem +
         "\r\n" + kHandshakeFailed,
     15},
    {"other keys are ignored until an answer", {}, "a1 \r\x1b" "Y",
     kBanner + kValidationPassed + kDefaultSettingsScreen + "\r\n" + kLookingForModem +
         "\r\n" + kHandshakeFailed,
     15},
    {"Ctrl-C at the prompt is swallowed", {}, "\x03n",
     kBanner + kValidationPassed + kDefaultSettingsScreen + "\r\n" + kAborted + kUsage, 1},
    {"Ctrl-C twice, then yes", {}, "\x03\x03y",
     kBanner + kValidationPassed + kDefaultSettingsScreen + "\r\n" + kLookingForModem +
         "\r\n" + kHandshakeFailed,
     15},
    {"no confirmation: banner and validation, no settings", {"/p"}, "",
     kBanner + kValidationPassed + kLookingForModem + "\r\n" + kHandshakeFailed, 15},
    {"quiet: no banner, no prompt, no newline after the stages", {"/q"}, "",
     kLookingForModem + kHandshakeFailed, 15},
    {"quiet still prints a refused switch twice", {"/q", "/b=1"}, "",
     "  ERROR(07) Unsupported bit rate\r\n  ERROR(07) Unsupported bit rate\r\n", 7},
    {"usage: the text, then OK twice", {"/?"}, "", kUsage + kOk + kOk, 3},
    {"credits: the page is on the screen only, then OK twice", {"/orv"}, "k", kOk + kOk, 3},
};

TEST(TkwRunTest, WholeRunsPrintExactlyThisAndEndWithTheirCode) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    const TkwResult run = RunTkw(c.args, c.keys);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.errors, "");
  }
}

// Standard input ends while the prompt waits: the machine ends the run, and
// everything printed before the wait is in the file all the same.
TEST(TkwRunTest, APromptThatNoKeyCanAnswerKeepsTheTextBeforeIt) {
  const TkwResult run = RunTkw({}, "");
  // No line end follows the settings screen here, since that comes with an answer. The text is
  // complete because waiting for a key writes out the stream.
  EXPECT_EQ(run.output, kBanner + kValidationPassed + kDefaultSettingsScreen);
  EXPECT_EQ(run.exit_code, emu::Keyboard::kEndOfInputExitCode);
  EXPECT_NE(run.errors, "");
}

// The vectors and the mask the run may touch, as the machine holds them.
struct MachineState {
  // Keyboard, user tick, COM2: the hook in the test below goes by index, so Snapshot has to fill
  // them in this order.
  std::array<FarPointer, 3> vectors;
  std::uint8_t mask;
  bool operator==(const MachineState& o) const {
    return vectors == o.vectors && mask == o.mask;
  }
};

constexpr std::uint8_t kKeyboardVector = 0x09;
constexpr std::uint8_t kUserTickVector = 0x1C;
constexpr std::uint8_t kCom2Vector = 0x0B;  // line 3
constexpr std::uint16_t kPicMaskPort = pic::kDataPort;

using TkwMainTest = PcTest;

MachineState Snapshot(emu::Machine& m) {
  return {{m.ReadVector(kKeyboardVector), m.ReadVector(kUserTickVector),
           m.ReadVector(kCom2Vector)},
          m.BusRead(kPicMaskPort)};
}

TEST_F(TkwMainTest, TheDownloadInstallsTheDriverAndLockAndGivesThemBack) {
  const struct {
    std::vector<const char*> args;
    std::string keys;
    bool installs;
    int exit_code;
  } cases[] = {
      {{"tkw", "/p"}, "", true, 15},
      {{"tkw", "/q"}, "", true, 15},
      {{"tkw"}, "Y", true, 15},
      {{"tkw"}, "N", false, 1},
      {{"tkw", "/x"}, "", false, 4},
      {{"tkw", "/?"}, "", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    emu::Machine& m = pc().machine();
    const MachineState before = Snapshot(m);
    bool keyboard_locked = false;
    bool tick_hooked = false;
    // The run puts the vectors back before it returns, so a comparison afterwards would show
    // nothing. The hook looks while the run is under way, and |= keeps a change once seen.
    m.SetPointHook([&](std::uint64_t) {
      keyboard_locked |= m.ReadVector(kKeyboardVector) != before.vectors[0];
      tick_hooked |= m.ReadVector(kUserTickVector) != before.vectors[1];
    });
    Type(c.keys);
    const std::uint64_t ticks_before = m.timer_ticks();
    EXPECT_EQ(TkwMain(static_cast<int>(c.args.size()), c.args.data()), c.exit_code);
    m.SetPointHook(nullptr);
    EXPECT_EQ(keyboard_locked, c.installs);
    EXPECT_EQ(tick_hooked, c.installs);
    if (c.installs) {
      EXPECT_GE(m.timer_ticks() - ticks_before, 12u) << "the settle pause";
    }
    // This also covers the COM2 vector and the interrupt mask, which the hook does not watch.
    EXPECT_TRUE(Snapshot(m) == before);
    EXPECT_TRUE(pc().keyboard().break_check()) << "on at the end";
    Output();
  }
}

TEST_F(TkwMainTest, BreakHandlerEmptiesTheKeyboardAndLetsTheProgramGoOn) {
  BreakHandlerSet(BreakHandler);
  // DOS finds the Ctrl-C when the program next asks for a key; the handler
  // takes the keys typed after it, and the program goes on with none waiting.
  Type("\x03" "ab");
  EXPECT_EQ(ConsoleKeyPressed(), 0);
  pc().keyboard().TypeCtrlBreak();
  Type("cd");
  EXPECT_EQ(ConsoleKeyPressed(), 0);
  Type("e");
  EXPECT_EQ(ConsoleReadKey(), 'e') << "keys after the break are read as usual";
  // Called directly with an empty keyboard, the handler must come back without waiting for a key,
  // and still with nonzero.
  EXPECT_NE(BreakHandler(), 0) << "also with nothing waiting";
}

using ConfirmSettingsTest = PcTest;

TEST_F(ConfirmSettingsTest, OnlyYAndNAnswerAndOnlyTheUpperCaseLetterIsEchoed) {
  const struct {
    std::string keys;
    StatusCode result;
    char echo;
  } cases[] = {
      {"y", kStatusLookingForModem, 'Y'},
      {"Y", kStatusLookingForModem, 'Y'},
      {"n", kStatusAbortedByUser, 'N'},
      {"N", kStatusAbortedByUser, 'N'},
      {"qx1 \r\x1b\x03\x08y", kStatusLookingForModem, 'Y'},
      {"\x03n", kStatusAbortedByUser, 'N'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Each case starts on a blank screen with the cursor at the top left, which is what puts the
    // echo at the start of row 0.
    ConsoleRestoreMode();
    ConsoleClear();
    Type(c.keys);
    EXPECT_EQ(ConfirmSettings(), c.result);
    EXPECT_EQ(ConsoleKeyPressed(), 0) << "every key up to the answer is read";
    EXPECT_EQ(ScreenRow(0), std::string(1, c.echo));
    for (int row = 1; row < emu::Console::kRows; ++row) EXPECT_EQ(ScreenRow(row), "");
    EXPECT_EQ(Output(), kDefaultSettingsScreen + "\r\n");
  }
}

TEST_F(ConfirmSettingsTest, AKeyWithoutACharacterIsNeverAnAnswer) {
  using Codes = std::vector<std::uint8_t>;
  // Each of these keys reads as a prefix byte and a scan code that equals a
  // letter of the answer; the letter typed after it must be the answer.
  const struct {
    const char* name;
    // Raw scan codes in the order the keyboard sends them: key down, then key up, which is the
    // same code plus 80h. F6 is 40h down and C0h up, inside Shift's 2Ah and AAh.
    Codes key;
    // For the first two keys this is the opposite answer: 59h is 'Y' and n follows, 6Eh is 'n' and
    // y follows. A scan code taken for an answer would thus change the result.
    char letter;
    StatusCode result;
  } cases[] = {
      {"Shift-F6 reads as 0 and 59h", {0x2A, 0x40, 0xC0, 0xAA}, 'n', kStatusAbortedByUser},
      {"Alt-F7 reads as 0 and 6Eh", {0x38, 0x41, 0xC1, 0xB8}, 'y', kStatusLookingForModem},
      {"Shift-F1 reads as 0 and 54h", {0x2A, 0x3B, 0xBB, 0xAA}, 'n', kStatusAbortedByUser},
      {"grey Up reads as E0h and 48h", {0xE0, 0x48, 0xE0, 0xC8}, 'y', kStatusLookingForModem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRestoreMode();
    ConsoleClear();
    pc().keyboard().Press(c.key);
    Type(std::string(1, c.letter));
    EXPECT_EQ(ConfirmSettings(), c.result);
    EXPECT_EQ(ConsoleKeyPressed(), 0) << "the letter was the answer";
    EXPECT_EQ(Output(), kDefaultSettingsScreen + "\r\n");
  }
}

using CreditsPageTest = PcTest;

struct PageText {
  int column, row;  // from 1
  std::uint8_t attribute;
  std::string text;
};

const std::vector<PageText> kCreditsPage = {
    {20, 1, 0x5B, "Orvane Modem Software Downloader"},
    {33, 2, 0x4F, " Version 1.00 "},
    {8, 4, 0x0F, "Copyright (C) Orvane. All rights reserved."},
    {8, 7, 0x0E, "Written for the modem family's serial flash loader."},
    {8, 9, 0x02, "Runs on DOS and on the emulated PC that comes with it."},
    {8, 11, 0x0C, "Thanks to everyone who tested it on real lines."},
    {2, 25, 0x0F, "Hit any key..."},
};

TEST_F(CreditsPageTest, SevenTextsThenAKeyThenTheStartingScreenCleared) {
  // A starting attribute other than the mode's own, so that the restore
  // shows.
  constexpr std::uint8_t kStartAttribute = 0x1E;
  // Written before ConsoleInit so that the attribute is already on the screen when the console
  // starts up; the last loop expects it back in each cell.
  VideoWriteCharAttribute(' ', kStartAttribute);
  ConsoleInit();
  const std::uint8_t start_mode = VideoGetMode();

  emu::Console& screen = pc().console();
  std::vector<emu::Cell> page;
  // The page is complete once "Hit any key..." stands; only then a key is
  // typed, so the page must really wait for it.
  pc().machine().SetPointHook([&](std::uint64_t) {
    // The 14 characters of the line fill columns 1 to 14, counted from 0, so H and the last dot
    // mark it as complete. page.empty() lets this happen once; a second k would be left waiting
    // after the page closes.
    if (page.empty() && screen.At(24, 1).character == 'H' &&
        screen.At(24, 14).character == '.') {
      for (int r = 0; r < emu::Console::kRows; ++r) {
        for (int col = 0; col < emu::Console::kColumns; ++col) page.push_back(screen.At(r, col));
      }
      pc().keyboard().Type('k');
    }
  });
  EXPECT_EQ(ShowCredits("orv"), kStatusShown);
  pc().machine().SetPointHook(nullptr);

  ASSERT_FALSE(page.empty());
  // Cells without text carry the starting foreground on black: 0x1E & 0x0F is 0x0E.
  std::vector<emu::Cell> expected(emu::Console::kRows * emu::Console::kColumns,
                                  emu::Cell{' ', kStartAttribute & 0x0F});
  for (const PageText& t : kCreditsPage) {
    for (std::size_t i = 0; i < t.text.size(); ++i) {
      // Rows of 80 cells one after the other, as the hook copied them. The text at column 2 of row
      // 25 starts at 24 * 80 + 1 = 1921.
      expected[(t.row - 1) * emu::Console::kColumns + t.column - 1 + i] =
          emu::Cell{static_cast<std::uint8_t>(t.text[i]), t.attribute};
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i / 80 + 1) + " column " + std::to_string(i % 80 + 1));
    EXPECT_EQ(page[i].character, expected[i].character);
    EXPECT_EQ(page[i].attribute, expected[i].attribute);
  }

  EXPECT_EQ(ConsoleKeyPressed(), 0) << "the key is taken";
  EXPECT_EQ(VideoGetMode(), start_mode);
  for (int r = 0; r < emu::Console::kRows; ++r) {
    for (int col = 0; col < emu::Console::kColumns; ++col) {
      ASSERT_EQ(screen.At(r, col).character, ' ');
      ASSERT_EQ(screen.At(r, col).attribute, kStartAttribute);
    }
  }
  EXPECT_EQ(screen.cursor_row(), 0);
  EXPECT_EQ(screen.cursor_column(), 0);
  EXPECT_EQ(Output(), "") << "nothing on standard output";
}

TEST_F(CreditsPageTest, LettersThatDoNotSpellTheSwitchShowNothing) {
  for (const char* letters : {"o", "or", "orx", "ov", "oRvx"}) {
    SCOPED_TRACE(letters);
    ConsoleGotoXY(3, 3);
    ConsoleWrite("keep");
    Type("k");
    EXPECT_EQ(ShowCredits(letters), kStatusShown);
    // The letters match in either case and what follows them is ignored, so oRvx shows the page
    // and takes the k. The others leave both the text and the k alone, with the same status
    // returned.
    const bool shown = std::string(letters) == "oRvx";
    EXPECT_EQ(ConsoleKeyPressed() == 0, shown);
    EXPECT_EQ(ScreenRow(2), shown ? "" : "  keep");
    while (ConsoleKeyPressed() != 0) (void)ConsoleReadKey();
  }
}

TEST_F(CreditsPageTest, TheWholeKeyThatClosesThePageIsTaken) {
  using Codes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    Codes key;
  } cases[] = {
      {"F1, whose scan code is a ';'", {0x3B, 0xBB}},
      {"Shift-F6", {0x2A, 0x40, 0xC0, 0xAA}},
      {"grey Up", {0xE0, 0x48, 0xE0, 0xC8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc().keyboard().Press(c.key);
    EXPECT_EQ(ShowCredits("orv"), kStatusShown);
    // F1 reads as 0 and then 3Bh; a page that took just the first byte would leave the second
    // waiting here.
    EXPECT_EQ(ConsoleKeyPressed(), 0) << "nothing left for the DOS command line";
  }
}

TEST_F(CreditsPageTest, CtrlCDoesNotCloseThePageWhereDosHandsItOn) {
  // A DOS whose key test leaves Ctrl-C to the key read, as some PC
  // emulators' does; where DOS catches it the break handler takes it.
  pc().keyboard().dos().SetStatusTestsBreak(false);
  Type("\x03" "k");
  // Had the Ctrl-C closed the page, the k would still be waiting afterwards.
  EXPECT_EQ(ShowCredits("orv"), kStatusShown);
  EXPECT_EQ(ConsoleKeyPressed(), 0) << "the page stayed for the k";
}

}  // namespace
}  // namespace tkw::test
