// Command-line switches: one table of cases, checked through ReadSwitches in
// this process and through the tkw binary as a batch file would run it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/pc_fixture.h"
#include "support/tkw_process.h"
#include "texts.h"

namespace tkw::test {
namespace {

// Settings built up from the defaults.
SettingsRecord With(std::initializer_list<void (*)(SettingsRecord&)> changes) {
  SettingsRecord s = kDefaultSettings;
  for (auto change : changes) change(s);
  return s;
}
// A numbered port sets its number, interrupt line and base address together, which is why a later
// /c undoes an earlier /i or /a.
void Com1(SettingsRecord& s) { s.PortNumber = 1, s.IrqNumber = 4, s.BasePort = 0x3F8; }
void Com3(SettingsRecord& s) { s.PortNumber = 3, s.IrqNumber = 4, s.BasePort = 0x3E8; }
void Custom(SettingsRecord& s) { s.PortNumber = 5; }
void Irq2(SettingsRecord& s) { s.IrqNumber = 2; }
void Irq5(SettingsRecord& s) { s.IrqNumber = 5; }
void Irq7(SettingsRecord& s) { s.IrqNumber = 7; }
void Base3E8(SettingsRecord& s) { s.BasePort = 0x3E8; }
void Base2E8(SettingsRecord& s) { s.BasePort = 0x2E8; }
// Base0 and Base3 are what a refused address leaves behind: the digits before the bad character
// are already stored, 0 from "0x3e8" and 3 from "3g8".
void Base0(SettingsRecord& s) { s.BasePort = 0; }
void Base3(SettingsRecord& s) { s.BasePort = 0x3; }
void Base2345(SettingsRecord& s) { s.BasePort = 0x2345; }
// In each rate helper Divisor times RateHundreds is 1152: 12 * 96 here, 6 * 192, 3 * 384 and 1 *
// 1152 below. A new rate has to change both fields together.
void Rate9600(SettingsRecord& s) { s.Divisor = 12, s.RateHundreds = 96; }
void Rate19200(SettingsRecord& s) { s.Divisor = 6, s.RateHundreds = 192; }
void Rate38400(SettingsRecord& s) { s.Divisor = 3, s.RateHundreds = 384; }
void Rate115200(SettingsRecord& s) { s.Divisor = 1, s.RateHundreds = 1152; }
void Quiet(SettingsRecord& s) { s.Verbose = 0; }
void NoConfirm(SettingsRecord& s) { s.SkipConfirm = 1; }

// One command line and what it must lead to. The in-process test and the test of the tkw binary
// both walk the same rows, so a row has to hold for both.
struct SwitchCase {
  std::vector<std::string> args;
  StatusCode result;  // where parsing stops, or 2
  // The record as it stands when parsing stops, not only after success: "/c=1 /b=1 /q" is refused
  // at the second switch with code 7 and still holds the COM1 values.
  SettingsRecord settings;
  bool credits = false;  // the credits page is shown and waits for a key
};

const std::vector<SwitchCase> kSwitchCases = {
    {{}, 2, kDefaultSettings},
    // COM port.
    {{"/c=1"}, 2, With({Com1})},
    {{"/C=1"}, 2, With({Com1})},
    {{"/c=12"}, 2, With({Com1})},
    {{"/c=3"}, 2, With({Com3})},
    {{"/c="}, 9, kDefaultSettings},
    {{"/c=5"}, 9, kDefaultSettings},
    {{"/c"}, 10, kDefaultSettings},
    {{"/c1"}, 10, kDefaultSettings},
    // Bit rate: the first two characters after "=" are the key.
    {{"/b=9600"}, 2, With({Rate9600})},
    {{"/b=96"}, 2, With({Rate9600})},
    {{"/b=96x"}, 2, With({Rate9600})},
    {{"/B=19200"}, 2, With({Rate19200})},
    {{"/b=38400"}, 2, With({Rate38400})},
    {{"/b=57600"}, 2, kDefaultSettings},
    {{"/b=115200"}, 2, With({Rate115200})},
    {{"/b=110"}, 2, With({Rate115200})},
    {{"/b=1200"}, 7, kDefaultSettings},
    {{"/b=9"}, 7, kDefaultSettings},
    {{"/b="}, 7, kDefaultSettings},
    {{"/b"}, 8, kDefaultSettings},
    // Base port.
    {{"/a=3e8"}, 2, With({Custom, Base3E8})},
    {{"/A=3E8"}, 2, With({Custom, Base3E8})},
    {{"/a="}, 2, With({Custom})},
    {{"/a=0x3e8"}, 5, With({Custom, Base0})},
    {{"/a=3g8"}, 5, With({Custom, Base3})},
    {{"/a"}, 6, kDefaultSettings},
    {{"/a:3e8"}, 6, kDefaultSettings},
    // More than four digits keep the last four.
    {{"/a=12345"}, 2, With({Custom, Base2345})},
    // Interrupt line: the port becomes custom before anything is tested.
    {{"/i=2"}, 2, With({Custom, Irq2})},
    {{"/i=23"}, 2, With({Custom, Irq2})},
    {{"/i=7"}, 2, With({Custom, Irq7})},
    {{"/i=6"}, 11, With({Custom})},
    {{"/i=1"}, 11, With({Custom})},
    {{"/i="}, 11, With({Custom})},
    {{"/i"}, 12, With({Custom})},
    // Flags: the characters after the letter are not looked at.
    {{"/q"}, 2, With({Quiet})},
    {{"/qfoo"}, 2, With({Quiet})},
    {{"/p"}, 2, With({NoConfirm})},
    {{"/?"}, 3, kDefaultSettings},
    {{"/?anything"}, 3, kDefaultSettings},
    // Credits.
    {{"/orv"}, 3, kDefaultSettings, true},
    {{"/ORV"}, 3, kDefaultSettings, true},
    {{"/Orvx"}, 3, kDefaultSettings, true},
    {{"/o"}, 3, kDefaultSettings},
    {{"/or"}, 3, kDefaultSettings},
    {{"/orx"}, 3, kDefaultSettings},
    // Unknown.
    {{"/x"}, 4, kDefaultSettings},
    {{"c=1"}, 4, kDefaultSettings},
    {{"/"}, 4, kDefaultSettings},
    {{""}, 4, kDefaultSettings},
    // Order: later switches overwrite what earlier ones set.
    {{"/c=3", "/i=2"}, 2, With({Com3, Custom, Irq2})},
    {{"/i=2", "/c=3"}, 2, With({Com3})},
    {{"/b=38", "/a=2e8", "/i=5"}, 2, With({Rate38400, Custom, Base2E8, Irq5})},
    // Parsing stops at the first refused switch: /q is never seen.
    {{"/x", "/q"}, 4, kDefaultSettings},
    {{"/c=1", "/b=1", "/q"}, 7, With({Com1})},
    {{"/?", "/x"}, 3, kDefaultSettings},
};

std::string Name(const SwitchCase& c) {
  std::string name = "tkw";
  // The quotes keep an empty argument visible in a failure trace, as tkw ''.
  for (const auto& a : c.args) name += " '" + a + "'";
  return name;
}

// Keyed by the result code of a refused switch, 4 to 12. A new refusal code in the case table
// needs an entry here, or the lookup with at() throws.
const std::map<StatusCode, std::string> kRefusals = {
    {4, "  ERROR(04) Unknown parameter in command line\r\n"},
    {5, "  ERROR(05) Non Hexidecimal number\r\n"},
    {6, "  ERROR(06) Syntax error in /A\r\n"},
    {7, "  ERROR(07) Unsupported bit rate\r\n"},
    {8, "  ERROR(08) Syntax error in /B\r\n"},
    {9, "  ERROR(09) Unsupported COM port\r\n"},
    {10, "  ERROR(10) Syntax error in /C\r\n"},
    {11, "  ERROR(11) Unsupported IRQ number\r\n"},
    {12, "  ERROR(12) Syntax error in /I\r\n"},
};

std::string Printed(const char* format, int value) {
  char text[32];
  // Output longer than 31 characters would be cut, since snprintf keeps the last byte of the
  // buffer for the terminator. The formats used here stay far below that.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// What tkw prints for the case, answering N where it asks.
std::string ExpectedOutput(const SwitchCase& c, int* exit_code) {
  // The checks run in the order the outcome is settled: a stopped parse first, then a quiet run,
  // then one without confirmation, and last the screen that asks. Each path sets the exit code.
  const SettingsRecord& s = c.settings;
  if (c.result != 2) {
    *exit_code = c.result;
    if (c.result == 3) {
      // Result 3 covers both the usage switch and the /o switches, and only the first of these
      // adds text. Looking at the first argument is enough because every row with result 3 has
      // that switch in front.
      const bool usage = c.args.front().rfind("/?", 0) == 0;
      return (usage ? kUsage : "") + kOk + kOk;
    }
    // A refused run prints its message twice, just as a run with result 3 prints OK twice.
    return kRefusals.at(c.result) + kRefusals.at(c.result);
  }
  // A quiet run shows neither banner nor settings and asks nothing, so its output begins with the
  // search for the modem.
  if (s.Verbose == 0) {
    *exit_code = 15;
    return kLookingForModem + kHandshakeFailed;
  }
  if (s.SkipConfirm != 0) {
    *exit_code = 15;
    return kBanner + kValidationPassed + kLookingForModem + "\r\n" + kHandshakeFailed;
  }
  *exit_code = 1;
  // The field width supplies the space after the colon: "%2d" turns 2 into " 2", and " CUSTOM"
  // carries its own. For the base address "%3X" is only a minimum, so 0x2345 still prints all four
  // digits.
  const std::string port = s.PortNumber == 5 ? " CUSTOM" : Printed("%2d", s.PortNumber);
  return kBanner + kValidationPassed +
         SettingsScreen(port, Printed("%2d", s.IrqNumber), Printed("%3X", s.BasePort),
                        std::to_string(s.RateHundreds * 100)) +
         "\r\n" + kAborted + kUsage;
}

void ExpectSettings(const SettingsRecord& actual, const SettingsRecord& expected) {
  // EXPECT rather than ASSERT, so one failing row reports every field that differs.
  EXPECT_EQ(actual.PortNumber, expected.PortNumber);
  EXPECT_EQ(actual.IrqNumber, expected.IrqNumber);
  EXPECT_EQ(actual.BasePort, expected.BasePort);
  EXPECT_EQ(actual.Divisor, expected.Divisor);
  EXPECT_EQ(actual.RateHundreds, expected.RateHundreds);
  EXPECT_EQ(actual.Verbose, expected.Verbose);
  EXPECT_EQ(actual.SkipConfirm, expected.SkipConfirm);
}

using ReadSwitchesTest = PcTest;

TEST_F(ReadSwitchesTest, EveryCaseGivesItsResultAndSettings) {
  // Not the defaults: the reading starts from them, and leaves the
  // program's own record alone.
  constexpr SettingsRecord kProgramRecord = {4, 3, 0x2E8, 1, 1152, 0, 1};
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(Name(c));
    // Set again for each row, so a change made by one row cannot hide behind the next.
    Settings = kProgramRecord;
    // A key is waiting: the credits page takes it, nothing else may.
    Type("k");
    // The pointers lead into the strings of the constant table, so they stay valid until
    // ShowSwitchPage reads the same array below.
    std::vector<const char*> switches;
    for (const auto& argument : c.args) switches.push_back(argument.c_str());
    const SwitchReading reading = ReadSwitches(static_cast<int>(switches.size()), switches.data());
    // The table writes 2 for a fully accepted command line, which the reading reports as
    // kStatusGoOn. Other results are compared as they stand.
    EXPECT_EQ(reading.Status, c.result == 2 ? kStatusGoOn : c.result);
    ExpectSettings(reading.Record, c.settings);
    ExpectSettings(Settings, kProgramRecord);
    // The reading itself shows nothing; the page is shown apart.
    EXPECT_EQ(Output(), "");
    // The key typed above must still be waiting, which shows that the reading took no input.
    EXPECT_NE(ConsoleKeyPressed(), 0);
    ShowSwitchPage(reading, switches.data());
    // An empty keyboard after the call means the page took the key, which must happen exactly in
    // the rows marked credits.
    EXPECT_EQ(ConsoleKeyPressed() == 0, c.credits) << "the page waits for one key";
    while (ConsoleKeyPressed() != 0) (void)ConsoleReadKey();
    const std::string output = Output();
    const bool usage = !c.args.empty() && c.args.front().rfind("/?", 0) == 0;
    // The credits page leaves nothing in the captured output, so the /orv rows expect an empty
    // string like the rows without a page.
    EXPECT_EQ(output, usage ? kUsage : "");
  }
}

TEST(ReadSwitchesStopTest, TheReadingNamesTheSwitchItStoppedAt) {
  const struct {
    std::vector<const char*> switches;
    // A zero-based index of the switch that ended the reading, or the number of switches when all
    // were accepted: "/q /p" gives 2, "/c=1 /x /?" gives 1.
    int stopped;
    // "/o" reports kPageCredits although the case table expects no wait for a key there, so this
    // value alone does not tell whether the page will take one.
    SwitchPage page;
  } cases[] = {
      {{}, 0, kPageNone},
      {{"/q", "/p"}, 2, kPageNone},
      {{"/c=1", "/x", "/?"}, 1, kPageNone},
      {{"/q", "/?", "/x"}, 1, kPageUsage},
      {{"/b=96", "/Orv"}, 1, kPageCredits},
      {{"/o"}, 0, kPageCredits},
  };
  for (const auto& c : cases) {
    const SwitchReading reading = ReadSwitches(static_cast<int>(c.switches.size()), c.switches.data());
    EXPECT_EQ(reading.Stopped, c.stopped) << c.switches.size();
    EXPECT_EQ(reading.Page, c.page) << c.switches.size();
  }
}

TEST(TkwSwitchTest, EveryCaseRunsAsTheTableSays) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(Name(c));
    int exit_code = -1;
    // Has to come before the exit code is compared, because it fills in exit_code as well as
    // returning the text.
    const std::string expected = ExpectedOutput(c, &exit_code);
    // The credits page consumes the "k"; elsewhere the "n" answers the confirmation prompt if the
    // run reaches it.
    const TkwResult run = RunTkw(c.args, c.credits ? "k" : "n");
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.exit_code, exit_code);
    EXPECT_EQ(run.errors, "");
  }
}

// The two settings screens written out in full.
TEST(TkwSwitchTest, SettingsScreenForTheDefaults) {
  // The screen is spelled out here without SettingsScreen or Printed, so a spacing mistake in
  // those helpers cannot pass unnoticed in both places.
  const TkwResult run = RunTkw({}, "n");
  EXPECT_EQ(run.output,
            kBanner + kValidationPassed +
                "\r\n\r\nCurrent Settings :\r\n\r\n"
                "  COM Port   : 2\r\n"
                "  IRQ Number : 3\r\n"
                "  Base Addr  : 0x2F8\r\n"
                "  Bit Rate   : 57600 bps\r\n\r\n"
                "DOWNLOAD USING THESE SETTINGS? (Y/N) : \r\n" +
                kAborted + kUsage);
  EXPECT_EQ(run.exit_code, 1);
}

TEST(TkwSwitchTest, SettingsScreenForACustomPort) {
  // /a and /i each make the port custom, and /b leaves the port alone. All three values show on
  // the screen, so no switch may reset what another one set.
  const TkwResult run = RunTkw({"/a=3e8", "/i=5", "/b=115200"}, "n");
  EXPECT_EQ(run.output,
            kBanner + kValidationPassed +
                "\r\n\r\nCurrent Settings :\r\n\r\n"
                "  COM Port   : CUSTOM\r\n"
                "  IRQ Number : 5\r\n"
                "  Base Addr  : 0x3E8\r\n"
                "  Bit Rate   : 115200 bps\r\n\r\n"
                "DOWNLOAD USING THESE SETTINGS? (Y/N) : \r\n" +
                kAborted + kUsage);
  EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
}  // namespace tkw::test
