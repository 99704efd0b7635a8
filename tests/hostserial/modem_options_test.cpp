// tkw-modem's options, taken as tkw takes its own: --name=value, a whole
// number where a number goes, and every refusal one line under tkw-modem's
// own name with exit code 2, before any device is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tkw_process.h"

namespace tkw::test {
namespace {

// Runs the real tkw-modem program as a child process and judges it by its exit code, standard
// output and standard error. A table of bad command lines and environments feeds one parameterized
// test through RunModem, and a second test covers the options that print something and end.
// Nothing is shared between runs, so a new refusal needs only a new row.
constexpr int kUsageError = 2;

// The program is looked for in the directory of TKW_BINARY, so both binaries have to be built side
// by side. Variables in env go to the child process through the options.
TkwResult RunModem(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
  TkwOptions options;
  options.binary = (std::filesystem::path(TKW_BINARY).parent_path() / "tkw-modem").string();
  options.args = args;
  options.env = env;
  return RunTkwProcess(options);
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Matched only as a prefix, so a row may stop early: "--list=\xff is not a form" leaves out the
  // rest of the sentence.
  std::string error;  // the line, from its start
};

// Each name becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores. The long fault value shows the cut: of 100,000 letters typed, 64 come back,
// followed by three dots.
const RefusalCase kRefusals[] = {
    {"RateWithTrailingLetters", {"--listen-rate=57600abc"}, {},
     "tkw-modem: --listen-rate=57600abc is not a rate a serial port knows"},
    {"RateNoPortKnows", {"--listen-rate=12345"}, {},
     "tkw-modem: --listen-rate=12345 is not a rate a serial port knows"},
    {"SignedRate", {"--listen-rate=+57600"}, {},
     "tkw-modem: --listen-rate=+57600 is not a rate a serial port knows"},
    {"RateWithoutValue", {"--listen-rate"}, {},
     "tkw-modem: option --listen-rate needs a value: --listen-rate=BITS"},
    {"Unknown", {"--bogus"}, {}, "tkw-modem: unknown option '--bogus'"},
    {"ValueOnAFlag", {"--version=2"}, {}, "tkw-modem: option --version takes no value"},
    {"FaultOption", {"--fault=grumpy"}, {}, "tkw-modem: --fault=grumpy is not a modem fault"},
    {"FaultVariable", {}, {{"TKW_MODEM_FAULT", "grumpy"}},
     "tkw-modem: TKW_MODEM_FAULT=grumpy is not a modem fault"},
    {"ListingForm", {"--list=xml"}, {}, "tkw-modem: --list=xml is not a form of the listing"},
    {"TcpPortWithLetters", {"--tcp-listen=5555x"}, {},
     "tkw-modem: --tcp-listen=5555x is not a TCP address"},
    {"TwoDevices", {"/dev/a", "/dev/b"}, {}, "tkw-modem: '/dev/b' is not a DEVICE"},
    // Only the pseudo-terminal tkw-modem makes can be told its other side
    // sets no rate: a device and a TCP link have their own ways.
    {"NoPtyRateOnADevice", {"--no-pty-rate", "/dev/a"}, {},
     "tkw-modem: --no-pty-rate is for the pseudo-terminal tkw-modem makes"},
    {"NoPtyRateOnTcp", {"--tcp-listen=0", "--no-pty-rate"}, {},
     "tkw-modem: --no-pty-rate is for the pseudo-terminal tkw-modem makes"},
    // What was typed comes back as text, cut, and never as its bytes.
    {"EscapeInAnOperand", {"/dev/a", "/dev/\x1b]0;x\x07"}, {},
     "tkw-modem: '/dev/\\e]0;x\\x07' is not a DEVICE"},
    {"NotUtf8InAValue", {"--list=\xff"}, {}, "tkw-modem: --list=\\xff is not a form"},
    {"HugeFaultIsCut", {"--fault=" + std::string(100'000, 'f')}, {},
     "tkw-modem: --fault=" + std::string(64, 'f') + "... is not a modem fault"},
    {"EscapeInTheFaultVariable", {}, {{"TKW_MODEM_FAULT", "\x1b[2J"}},
     "tkw-modem: TKW_MODEM_FAULT=\\e[2J is not a modem fault"},
    {"MissingDeviceEscaped", {"/dev/tkw-\x1b"}, {}, "tkw-modem: /dev/tkw-\\e: no such device"},
};

class ModemOptionsRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(ModemOptionsRefused, InOneLineUnderItsOwnName) {
  const RefusalCase& c = GetParam();
  const TkwResult result = RunModem(c.args, c.env);
  EXPECT_EQ(result.exit_code, kUsageError);
  EXPECT_EQ(result.output, "");
  // A result of 0 from rfind with position 0 means the text begins with the expected line. This
  // also rules out empty output, which the newline check below would let through, since npos
  // equals size() - 1 when the size is 0.
  EXPECT_EQ(result.errors.rfind(c.error, 0), 0u) << result.errors;
  // The first newline being the last character means exactly one line, ended properly.
  EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModemOptionsRefused, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModemOptions, VersionHelpAndListingEndAtOnce) {
  const TkwResult version = RunModem({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output.rfind("tkw-modem ", 0), 0u) << version.output;
  EXPECT_EQ(version.output.find('\n'), version.output.size() - 1) << version.output;

  const TkwResult help = RunModem({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--fault=NAME", "--listen-rate=BITS", "--no-pty-rate", "--list", "--tcp-listen=",
                             "--tcp-connect=", "--help", "--version"}) {
    // The leading newline and two spaces tie the match to the start of an entry in the option
    // list, so a mention in running text does not count.
    EXPECT_NE(help.output.find("\n  " + std::string(option)), std::string::npos) << option;
  }

  const TkwResult listing = RunModem({"--list=json"});
  EXPECT_EQ(listing.exit_code, 0) << listing.errors;
  // Malformed JSON makes parse throw, which fails the test as well. An empty array passes, so the
  // host needs no serial devices.
  EXPECT_TRUE(nlohmann::json::parse(listing.output).is_array()) << listing.output;
}

}  // namespace
}  // namespace tkw::test
