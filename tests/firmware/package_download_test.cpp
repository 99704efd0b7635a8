// Flashing a firmware package: the modem ends up with the package's
// firmware (its ATI answer says so), the line carries exactly what the
// built-in image puts on it, a loader the modem rejects ends as the modem
// says, and the run names its firmware wherever tkw names anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "payload/payload.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSuccess[] = "  Modem reports successful download!\r\n";

std::string Package(const std::string& name) { return std::string(TKW_TEST_PACKAGES) + "/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ManifestValue(const std::string& package, const std::string& key) {
  std::ifstream in(package + "/manifest.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  }
  return {};
}

struct Outcome {
  TkwResult result;
  nlohmann::json start;  // the event stream's first event
  std::string trace;
};

// A quiet download with orv.cfg asking the modem who it is.
Outcome Download(const std::vector<std::string>& options, const std::map<std::string, std::string>& env = {}) {
  const std::string dir = MakeTempDirectory();
  WriteFile(dir + "/orv.cfg", "ATI\r\n");
  TkwOptions run;
  run.args = options;
  run.args.push_back("--events=" + dir + "/events.json");
  run.args.push_back("--trace=" + dir + "/trace.txt");
  run.args.push_back("/q");
  run.env = env;
  run.directory = dir;
  Outcome outcome{RunTkwProcess(run), {}, ReadFile(dir + "/trace.txt")};
  std::ifstream events(dir + "/events.json");
  std::string first;
  std::getline(events, first);
  outcome.start = nlohmann::json::parse(first, nullptr, /*allow_exceptions=*/false);
  fs::remove_all(dir);
  return outcome;
}

// The modem's answer to orv.cfg's ATI, as it reaches the screen.
std::string AtiAnswer(const std::string& version) {
  return "\nORVANE MODEM FIRMWARE " + version + "\r";
}

struct Flashed {
  const char* package;
  const char* version;
};

class PackageOfAnotherVersion : public testing::TestWithParam<Flashed> {};

TEST_P(PackageOfAnotherVersion, FlashesAndTheModemReportsIt) {
  const std::string package = Package(GetParam().package);
  const Outcome run = Download({"--firmware=" + package});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.output << run.result.errors;
  EXPECT_NE(run.result.output.find(AtiAnswer(GetParam().version)), std::string::npos)
      << run.result.output;
  EXPECT_NE(run.result.output.find(kSuccess), std::string::npos);
  EXPECT_EQ(run.start["firmware"],
            nlohmann::json({{"name", "ORVANE MODEM FIRMWARE"},
                            {"version", GetParam().version},
                            {"crc", ManifestValue(package, "code-crc")},
                            {"package", package}}))
      << run.start.dump();
}

// v240 keeps the shipped layout and the maker's own file names; large has a
// code image cut into six even chunks and a larger loader.
INSTANTIATE_TEST_SUITE_P(Firmware, PackageOfAnotherVersion,
                         testing::Values(Flashed{"v240", "V2.40"}, Flashed{"large", "V3.00"}),
                         [](const auto& info) { return std::string(info.param.package); });

TEST(ShippedFilesAsAPackage, FlashLikeTheBuiltInImage) {
  // Packed from payload/*.hex: the CRC computed by the packer is the one
  // the build computed for the built-in image.
  char crc[8];
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(ExpectedImageCrc));
  ASSERT_EQ(ManifestValue(Package("shipped"), "code-crc"), crc);

  const Outcome built_in = Download({});
  const Outcome packaged = Download({"--firmware=" + Package("shipped")});
  EXPECT_EQ(built_in.result.exit_code, 0);
  EXPECT_NE(built_in.result.output.find(AtiAnswer("V2.31")), std::string::npos);
  EXPECT_EQ(packaged.result.exit_code, 0);
  EXPECT_EQ(packaged.result.output, built_in.result.output);
  nlohmann::json firmware = {
      {"name", "ORVANE MODEM FIRMWARE"}, {"version", "V2.31"}, {"crc", crc}, {"package", "built-in"}};
  EXPECT_EQ(built_in.start["firmware"], firmware) << built_in.start.dump();
  firmware["package"] = Package("shipped");
  EXPECT_EQ(packaged.start["firmware"], firmware) << packaged.start.dump();
  // Every byte, its rate and its virtual time, both ways, and the end.
  EXPECT_GT(built_in.trace.size(), 317'206u);
  EXPECT_TRUE(packaged.trace == built_in.trace) << "the traces differ";
}

TEST(LoaderTheModemRejects, EndsWithTheModemsVerdict) {
  const Outcome run = Download({"--firmware=" + Package("rejected")});
  EXPECT_EQ(run.result.exit_code, 25);
  // Its verdict on the loader: the PC sent it as it is, unchecked.
  EXPECT_EQ(run.result.output, "  Looking for modem...\r\n  ERROR(25) Modem reports bad CRC\r\n");
}

struct VersionCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class VersionNamesThePackage : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionNamesThePackage, AfterTheBuiltInFirmware) {
  TkwOptions options;
  options.args = GetParam().args;
  options.env = GetParam().env;
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_EQ(result.output, std::string("tkw ") + TKW_VERSION +
                               "\nfirmware: ORVANE MODEM FIRMWARE V2.31\n"
                               "flashes instead: ORVANE MODEM FIRMWARE V2.41, code CRC " +
                               ManifestValue(Package("small"), "code-crc") + ", package " +
                               Package("small") + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, VersionNamesThePackage,
    testing::Values(VersionCase{"OptionBefore", {"--firmware=" + Package("small"), "--version"}, {}},
                    VersionCase{"OptionAfter", {"--version", "--firmware=" + Package("small")}, {}},
                    VersionCase{"Variable", {"--version"}, {{"TKW_FIRMWARE", Package("small")}}},
                    VersionCase{"OptionOverVariable",
                                {"--firmware=" + Package("small"), "--version"},
                                {{"TKW_FIRMWARE", Package("v240")}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
