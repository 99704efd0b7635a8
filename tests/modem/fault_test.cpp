#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "control/status.h"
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

using modem::ModemFault;
using modem::ModemState;

struct FaultCase {
  const char* name;
  ModemFault fault;
  // The status the downloader ends with.
  int status;
  // Where the modem is left.
  ModemState state;
  int exit_code;
  // The end of what the quiet program wrote.
  const char* final_message;
};

constexpr char kSuccess[] = "  Modem reports successful download!\r\n";
constexpr char kHandshakeFailed[] = "  ERROR(15) Handshake failed\r\n";
constexpr char kNotResponding[] = "  ERROR(13) Modem not responding\r\n";
constexpr char kBadCrc[] = "  ERROR(25) Modem reports bad CRC\r\n";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Two characters at the slowest rate the program uses.
constexpr emu::Nanoseconds kRunOn = 3 * emu::kMillisecond;

// The real program in this process, quiet, against the simulated modem with
// a fault on COM2, an orv.cfg of one command line in its directory.
class FaultTest : public PcTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  FaultTest() {
    config_.com[1] = station::ComAttachment::kModem;
    config_.modem_fault = GetParam().fault;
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

TEST_P(FaultTest, DownloaderReachesItsOutcome) {
  const FaultCase& c = GetParam();
  ASSERT_EQ(modem::ParseModemFault(c.name), c.fault);
  EXPECT_EQ(RunQuiet(), c.exit_code);
  EXPECT_EQ(CurrentStatus, c.status);
  const std::string output = Output();
  EXPECT_TRUE(EndsWith(output, c.final_message)) << output;
  const modem::SimulatedModem& m = Modem();
  EXPECT_EQ(m.state(), c.state);

  const auto sent = [&m](std::uint8_t value) {
    return std::count_if(m.log().begin(), m.log().end(), [value](const modem::LoggedByte& b) {
      return b.direction == modem::LoggedByte::Direction::kFromModem && b.value == value;
    });
  };
  switch (c.fault) {
    case ModemFault::kSilent:
      EXPECT_EQ(sent(ReadyAnswers[0]) + sent(ProbeByte), 0);
      EXPECT_FALSE(m.log().empty()) << "it still hears the line";
      break;
    case ModemFault::kNoise:
      // The noise came, and none of it could pass for a ready answer or
      // flow control.
      EXPECT_EQ(sent(modem::line::kNoise[3]), 2);
      for (std::uint8_t noise : modem::line::kNoise) {
        EXPECT_FALSE(std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, noise));
        EXPECT_NE(noise, modem::line::kXon);
        EXPECT_NE(noise, modem::line::kXoff);
      }
      EXPECT_EQ(SentAfterTheLastSuccess(m),
                std::string("ATI\r\r\n") + firmware::kShippedCodeId + "\r\n\r\nOK\r\n");
      break;
    case ModemFault::kConfigSilent:
      EXPECT_EQ(SentAfterTheLastSuccess(m), "");
      EXPECT_EQ(m.commands().lines(), (std::vector<std::string>{"ATI"}));
      break;
    case ModemFault::kXoffStall: {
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
      EXPECT_EQ(sent(ModemStatusInterGapTimeout), 0);
      break;
    }
    case ModemFault::kStrayByte:
      EXPECT_EQ(sent(modem::line::kStrayByte), 1);
      break;
    case ModemFault::kNoRestart:
      EXPECT_EQ(m.stages().size(), 1u);
      EXPECT_EQ(m.stages()[0].result, ModemStatusSuccess);
      break;
    case ModemFault::kLineChecksum:
      EXPECT_EQ(m.stages().back().records, m.options().fault_record);
      break;
    case ModemFault::kWriteError:
      EXPECT_EQ(m.stages().back().segment_commits, 1u);
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, FaultTest,
    ::testing::Values(
        FaultCase{"none", ModemFault::kNone, kStatusSuccess, ModemState::kCommandMode,
                  0, kSuccess},
        FaultCase{"silent", ModemFault::kSilent, kStatusHandshakeFailed, ModemState::kHung,
                  15, kHandshakeFailed},
        FaultCase{"no-echo", ModemFault::kNoEcho, kStatusHandshakeFailed, ModemState::kListening,
                  15, kHandshakeFailed},
        FaultCase{"bad-echo", ModemFault::kBadEcho, kStatusHandshakeFailed, ModemState::kListening,
                  15, kHandshakeFailed},
        FaultCase{"platform", ModemFault::kPlatform, kStatusPlatformNotCompatible, ModemState::kListening,
                  16, "  ERROR(16) Modem platform not compatible with TKW\r\n"},
        FaultCase{"country", ModemFault::kCountry, kStatusHandshakeFailed, ModemState::kListening,
                  15, kHandshakeFailed},
        FaultCase{"erase-error", ModemFault::kEraseError, ModemStatusEraseError, ModemState::kListening,
                  27, "  ERROR(27) Modem reports block erase error\r\n"},
        FaultCase{"no-erase-report", ModemFault::kNoEraseReport, kStatusModemNotResponding, ModemState::kHung,
                  13, kNotResponding},
        FaultCase{"line-checksum", ModemFault::kLineChecksum, ModemStatusBadLineChecksum, ModemState::kListening,
                  24, "  ERROR(24) Modem reports bad line checksum\r\n"},
        FaultCase{"write-error", ModemFault::kWriteError, ModemStatusWriteError, ModemState::kListening,
                  28, "  ERROR(28) Modem reports write error\r\n"},
        FaultCase{"voltage", ModemFault::kVoltage, ModemStatusVoltage, ModemState::kListening,
                  29, "  ERROR(29) Modem reports bad programming voltage\r\n"},
        FaultCase{"stray-byte", ModemFault::kStrayByte, kStatusUnexpectedByte, ModemState::kReceiving,
                  32, "  ERROR(31) Unknown message encountered\r\n\r\n"},
        FaultCase{"xoff-stall", ModemFault::kXoffStall, kStatusModemNotResponding, ModemState::kHung,
                  13, kNotResponding},
        FaultCase{"no-verdict", ModemFault::kNoVerdict, kStatusModemNotResponding, ModemState::kHung,
                  13, kNotResponding},
        FaultCase{"bad-crc", ModemFault::kBadCrc, ModemStatusBadCrc, ModemState::kListening,
                  25, kBadCrc},
        FaultCase{"loader-bad-crc", ModemFault::kLoaderBadCrc, ModemStatusBadCrc, ModemState::kListening,
                  25, kBadCrc},
        FaultCase{"no-restart", ModemFault::kNoRestart, kStatusHandshakeFailed, ModemState::kHung,
                  15, kHandshakeFailed},
        FaultCase{"noise", ModemFault::kNoise, kStatusSuccess, ModemState::kCommandMode,
                  0, kSuccess},
        FaultCase{"config-silent", ModemFault::kConfigSilent, kStatusSuccess, ModemState::kCommandMode,
                  0, kSuccess}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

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
  EXPECT_EQ(names, 18u);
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
