// Whole downloads against the simulated modem, run as a user would run tkw.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/tkw_process.h"

namespace tkw::test {
namespace {

constexpr char kSuccess[] = "  Modem reports successful download!\r\n";

TkwResult Download(std::vector<std::string> args,
                   std::map<std::string, std::string> env = {},
                   std::string directory = "") {
  TkwOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.directory = directory.empty() ? MakeTempDirectory() : directory;
  return RunTkwProcess(options);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class EveryRate : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryRate, WholeDownloadSucceeds) {
  const TkwResult run = Download({"/p", std::string("/b=") + GetParam()});
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_TRUE(EndsWith(run.output, kSuccess)) << run.output;
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\xDB'), 50);
}

INSTANTIATE_TEST_SUITE_P(Rates, EveryRate,
                         ::testing::Values("9600", "19200", "38400", "57600", "115200"));

TEST(Download, QuietModePrintsOnlyWhatBatchFilesNeed) {
  const TkwResult run = Download({"/q"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output,
            "  Looking for modem...\r\n"
            "  Waiting for modem to reset...\r\n"
            "  Looking for modem...\r\n"
            "  Modem reports successful download!\r\n");
}

TEST(Download, VerboseRunShowsEveryStage) {
  const TkwResult run = Download({"/p"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  std::string bar = "  ";
  bar += std::string(50, '\xB0');
  bar += std::string(50, '\b');
  for (const char* line :
       {"Validation sequence passed!\r\n", "  Looking for modem...\r\n",
        "  Erasing *FLASH* memory\r\n", "  Transmitting Loader...\r\n",
        "  Modem Calculating CRC...\r\n", "  Waiting for modem to reset...\r\n",
        "  Transmitting Modem Code...\r\n", "\r\n  Modem Calculating CRC...\r\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(run.output.find(bar), std::string::npos);
}

struct FaultCase {
  const char* fault;
  int exit_code;
  const char* final_message;
};

class ModemFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ModemFaults, EndWithTheirStatus) {
  const FaultCase& c = GetParam();
  const TkwResult run = Download({"/q"}, {{"TKW_MODEM_FAULT", c.fault}});
  EXPECT_EQ(run.exit_code, c.exit_code) << run.output << run.errors;
  EXPECT_TRUE(EndsWith(run.output, c.final_message)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ModemFaults,
    ::testing::Values(
        FaultCase{"silent", 15, "  ERROR(15) Handshake failed\r\n"},
        FaultCase{"no-echo", 15, "  ERROR(15) Handshake failed\r\n"},
        FaultCase{"bad-echo", 15, "  ERROR(15) Handshake failed\r\n"},
        FaultCase{"platform", 16, "  ERROR(16) Modem platform not compatible with TKW\r\n"},
        FaultCase{"country", 15, "  ERROR(15) Handshake failed\r\n"},
        FaultCase{"erase-error", 27, "  ERROR(27) Modem reports block erase error\r\n"},
        FaultCase{"no-erase-report", 13, "  ERROR(13) Modem not responding\r\n"},
        FaultCase{"line-checksum", 24, "  ERROR(24) Modem reports bad line checksum\r\n"},
        FaultCase{"write-error", 28, "  ERROR(28) Modem reports write error\r\n"},
        FaultCase{"voltage", 29, "  ERROR(29) Modem reports bad programming voltage\r\n"},
        FaultCase{"stray-byte", 32, "  ERROR(31) Unknown message encountered\r\n\r\n"},
        FaultCase{"xoff-stall", 13, "  ERROR(13) Modem not responding\r\n"},
        FaultCase{"no-verdict", 13, "  ERROR(13) Modem not responding\r\n"},
        FaultCase{"bad-crc", 25, "  ERROR(25) Modem reports bad CRC\r\n"},
        FaultCase{"loader-bad-crc", 25, "  ERROR(25) Modem reports bad CRC\r\n"},
        FaultCase{"no-restart", 15, "  ERROR(15) Handshake failed\r\n"},
        FaultCase{"noise", 0, kSuccess},
        FaultCase{"config-silent", 0, kSuccess}),
    [](const auto& info) {
      std::string name = info.param.fault;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace tkw::test
