#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "control/status.h"
#include "control/status_messages.h"
#include "station/station.h"
#include "modem/faults.h"
#include "modem/modem.h"
#include "payload/firmware_layout.h"
#include "program/program.h"
#include "protocol/guards.h"
#include "support/pc_config.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

using modem::FaultEntry;
using modem::ModemFault;
using modem::ModemState;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What a quiet run prints last for each outcome a fault can have, written
// out as a user sees it in a DOS file (CR LF line ends).
const std::map<StatusCode, std::string> kLastPrinted = {
    {kStatusSuccess, "  Modem reports successful download!\r\n"},
    {kStatusModemNotResponding, "  ERROR(13) Modem not responding\r\n"},
    {kStatusHandshakeFailed, "  ERROR(15) Handshake failed\r\n"},
    {kStatusPlatformNotCompatible, "  ERROR(16) Modem platform not compatible with TKW\r\n"},
    {kStatusBadLineChecksum, "  ERROR(24) Modem reports bad line checksum\r\n"},
    {kStatusBadCrc, "  ERROR(25) Modem reports bad CRC\r\n"},
    {kStatusInterGapTimeout, "  ERROR(26) Modem reports inter-gap timeout\r\n"},
    {kStatusBlockEraseError, "  ERROR(27) Modem reports block erase error\r\n"},
    {kStatusWriteError, "  ERROR(28) Modem reports write error\r\n"},
    {kStatusBadVoltage, "  ERROR(29) Modem reports bad programming voltage\r\n"},
    // A code without a message of its own reads 31 whatever it is, and the
    // default text carries a newline of its own before the line's.
    {kStatusUnexpectedByte, "  ERROR(31) Unknown message encountered\r\n\r\n"},
};

// Two characters at the slowest rate the program uses.
constexpr emu::Nanoseconds kRunOn = 3 * emu::kMillisecond;

// The real program in this process, quiet, against the simulated modem with
// a fault on COM2, an orv.cfg of one command line in its directory.
class FaultRun : public PcTest {
 protected:
  explicit FaultRun(ModemFault fault) {
    config_.com[1] = station::ComAttachment::kModem;
    config_.modem_fault = fault;
  }
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    home_ = here;
    directory_ = MakeTempDirectory();
    std::ofstream(directory_ + "/orv.cfg") << "ATI\n";
    ASSERT_EQ(chdir(directory_.c_str()), 0);
    PcTest::SetUp();
  }
  void TearDown() override {
    PcTest::TearDown();
    ASSERT_EQ(chdir(home_.c_str()), 0);
  }

  // The program, then the few milliseconds in which the PC's UART shifts
  // out what it still holds (a refusal, the image's last byte), as the
  // machine runs on after the program ends.
  int RunQuiet() {
    const char* argv[] = {"tkw", "/q"};
    const int exit_code = TkwMain(2, argv);
    pc().machine().clock().Advance(kRunOn);
    return exit_code;
  }
  modem::SimulatedModem& Modem() { return *pc().modem(2); }
  // How many times the modem sent `value`.
  long Sent(std::uint8_t value) {
    const auto& log = Modem().log();
    return std::count_if(log.begin(), log.end(), [value](const modem::LoggedByte& b) {
      return b.direction == modem::LoggedByte::Direction::kFromModem && b.value == value;
    });
  }

 private:
  std::string home_;
  std::string directory_;
};

// What the modem sent after its last verdict of success: its command mode's
// answers.
std::string SentAfterTheLastSuccess(const modem::SimulatedModem& m) {
  std::string text;
  for (const modem::LoggedByte& b : m.log()) {
    if (b.direction != modem::LoggedByte::Direction::kFromModem) continue;
    if (b.value == ModemStatusSuccess) {
      text.clear();
    } else {
      text.push_back(static_cast<char>(b.value));
    }
  }
  return text;
}

// Every entry of the modem's fault catalogue: the downloader ends as the
// catalogue says.
class FaultTest : public FaultRun, public ::testing::WithParamInterface<FaultEntry> {
 protected:
  FaultTest() : FaultRun(GetParam().fault) {}
};

TEST_P(FaultTest, DownloaderReachesItsOutcome) {
  const FaultEntry& c = GetParam();
  ASSERT_EQ(modem::ParseModemFault(c.name), c.fault);
  EXPECT_EQ(RunQuiet(), ProgramExitCode(c.status));
  EXPECT_EQ(CurrentStatus, c.status);
  const std::string output = Output();
  const auto printed = kLastPrinted.find(c.status);
  ASSERT_NE(printed, kLastPrinted.end()) << "no text written out for status " << c.status;
  EXPECT_TRUE(EndsWith(output, printed->second)) << output;
  EXPECT_EQ(Modem().state(), c.modem_state);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FaultTest, ::testing::ValuesIn(modem::kFaultCatalogue),
                         [](const auto& info) {
                           std::string name(info.param.name);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// What one fault does beyond its outcome, each in a run of its own.
template <ModemFault kFault>
class With : public FaultRun {
 protected:
  With() : FaultRun(kFault) {}
};

using Silent = With<ModemFault::kSilent>;
TEST_F(Silent, SendsNothingButHearsTheLine) {
  RunQuiet();
  EXPECT_EQ(Sent(ReadyAnswers[0]) + Sent(ProbeByte), 0);
  EXPECT_FALSE(Modem().log().empty()) << "it still hears the line";
}

using Noise = With<ModemFault::kNoise>;
TEST_F(Noise, NothingOfItPassesForAnAnswerOrFlowControl) {
  RunQuiet();
  // The noise came, and none of it could pass for a ready answer or flow
  // control.
  EXPECT_EQ(Sent(modem::line::kNoise[3]), 2);
  for (std::uint8_t noise : modem::line::kNoise) {
    EXPECT_FALSE(std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, noise));
    EXPECT_NE(noise, modem::line::kXon);
    EXPECT_NE(noise, modem::line::kXoff);
  }
  EXPECT_EQ(SentAfterTheLastSuccess(Modem()),
            std::string("ATI\r\r\n") + firmware::kShippedCodeId + "\r\n\r\nOK\r\n");
}

using ConfigSilent = With<ModemFault::kConfigSilent>;
TEST_F(ConfigSilent, TakesTheCommandsAndNeverAnswers) {
  RunQuiet();
  EXPECT_EQ(SentAfterTheLastSuccess(Modem()), "");
  EXPECT_EQ(Modem().commands().lines(), (std::vector<std::string>{"ATI"}));
}

using XoffStall = With<ModemFault::kXoffStall>;
TEST_F(XoffStall, HoldsTheSenderForGood) {
  RunQuiet();
  const modem::SimulatedModem& m = Modem();
  // The sender is held by the modem's last word on flow control.
  std::uint8_t last_flow = 0;
  for (const modem::LoggedByte& b : m.log()) {
    if (b.direction == modem::LoggedByte::Direction::kFromModem &&
        (b.value == modem::line::kXon || b.value == modem::line::kXoff)) {
      last_flow = b.value;
    }
  }
  EXPECT_EQ(last_flow, modem::line::kXoff);
  EXPECT_TRUE(m.holding_sender());
  // Its own XOFF: no inter-gap report ever comes.
  pc().machine().clock().Advance(10 * emu::kSecond);
  EXPECT_EQ(Sent(ModemStatusInterGapTimeout), 0);
}

using StrayByte = With<ModemFault::kStrayByte>;
TEST_F(StrayByte, SendsItOnce) {
  RunQuiet();
  EXPECT_EQ(Sent(modem::line::kStrayByte), 1);
}

using NoRestart = With<ModemFault::kNoRestart>;
TEST_F(NoRestart, OnlyTheLoaderStageRan) {
  RunQuiet();
  ASSERT_EQ(Modem().stages().size(), 1u);
  EXPECT_EQ(Modem().stages()[0].result, ModemStatusSuccess);
}

using LineChecksum = With<ModemFault::kLineChecksum>;
TEST_F(LineChecksum, StrikesAtTheFaultRecord) {
  RunQuiet();
  EXPECT_EQ(Modem().stages().back().records, Modem().options().fault_record);
}

using WriteError = With<ModemFault::kWriteError>;
TEST_F(WriteError, StrikesAtTheFirstSegmentCommit) {
  RunQuiet();
  EXPECT_EQ(Modem().stages().back().segment_commits, 1u);
}

TEST(FaultNameTest, EveryNameRoundTripsAndNothingElseParses) {
  const std::string list = modem::ModemFaultNameList();
  std::size_t names = 0;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(", ", at), list.size());
    const std::string name = list.substr(at, end - at);
    const auto fault = modem::ParseModemFault(name);
    ASSERT_TRUE(fault) << name;
    EXPECT_EQ(modem::ModemFaultName(*fault), name);
    ++names;
    at = end + 2;
  }
  EXPECT_EQ(names, modem::kFaultCatalogue.size() - 1) << "every fault but none";
  for (const char* bad : {"", "Silent", "silent ", "no_echo", "crc", "none,"}) {
    EXPECT_FALSE(modem::ParseModemFault(bad)) << '"' << bad << '"';
  }
}

constexpr auto ReadConfig = ReadPcConfigFrom;

TEST(ModemConfigTest, FaultFromTheEnvironment) {
  std::string error;
  auto config = ReadConfig({{"TKW_MODEM_FAULT", "xoff-stall"}}, &error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->modem_fault, ModemFault::kXoffStall);

  config = ReadConfig({}, &error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->modem_fault, ModemFault::kNone);
  config = ReadConfig({{"TKW_MODEM_FAULT", ""}}, &error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->modem_fault, ModemFault::kNone);

  EXPECT_FALSE(ReadConfig({{"TKW_MODEM_FAULT", "lightning"}}, &error));
  EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  EXPECT_NE(error.find("TKW_MODEM_FAULT=lightning"), std::string::npos);
  EXPECT_NE(error.find("no-erase-report"), std::string::npos) << "lists the names";
}

TEST(ModemConfigTest, ModemOnEachPortSetToIt) {
  // The PC's console and keyboard on a null device: this test looks only at
  // its COM ports.
  const int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  const emu::PcHostIo io{null_fd, null_fd, null_fd};
  std::string error;
  {
    auto config = ReadConfig({{"TKW_COM1", "modem"}, {"TKW_COM2", "none"},
                              {"TKW_MODEM_FAULT", "bad-crc"}, {"TKW_CLOCK", "fast"}},
                             &error);
    ASSERT_TRUE(config) << error;
    const auto pc = BuildStation(*config, io);
    ASSERT_NE(pc->modem(1), nullptr);
    EXPECT_EQ(pc->modem(1)->options().fault, ModemFault::kBadCrc);
    EXPECT_NE(pc->line(1).peer(), nullptr);
    EXPECT_EQ(pc->modem(2), nullptr);
    EXPECT_EQ(pc->line(2).peer(), nullptr);
    EXPECT_EQ(pc->modem(3), nullptr);
  }
  {
    // The default machine has it on COM2.
    station::PcConfig defaults;
    defaults.clock_mode = emu::ClockMode::kFast;
    const auto pc = BuildStation(defaults, io);
    EXPECT_NE(pc->modem(2), nullptr);
    EXPECT_EQ(pc->modem(1), nullptr);
  }
  close(null_fd);
}

}  // namespace
}  // namespace tkw::test
