// tkw-campaign's options are checked before the first download: a plan no
// download of which could run is refused at once, not run hundreds of times.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tkw_process.h"

namespace tkw::test {
namespace {

constexpr int kExitUsage = 2;

TkwResult RunCampaign(const std::vector<std::string>& args) {
  TkwOptions options;
  options.binary = TKW_CAMPAIGN_BINARY;
  options.args = args;
  return RunTkwProcess(options);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedOptions : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, AreRefusedUpFrontWithTheReason) {
  const RefusedCase& c = GetParam();
  const TkwResult result = RunCampaign(c.args);
  EXPECT_EQ(result.exit_code, kExitUsage);
  EXPECT_TRUE(Contains(result.errors, "tkw-campaign: " + c.message)) << result.errors;
  EXPECT_FALSE(Contains(result.output, "rate    downloads")) << "no download ran";
}

const std::string kLongOption = "--" + std::string(10'000, 'z');

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOptions,
    ::testing::Values(
        // Every download would end with tkw's refusal of the switch.
        RefusedCase{"switchTkwRefuses", {"--switches", "/x"}, "--switches /x is refused by tkw"},
        RefusedCase{"oneBadAmongGood", {"--switches", "/q /b=9999999"},
                    "--switches /b=9999999 is refused by tkw"},
        RefusedCase{"usagePage", {"--switches", "/?"}, "--switches /? shows a page"},
        RefusedCase{"creditsPage", {"--switches", "/p /orv"}, "--switches /orv shows a page"},
        // The simulated modem is on COM2: every download would look for it
        // elsewhere and time out.
        RefusedCase{"anotherPort", {"--switches", "/q /c=1"}, "--switches must leave tkw on COM2"},
        RefusedCase{"unknownOptionLast", {"--bogus"}, "unknown option --bogus"},
        RefusedCase{"unknownOptionWithValue", {"--bogus", "1"}, "unknown option --bogus"},
        RefusedCase{"unknownOptionAfterGoodOnes", {"--downloads", "2", "--rate-s", "1/64"},
                    "unknown option --rate-s"},
        RefusedCase{"knownOptionWithoutValue", {"--downloads"}, "--downloads needs a value"},
        RefusedCase{"hugeUnknownOptionQuotedShort", {kLongOption},
                    "unknown option " + kLongOption.substr(0, 64) + "...\n"},
        // The --name=value form takes the same values, and a number is
        // read whole.
        RefusedCase{"switchesAfterAnEqualsSign", {"--switches=/x"},
                    "--switches /x is refused by tkw"},
        RefusedCase{"numberWithTrailingLetters", {"--downloads=2x"},
                    "--downloads=2x is not understood"},
        RefusedCase{"signedNumber", {"--first-seed", "+1"}, "--first-seed +1 is not understood"},
        RefusedCase{"valueOnAFlag", {"--help=all"}, "--help takes no value"},
        // What was typed comes back as text, never as its bytes.
        RefusedCase{"escapeInAValue", {"--dir=\x1b]0;x\x07"}, "--dir=\\e]0;x\\x07 is not understood"},
        RefusedCase{"escapeInASwitch", {"--switches", "/\x9b"}, "--switches /\\x9b is refused"},
        RefusedCase{"escapeInAnUnknownOption", {"--\x1b"}, "unknown option --\\e\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without /q or /p the first download would wait for an answer to the
// confirmation that no one gives; the campaign answers it with /p.
TEST(CampaignOptions, AddsSkipConfirmWhenNeitherQuietNorSkip) {
  const TkwResult result =
      RunCampaign({"--downloads", "1", "--rates", "1/1000000", "--switches", "/c=2"});
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_TRUE(Contains(result.output, "tkw /c=2 /p\n")) << result.output;
  EXPECT_EQ(result.errors, "");
}

TEST(CampaignOptions, VersionNamesTheProgramAndTheFirmwareItCarries) {
  const TkwResult result = RunCampaign({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output.rfind("tkw-campaign ", 0), 0u) << result.output;
  EXPECT_TRUE(Contains(result.output, "\nfirmware: ")) << result.output;
}

TEST(CampaignOptions, LeavesQuietSwitchesAsTheyAre) {
  const TkwResult result =
      RunCampaign({"--downloads", "1", "--rates", "1/1000000", "--switches", "/Q"});
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_TRUE(Contains(result.output, "tkw /Q\n")) << result.output;
}

}  // namespace
}  // namespace tkw::test
