// The tkw program with options in front of its switches, run as a user runs
// it: exit codes, what reaches standard output and standard error, and
// which port a device given with --port ends up on.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostserial/pty.h"
#include "protocol/guards.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSuccess[] = "Modem reports successful download!";
constexpr char kUnknownParameter[] = "ERROR(04) Unknown parameter in command line";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TkwResult RunTkw(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
  TkwOptions options;
  options.args = args;
  options.env = env;
  // No orv.cfg: a download ends with the modem's verdict.
  options.directory = MakeTempDirectory();
  TkwResult result = RunTkwProcess(options);
  fs::remove_all(options.directory);
  return result;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;
  const char* in_output;  // nullptr: standard output stays empty
  const char* in_errors;  // nullptr: standard error stays empty
};

const CommandCase kCommands[] = {
    {"FastOptionOverRealClock", {"--fast", "/q", "/p"}, {{"TKW_CLOCK", "real"}}, 0, kSuccess,
     nullptr},
    {"FaultOptionOverItsVariable", {"--modem-fault=bad-crc", "/q", "/p"},
     {{"TKW_MODEM_FAULT", "silent"}}, 25, "ERROR(25)", nullptr},
    {"EmptyFaultOptionClearsTheVariable", {"--modem-fault=", "/q", "/p"},
     {{"TKW_MODEM_FAULT", "silent"}}, 0, kSuccess, nullptr},
    {"ModemMovedToCom1", {"--com2=none", "--com1=modem", "/c=1", "/q", "/p"}, {}, 0, kSuccess,
     nullptr},
    {"DoubleDashThenSwitches", {"--", "/q", "/p"}, {}, 0, kSuccess, nullptr},
    {"UsageTextStaysTheSame", {"--fast", "/?"}, {}, 3, " tkw [/c=n] [/i=n] [/a=n] [/b=n] [/?]",
     nullptr},
    {"SingleDashOptionIsTheProgramsRefusal", {"-x"}, {}, 4, kUnknownParameter, nullptr},
    {"OptionAfterASwitchGetsANote", {"/q", "--fast"}, {}, 4, kUnknownParameter,
     "tkw: --fast is an option of tkw, and options come before the program's switches"},
    {"OptionAfterDoubleDashIsRefusedWithoutANote", {"--", "--fast"}, {}, 4, kUnknownParameter,
     nullptr},
    {"UnknownOption", {"--bogus", "/q"}, {}, 2, nullptr, "tkw: unknown option '--bogus'"},
    {"BadComValueNamesTheOption", {"--com3=ttyS0"}, {}, 2, nullptr,
     "tkw: --com3=ttyS0 is not what a COM port can lead to"},
    {"BadFaultValueNamesTheOption", {"--modem-fault=grumpy"}, {}, 2, nullptr,
     "tkw: --modem-fault=grumpy is not a modem fault"},
    {"PortOnACustomBase", {"--port=/dev/null", "/a=300"}, {}, 2, nullptr, "0x300"},
    {"FastWithAPortDevice", {"--fast", "--port=/dev/ttyUSB9"}, {}, 2, nullptr,
     "tkw: --fast cannot run with a host device (--port=/dev/ttyUSB9)"},
    // What cannot be opened is named as it was typed, never by its variable.
    {"EventsToAClosedDescriptor", {"--events=fd:99", "/q"}, {}, 2, nullptr,
     "tkw: --events=fd:99 cannot be written: descriptor 99 is not open"},
    {"AbbreviatedEventsOption", {"--ev=fd:99", "/q"}, {}, 2, nullptr,
     "tkw: --ev=fd:99 cannot be written"},
    {"MissingPortDevice", {"--port=/dev/tkw-no-such-device", "/q"}, {{"TKW_CLOCK", "real"}}, 2,
     nullptr, "tkw: --port=/dev/tkw-no-such-device: no such device"},
    {"ListingInAFormItDoesNotHave", {"--list-ports=xml"}, {}, 2, nullptr,
     "tkw: --list-ports=xml is not a form of the listing"},
    {"Help", {"--help"}, {}, 0, "usage: tkw [OPTION]... [SWITCH]...", nullptr},
    {"Version", {"--version"}, {}, 0, "firmware: ORVANE MODEM FIRMWARE V2.31", nullptr},
};

class TkwCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(TkwCommand, EndsAsItShould) {
  const CommandCase& c = GetParam();
  const TkwResult result = RunTkw(c.args, c.env);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.output << result.errors;
  if (c.in_output == nullptr) {
    EXPECT_EQ(result.output, "");
  } else {
    EXPECT_TRUE(Contains(result.output, c.in_output)) << result.output;
  }
  if (c.in_errors == nullptr) {
    EXPECT_EQ(result.errors, "");
  } else {
    EXPECT_TRUE(Contains(result.errors, c.in_errors)) << result.errors;
    // One line, and only one.
    EXPECT_EQ(Count(result.errors, "\n"), 1u) << result.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TkwCommand, testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TkwCommandDetail, RefusedSwitchIsShownTwiceWithOrWithoutOptions) {
  const TkwResult plain = RunTkw({"/b=12"});
  const TkwResult with_options = RunTkw({"--fast", "--trace=/dev/null", "/b=12"});
  EXPECT_EQ(plain.exit_code, 7);
  EXPECT_EQ(with_options.exit_code, 7);
  EXPECT_EQ(with_options.output, plain.output);
  EXPECT_EQ(Count(plain.output, "ERROR(07)"), 2u) << plain.output;
}

// A value too long to quote whole is cut in the message, which still names
// the option that was typed.
TEST(TkwCommandDetail, ACutValueIsNamedByTheOptionTyped) {
  const std::string folder = "/tkw-no-such-folder/" + std::string(100, 'x');
  const TkwResult result = RunTkw({"--trace=" + folder + "/trace", "/q"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "tkw: --trace=" + folder.substr(0, 64) +
                               "... cannot be opened for writing: No such file or directory\n");
}

// The listing is whatever the host has; the run is only that listing.
TEST(TkwCommandDetail, ListPortsListsAndRunsNothing) {
  const TkwResult listed = RunTkw({"--list-ports", "/p"});
  const TkwResult by_variable = RunTkw({"/p"}, {{"TKW_COM3", "list"}});
  EXPECT_EQ(listed.exit_code, 0) << listed.errors;
  EXPECT_EQ(listed.errors, "");
  EXPECT_EQ(listed.output, by_variable.output);
  EXPECT_FALSE(Contains(listed.output, "Looking for modem")) << listed.output;
}

TEST(TkwCommandDetail, TraceOptionWritesTheTrace) {
  const std::string directory = MakeTempDirectory();
  const std::string trace = directory + "/line.trace";
  const TkwResult result = RunTkw({"--trace=" + trace, "/q", "/p"});
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  std::ifstream file(trace);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_TRUE(Contains(text.str(), "COM2 PC> ")) << text.str().substr(0, 200);
  fs::remove_all(directory);
}

// The device given with --port is on the UART that /c=1 addresses: the
// downloader's entry sequence arrives there. The run then ends by the
// protocol's own limit once the far end is gone. (A whole download through
// a host device is EndToEndTest's; --port only names the device.)
TEST(TkwCommandDetail, PortFollowsTheComSwitch) {
  Pty pty;
  TkwResult result;
  std::thread run([&] {
    result = RunTkw({"--port=" + pty.path(), "/c=1", "/p", "/q"}, {{"TKW_CLOCK", "real"}});
  });
  const auto heard = pty.Read(EntrySequenceLength, std::chrono::seconds(20));
  pty.CloseMaster();
  run.join();
  ASSERT_EQ(heard.size(), EntrySequenceLength) << result.errors;
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), EntrySequence));
  // What the user typed names the device that went away, not the variable
  // it landed on.
  EXPECT_TRUE(Contains(result.errors, "tkw: --port=" + pty.path() + " went away during the run"))
      << result.errors;
}

}  // namespace
}  // namespace tkw::test
