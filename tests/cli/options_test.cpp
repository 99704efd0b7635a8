// tkw's options in front of the program's switches: what each sets, how a
// bad one is refused, and that every argument after them reaches the
// program untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/settings.h"
#include "emulator/host_process.h"
#include "hostio/quoted.h"
#include "modem/faults.h"
#include "station/pc_config.h"
#include "payload/firmware_layout.h"
#include "programs/tkw_options.h"

namespace tkw::cli {
namespace {

using Variables = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

TkwOptions Parse(const Words& words) {
  // getopt_long takes char* const*; the words outlive the result, which
  // points into them.
  static std::vector<std::string> storage;
  storage = words;
  storage.insert(storage.begin(), "tkw");
  static std::vector<char*> argv;
  argv.clear();
  for (auto& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  return ParseTkwOptions(static_cast<int>(storage.size()), argv.data());
}

Words ProgramWords(const TkwOptions& options) {
  Words words;
  for (std::size_t i = 1; i < options.program_arguments.size(); ++i) {
    words.push_back(options.program_arguments[i]);
  }
  return words;
}

struct RunCase {
  const char* name;
  Words words;
  Variables variables;  // what the options set
  Words program;        // what the program gets after its own name
  bool list_ports = false;
};

const RunCase kRunCases[] = {
    {"NothingAtAll", {}, {}, {}},
    {"SwitchesOnly", {"/b=11", "/q"}, {}, {"/b=11", "/q"}},
    {"FastClock", {"--fast", "/q"}, {{"TKW_CLOCK", "fast"}}, {"/q"}},
    {"PortDefaultsToCom2", {"--port=/dev/ttyUSB0", "/b=11"},
     {{"TKW_COM2", "/dev/ttyUSB0"}}, {"/b=11"}},
    {"PortFollowsComSwitch", {"--port=/dev/x", "/c=1"}, {{"TKW_COM1", "/dev/x"}}, {"/c=1"}},
    {"PortFollowsTheLastComSwitch", {"--port=/dev/x", "/c=1", "/C=4"},
     {{"TKW_COM4", "/dev/x"}}, {"/c=1", "/C=4"}},
    // The UART is found by its base: /i= only moves the interrupt line.
    {"PortFollowsBaseAddress", {"--port=/dev/x", "/a=3e8", "/i=2"},
     {{"TKW_COM3", "/dev/x"}}, {"/a=3e8", "/i=2"}},
    // More than four digits keep the last four, as the program reads them.
    {"PortFollowsLongBaseAsTheProgramReadsIt", {"--port=/dev/x", "/a=102f8"},
     {{"TKW_COM2", "/dev/x"}}, {"/a=102f8"}},
    {"ComOptionsEach", {"--com1=modem", "--com3=/dev/ttyS0", "--com4=none", "/c=1"},
     {{"TKW_COM1", "modem"}, {"TKW_COM3", "/dev/ttyS0"}, {"TKW_COM4", "none"}}, {"/c=1"}},
    {"PortBesideAComOptionOfAnotherPort", {"--com1=modem", "--port=/dev/x"},
     {{"TKW_COM1", "modem"}, {"TKW_COM2", "/dev/x"}}, {}},
    {"ValueOptions",
     {"--trace=t.txt", "--modem-fault=bad-crc", "--line-noise=flip:1/64"},
     {{"TKW_TRACE", "t.txt"}, {"TKW_MODEM_FAULT", "bad-crc"}, {"TKW_LINE_NOISE", "flip:1/64"}},
     {}},
    {"AdapterOption", {"--adapter=latency:4,packet:62", "/q"},
     {{"TKW_ADAPTER", "latency:4,packet:62"}}, {"/q"}},
    // An empty value says "none", as the empty variable does.
    {"EmptyFaultIsNone", {"--modem-fault="}, {{"TKW_MODEM_FAULT", ""}}, {}},
    {"LastRepeatWins", {"--trace=a", "--trace=b"}, {{"TKW_TRACE", "b"}}, {}},
    {"LastPortWins", {"--port=/dev/a", "--po=/dev/b", "/c=3"}, {{"TKW_COM3", "/dev/b"}}, {"/c=3"}},
    {"EventsToADescriptor", {"--events=fd:3", "/q"}, {{"TKW_EVENTS", "fd:3"}}, {"/q"}},
    {"ListPorts", {"--list-ports"}, {}, {}, true},
    {"AbbreviatedOption", {"--fa", "/q"}, {{"TKW_CLOCK", "fast"}}, {"/q"}},
    // Everything from the first argument that does not begin with "--" on
    // is the program's, whatever it looks like.
    {"LateOptionGoesToProgram", {"--fast", "/q", "--port=X", "--help"},
     {{"TKW_CLOCK", "fast"}}, {"/q", "--port=X", "--help"}},
    {"SingleDashIsTheProgramsArgument", {"-x", "--fast"}, {}, {"-x", "--fast"}},
    {"LoneDashIsTheProgramsArgument", {"-", "/q"}, {}, {"-", "/q"}},
    {"DoubleDashEndsOptionsAndIsDropped", {"--fast", "--", "--port=X", "/q"},
     {{"TKW_CLOCK", "fast"}}, {"--port=X", "/q"}},
    {"OnlyTheFirstDoubleDashIsDropped", {"--", "--", "/q"}, {}, {"--", "/q"}},
    {"ValueIsNeverTakenFromTheNextWord", {"--trace=x", "/dev/ttyUSB0"},
     {{"TKW_TRACE", "x"}}, {"/dev/ttyUSB0"}},
    // The program stops at a switch before any port is used: its refusal or
    // its text is what the user sees, so the custom base is not an error.
    {"CustomBaseBehindARefusalIsTheProgramsBusiness", {"--port=/dev/x", "/a=1234", "/b=12"},
     {}, {"/a=1234", "/b=12"}},
    {"UsageBeforeACustomBase", {"--port=/dev/x", "/?", "/a=1234"},
     {{"TKW_COM2", "/dev/x"}}, {"/?", "/a=1234"}},
    {"CreditsPageBeforeACustomBase", {"--port=/dev/x", "/orv", "/a=1234"},
     {{"TKW_COM2", "/dev/x"}}, {"/orv", "/a=1234"}},
    {"PortIsPlacedBeforeARefusal", {"--port=/dev/x", "/c=3", "/x"},
     {{"TKW_COM3", "/dev/x"}}, {"/c=3", "/x"}},
};

class OptionsRun : public testing::TestWithParam<RunCase> {};

TEST_P(OptionsRun, SetsItsVariablesAndHandsTheRestOver) {
  const RunCase& c = GetParam();
  const TkwOptions options = Parse(c.words);
  ASSERT_EQ(options.action, OptionAction::kRun) << options.error;
  EXPECT_EQ(options.variables, c.variables);
  EXPECT_EQ(ProgramWords(options), c.program);
  EXPECT_EQ(options.list_ports, c.list_ports);
  ASSERT_FALSE(options.program_arguments.empty());
  EXPECT_STREQ(options.program_arguments[0], "tkw");
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionsRun, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Words words;
  const char* names;  // what the one line must name
};

const RefusalCase kRefusals[] = {
    {"Unknown", {"--bogus", "/q"}, "'--bogus'"},
    {"UnknownAfterAGoodOne", {"--fast", "--bogus=1"}, "'--bogus=1'"},
    {"Ambiguous", {"--com=/dev/x"}, "'--com=/dev/x'"},
    {"TripleDash", {"---fast"}, "'---fast'"},
    {"ValueOnAFlag", {"--fast=yes"}, "--fast=yes"},
    {"ValueOnHelp", {"--help=all"}, "--help=all"},
    {"PortWithoutValue", {"--port", "/dev/ttyUSB0"}, "--port=DEV"},
    {"PortWithEmptyValue", {"--port="}, "--port=DEV"},
    {"ComWithoutValue", {"--com3"}, "--com3=WHAT"},
    {"TraceWithoutValue", {"--trace"}, "--trace=FILE"},
    {"FaultWithoutValue", {"--modem-fault"}, "--modem-fault=NAME"},
    {"NoiseWithoutValue", {"--line-noise"}, "--line-noise=SPEC"},
    {"EventsWithoutValue", {"--events"}, "--events=FILE|fd:N"},
    {"PortOnACustomBase", {"--port=/dev/x", "/a=1234"}, "0x1234"},
    {"PortOnACustomBaseAfterAComSwitch", {"--port=/dev/x", "/c=1", "/a=3f9"}, "0x3F9"},
    {"PortAndComOptionOnOnePort", {"--com1=modem", "--port=/dev/x", "/c=1"}, "COM1"},
    {"PortAndComOptionOnTheDefaultPort", {"--port=/dev/x", "--com2=none"}, "--com2"},
};

class OptionsRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(OptionsRefused, IsOneLineNamingItWithAPointerToHelp) {
  const RefusalCase& c = GetParam();
  const TkwOptions options = Parse(c.words);
  ASSERT_EQ(options.action, OptionAction::kError);
  EXPECT_NE(options.error.find(c.names), std::string::npos) << options.error;
  EXPECT_EQ(options.error.rfind("tkw: ", 0), 0u) << options.error;
  EXPECT_NE(options.error.find("--help"), std::string::npos) << options.error;
  EXPECT_EQ(options.error.find('\n'), std::string::npos) << options.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionsRefused, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Options, HelpAndVersionAreActionsOfTheirOwn) {
  EXPECT_EQ(Parse({"--help"}).action, OptionAction::kHelp);
  EXPECT_EQ(Parse({"--fast", "--version", "/q"}).action, OptionAction::kVersion);
  // As switches they are the program's to refuse.
  EXPECT_EQ(Parse({"/q", "--version"}).action, OptionAction::kRun);
}

TEST(Options, ParsingTwiceGivesTheSameAnswer) {
  // getopt keeps state between calls; every call must start afresh.
  for (int i = 0; i < 2; ++i) {
    const TkwOptions options = Parse({"--fast", "--port=/dev/x", "/c=4"});
    EXPECT_EQ(options.variables.at("TKW_COM4"), "/dev/x");
  }
}

TEST(Options, ReadingTheSwitchesLeavesTheProgramsSettingsAlone) {
  Settings = kDefaultSettings;
  Settings.Divisor = 6;
  (void)Parse({"--port=/dev/x", "/c=3", "/b=11", "/q", "/a=1"});
  EXPECT_EQ(Settings.Divisor, 6);
  EXPECT_EQ(Settings.BasePort, kDefaultSettings.BasePort);
  EXPECT_EQ(Settings.Verbose, kDefaultSettings.Verbose);
  Settings = kDefaultSettings;
}

struct NoteCase {
  const char* name;
  Words words;
  bool noted;
};

const NoteCase kNotes[] = {
    {"OptionAfterASwitch", {"/b=11", "--port=/dev/x"}, true},
    {"FlagAfterSwitches", {"/q", "/p", "--fast"}, true},
    {"HelpAfterASwitch", {"/q", "--help"}, true},
    // Right after "--" the user meant the program to have it.
    {"OptionRightAfterDoubleDash", {"--", "--fast"}, false},
    {"UnknownDoubleDashWord", {"/q", "--bogus"}, false},
    {"AbbreviationIsNoOption", {"/q", "--fa"}, false},
    // The program stops at the first refusal: what comes later is not read.
    {"OptionBehindAnotherRefusal", {"/x", "--fast"}, false},
    {"OptionBehindTheUsageText", {"/?", "--fast"}, false},
    {"SingleDash", {"/q", "-p"}, false},
};

class LateOptions : public testing::TestWithParam<NoteCase> {};

TEST_P(LateOptions, GetANoteOnlyWhenTheProgramRefusesThem) {
  const NoteCase& c = GetParam();
  const TkwOptions options = Parse(c.words);
  ASSERT_EQ(options.action, OptionAction::kRun) << options.error;
  EXPECT_EQ(!options.late_option_note.empty(), c.noted) << options.late_option_note;
  if (c.noted) {
    EXPECT_NE(options.late_option_note.find("options come before"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LateOptions, testing::ValuesIn(kNotes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Options, LookupPutsOptionsOverTheEnvironment) {
  const TkwOptions options = Parse({"--fast", "--com1=modem"});
  const auto lookup = LayeredLookup(options, [](const char* name) -> const char* {
    const std::string n = name;
    if (n == "TKW_CLOCK") return "real";
    if (n == "TKW_TRACE") return "env.trace";
    return nullptr;
  });
  EXPECT_STREQ(lookup("TKW_CLOCK"), "fast");
  EXPECT_STREQ(lookup("TKW_COM1"), "modem");
  EXPECT_STREQ(lookup("TKW_TRACE"), "env.trace");
  EXPECT_EQ(lookup("TKW_COM2"), nullptr);
}

TEST(Options, ConfigurationMessagesNameTheOptionAsTyped) {
  const TkwOptions options = Parse({"--fast", "--port=/dev/pts/7"});
  const station::ConfigError clock(
      {"TKW_CLOCK", "fast"}, " cannot run with a host device ({beside}), which keeps wall time",
      station::Setting{"TKW_COM2", "/dev/pts/7"}, "real");
  EXPECT_EQ(station::Describe(clock, "tkw"),
            "tkw: TKW_CLOCK=fast cannot run with a host device (TKW_COM2="
            "/dev/pts/7), which keeps wall time; use TKW_CLOCK=real");
  EXPECT_EQ(station::Describe(clock, "tkw", OptionNames(options)),
            "tkw: --fast cannot run with a host device (--port=/dev/pts/7), which keeps "
            "wall time; leave out --fast");
  // A variable the options did not set keeps its own name.
  const station::ConfigError fault({"TKW_MODEM_FAULT", "x"}, " is not a modem fault");
  EXPECT_EQ(station::Describe(fault, "tkw", OptionNames(options)),
            "tkw: TKW_MODEM_FAULT=x is not a modem fault");
}

// A value too long to quote whole is cut, and still named by the option as
// typed, abbreviation and all.
TEST(Options, ACutValueIsStillNamedByItsOption) {
  const std::string path = "/" + std::string(2 * emu::kQuotedLength, 't');
  const TkwOptions options = Parse({"--tr=" + path});
  const station::ConfigError error({"TKW_TRACE", path}, " cannot be opened for writing: x");
  EXPECT_EQ(station::Describe(error, "tkw", OptionNames(options)),
            "tkw: --tr=" + path.substr(0, emu::kQuotedLength) +
                "... cannot be opened for writing: x");
}

// The one line a run given `words` refuses them with: the options' own
// refusal, else the machine configuration's, as tkw writes it.
std::string MessageFor(const Words& words) {
  const TkwOptions options = Parse(words);
  if (options.action == OptionAction::kError) return options.error;
  station::ConfigError error;
  const auto config = station::ReadPcConfig(
      LayeredLookup(options, [](const char*) -> const char* { return nullptr; }), &error);
  if (config) return "";
  return station::Describe(error, "tkw", OptionNames(options));
}

const std::string kLong(100'000, 'a');
const std::string kCut = std::string(emu::kQuotedLength, 'a') + "...";
constexpr char kHelp[] = " ('tkw --help' lists the options)";
constexpr char kNoPort[] =
    " is not what a COM port can lead to (use none, modem, list, a device path such as "
    "/dev/ttyUSB0 or rfc2217://HOST:PORT)";

struct MessageCase {
  const char* name;
  Words words;
  std::string line;
};

// What the user typed comes back escaped, cut and under the option's own
// name, whichever message it is in.
const MessageCase kMessages[] = {
    {"TitleSequenceInPort", {"--port=\x1b]0;x\a"}, std::string("tkw: --port=\\e]0;x\\x07") + kNoPort},
    {"TextInUtf8IsKept", {"--com1=\xc3\x9c" "ber"}, std::string("tkw: --com1=\xc3\x9c" "ber") + kNoPort},
    {"C1ControlInUtf8", {"--com1=\xc2\x9b" "2J"}, std::string("tkw: --com1=\\xc2\\x9b2J") + kNoPort},
    {"NotUtf8InUnknown", {"--b\xffgus"}, std::string("tkw: unknown option '--b\\xffgus'") + kHelp},
    {"ValueOnAFlagEscaped", {"--fast=\x1b[2J"}, std::string("tkw: option --fast takes no value: '--fast=\\e[2J'") + kHelp},
    {"HugeValueIsCut", {"--port=" + kLong}, "tkw: --port=" + kCut + kNoPort},
    {"HugeUnknownIsCut", {"--" + kLong}, "tkw: unknown option '--" + kCut.substr(2) + "'" + kHelp},
    {"HugeListingFormIsCut", {"--list-ports=" + kLong},
     "tkw: --list-ports=" + kCut + " is not a form of the listing (use --list-ports or "
     "--list-ports=json)" + kHelp},
    {"PortOnACustomBaseEscaped", {"--port=/dev/\x07", "/a=1234"},
     std::string("tkw: --port=/dev/\\x07: the switches address a UART at 0x1234, which is none "
                 "of the emulated PC's COM ports (0x3F8, 0x2F8, 0x3E8, 0x2E8)") + kHelp},
    {"FaultNamedByItsOption", {"--modem-fault=\x1b[2J"},
     "tkw: --modem-fault=\\e[2J is not a modem fault (use " + modem::ModemFaultNameList() + ")"},
    {"AbbreviationNamedAsTyped", {"--ev=fd:x"}, "tkw: --ev=fd:x is not fd:N with N a descriptor number"},
    {"EmptyTrace", {"--trace="}, std::string("tkw: option --trace needs a value: --trace=FILE") + kHelp},
    {"EmptyEvents", {"--events="}, std::string("tkw: option --events needs a value: --events=FILE|fd:N") + kHelp},
    // Of an option given twice the last wins, and is the one named.
    {"TheLastOfTwoIsNamed", {"--com1=none", "--com1=\x1b"}, std::string("tkw: --com1=\\e") + kNoPort},
    {"TheLastPortIsPlaced", {"--port=/dev/a", "--port=/dev/\x1b", "/a=1234"},
     std::string("tkw: --port=/dev/\\e: the switches address a UART at 0x1234, which is none "
                 "of the emulated PC's COM ports (0x3F8, 0x2F8, 0x3E8, 0x2E8)") + kHelp},
};

class Messages : public testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhatWasTypedSafely) { EXPECT_EQ(MessageFor(GetParam().words), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(Cases, Messages, testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// The escaping and the cut themselves, where the bytes are hard to get into
// an option.
TEST(QuoteValue, EscapesWhatIsNotTextAndCutsAfterItsLength) {
  const std::string sixty_four(emu::kQuotedLength, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {sixty_four, sixty_four},
      {sixty_four + "y", sixty_four + "..."},
      {std::string("\0\t\n\x7f", 4), "\\x00\\x09\\x0a\\x7f"},
      // Overlong "/", a surrogate, past U+10FFFF, a sequence cut short.
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      // Four-byte text is kept; an escape counts as one character.
      {"\xf0\x9f\x93\x9f", "\xf0\x9f\x93\x9f"},
      {std::string(emu::kQuotedLength, '\x1b') + "z",
       [] {
         std::string escaped;
         for (std::size_t i = 0; i < emu::kQuotedLength; ++i) escaped += "\\e";
         return escaped + "...";
       }()},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(hostio::QuoteValue(value), quoted) << value;
}

TEST(Options, VersionNamesTheProjectAndTheCarriedFirmware) {
  EXPECT_EQ(station::CarriedFirmwareName(), firmware::kShippedCodeId);
  EXPECT_EQ(VersionText(), std::string("tkw ") + TKW_VERSION + "\nfirmware: " +
                               firmware::kShippedCodeId + "\n");
}

TEST(Options, HelpHasOneLineForEachOptionAndPointsToTheSwitches) {
  const std::string help = HelpText();
  for (const char* option : {"--port=DEV", "--comN=WHAT", "--list-ports", "--fast",
                             "--trace=FILE", "--modem-fault=NAME", "--line-noise=SPEC",
                             "--adapter=SPEC", "--events=FILE|fd:N", "--help", "--version"}) {
    EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  EXPECT_NE(help.find("tkw /?"), std::string::npos);
  std::size_t start = 0;
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace tkw::cli

namespace tkw::cli {
namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream file(std::string(TKW_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The lines of a manual page's section, from its heading to the next one.
std::string Section(const std::string& page, const std::string& heading) {
  const auto start = page.find("\n# " + heading + "\n");
  if (start == std::string::npos) return "";
  const auto end = page.find("\n# ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The words the completion offers while options lead.
std::vector<std::string> CompletedOptions(const std::string& script) {
  const auto start = script.find("candidates=(--");
  const auto end = script.find(')', start);
  std::vector<std::string> words;
  std::istringstream list(script.substr(start + sizeof "candidates=(" - 1,
                                        end - start - (sizeof "candidates=(" - 1)));
  for (std::string word; list >> word;) words.push_back(word);
  return words;
}

// The option table is what --help shows; the manual page and the
// completion are written by hand, so each is held to the table both ways:
// every option is in them, and nothing in them is not an option.
TEST(OptionTable, ManualPageAndCompletionNameEveryOptionAndNoOther) {
  const std::string page = ReadSource("doc/man/tkw.1.scd");
  const std::string options = Section(page, "OPTIONS");
  const std::string environment = Section(page, "ENVIRONMENT");
  const std::vector<std::string> completed =
      CompletedOptions(ReadSource("tools/completion/tkw.bash"));
  ASSERT_FALSE(options.empty());
  ASSERT_FALSE(completed.empty());

  std::set<std::string> names;
  for (const OptionRow& row : TkwOptionRows()) {
    const std::string name = std::string("--") + row.name;
    names.insert(name);
    EXPECT_NE(options.find("*" + name + "*"), std::string::npos) << name << " in the page";
    const std::string offered =
        row.argument == Argument::kNone || row.value_optional ? name : name + "=";
    EXPECT_EQ(std::count(completed.begin(), completed.end(), offered), 1) << offered;
    if (row.variable != nullptr) {
      std::string escaped;
      for (const char c : std::string(row.variable)) {
        if (c == '_') escaped += '\\';
        escaped += c;
      }
      EXPECT_NE(environment.find("*" + escaped + "*"), std::string::npos) << row.variable;
    }
  }
  // Each option the page describes starts a line of the OPTIONS section.
  std::istringstream lines(options);
  for (std::string line; std::getline(lines, line);) {
    for (auto at = line.find("*--"); line.rfind("*--", 0) == 0 && at != std::string::npos;
         at = line.find("*--", at + 1)) {
      const auto end = line.find('*', at + 1);
      const std::string name = line.substr(at + 1, end - at - 1);
      EXPECT_EQ(names.count(name), 1u) << name << " in the page is no option";
    }
  }
  for (std::string word : completed) {
    if (word == "--") continue;
    word = word.substr(0, word.find('='));
    EXPECT_EQ(names.count(word), 1u) << word << " in the completion is no option";
  }
}

}  // namespace
}  // namespace tkw::cli
