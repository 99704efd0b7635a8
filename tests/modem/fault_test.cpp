#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "download_script.h"
#include "far_end.h"
#include "images.h"
#include "modem/faults.h"
#include "station/station.h"
#include "support/pc_config.h"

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
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, DownloaderReachesItsOutcome) {
  const FaultCase& c = GetParam();
  ASSERT_EQ(modem::ParseModemFault(c.name), c.fault);
  modem::ModemOptions options;
  options.fault = c.fault;
  FarEnd far(options);
  const TestImages images = MakeTestImages();
  DownloadScript script(far);
  const DownloadOutcome outcome = script.Run(images.loader, images.code);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(far.modem().state(), c.state);

  const modem::SimulatedModem& m = far.modem();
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
      EXPECT_EQ(outcome.reply, std::string("ATI\r\r\n") + kTestCodeId + "\r\n\r\nOK\r\n");
      break;
    case ModemFault::kConfigSilent:
      EXPECT_EQ(outcome.reply, "");
      EXPECT_EQ(m.commands().lines(), (std::vector<std::string>{"ATI"}));
      break;
    case ModemFault::kXoffStall:
      EXPECT_TRUE(far.paused());
      EXPECT_TRUE(m.holding_sender());
      // Its own XOFF: no inter-gap report ever comes.
      EXPECT_FALSE(far.Next(10 * kSecond));
      break;
    case ModemFault::kStrayByte:
      EXPECT_EQ(sent(modem::line::kStrayByte), 1);
      break;
    case ModemFault::kNoRestart:
      EXPECT_EQ(m.stages().size(), 1u);
      EXPECT_EQ(m.stages()[0].result, ModemStatusSuccess);
      break;
    case ModemFault::kLineChecksum:
      EXPECT_EQ(m.stages().back().records, options.fault_record);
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
        FaultCase{"none", ModemFault::kNone, kStatusSuccess, ModemState::kCommandMode},
        FaultCase{"silent", ModemFault::kSilent, kStatusHandshakeFailed, ModemState::kHung},
        FaultCase{"no-echo", ModemFault::kNoEcho, kStatusHandshakeFailed, ModemState::kListening},
        FaultCase{"bad-echo", ModemFault::kBadEcho, kStatusHandshakeFailed, ModemState::kListening},
        FaultCase{"platform", ModemFault::kPlatform, kStatusPlatform, ModemState::kListening},
        FaultCase{"country", ModemFault::kCountry, kStatusHandshakeFailed, ModemState::kListening},
        FaultCase{"erase-error", ModemFault::kEraseError, ModemStatusEraseError, ModemState::kListening},
        FaultCase{"no-erase-report", ModemFault::kNoEraseReport, kStatusNotResponding, ModemState::kHung},
        FaultCase{"line-checksum", ModemFault::kLineChecksum, ModemStatusBadLineChecksum, ModemState::kListening},
        FaultCase{"write-error", ModemFault::kWriteError, ModemStatusWriteError, ModemState::kListening},
        FaultCase{"voltage", ModemFault::kVoltage, ModemStatusVoltage, ModemState::kListening},
        FaultCase{"stray-byte", ModemFault::kStrayByte, kStatusUnexpectedByte, ModemState::kReceiving},
        FaultCase{"xoff-stall", ModemFault::kXoffStall, kStatusNotResponding, ModemState::kHung},
        FaultCase{"no-verdict", ModemFault::kNoVerdict, kStatusNotResponding, ModemState::kHung},
        FaultCase{"bad-crc", ModemFault::kBadCrc, ModemStatusBadCrc, ModemState::kListening},
        FaultCase{"loader-bad-crc", ModemFault::kLoaderBadCrc, ModemStatusBadCrc, ModemState::kListening},
        FaultCase{"no-restart", ModemFault::kNoRestart, kStatusHandshakeFailed, ModemState::kHung},
        FaultCase{"noise", ModemFault::kNoise, kStatusSuccess, ModemState::kCommandMode},
        FaultCase{"config-silent", ModemFault::kConfigSilent, kStatusSuccess, ModemState::kCommandMode}),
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
    station::Station pc(*config, io);
    ASSERT_NE(pc.modem(1), nullptr);
    EXPECT_EQ(pc.modem(1)->options().fault, ModemFault::kBadCrc);
    EXPECT_NE(pc.line(1).peer(), nullptr);
    EXPECT_EQ(pc.modem(2), nullptr);
    EXPECT_EQ(pc.line(2).peer(), nullptr);
    EXPECT_EQ(pc.modem(3), nullptr);
  }
  {
    // The default machine has it on COM2.
    station::PcConfig defaults;
    defaults.clock_mode = emu::ClockMode::kFast;
    station::Station pc(defaults, io);
    EXPECT_NE(pc.modem(2), nullptr);
    EXPECT_EQ(pc.modem(1), nullptr);
  }
  close(null_fd);
}

}  // namespace
}  // namespace tkw::test
