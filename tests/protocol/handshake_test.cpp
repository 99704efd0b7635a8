// Opening a stage: the handshake and the modem's erase reports.
#include <gtest/gtest.h>

#include "control/settings.h"
#include "control/status.h"
#include "protocol/handshake.h"
#include "protocol_fixture.h"

namespace tkw::test {
namespace {

using HandshakeTest = ProtocolTest;

TEST_F(HandshakeTest, OpensTheLoaderStage) {
  AnswerOpenings({});
  EXPECT_EQ(FindModem(LoaderStageByte, LoaderConfirmSelector), 1u);
  EXPECT_EQ(CurrentStatus, kStatusErased);
  EXPECT_EQ(Settings.Divisor, 2) << "the user's rate is back";
  EXPECT_EQ(PlatformMatched, 1u);

  // The line as the modem saw it: the entry sequence at the user's rate, the
  // probe at 19,200, then the stage selector and its confirmation.
  const auto& heard = peer().heard();
  ASSERT_EQ(heard.size(), EntrySequenceLength + 1u + 3u);
  for (int i = 0; i < EntrySequenceLength; ++i) {
    EXPECT_EQ(heard[i].byte.value, EntrySequence[i]);
    EXPECT_EQ(heard[i].byte.rate, kUserRate);
  }
  EXPECT_EQ(heard[10].byte.value, ProbeByte);
  EXPECT_EQ(heard[10].byte.rate, kProbeRate);
  EXPECT_EQ(heard[11].byte.value, LoaderStageByte);
  EXPECT_EQ(heard[12].byte.value, LoaderConfirm[0]);
  EXPECT_EQ(heard[13].byte.value, LoaderConfirm[1]);
  EXPECT_EQ(heard[13].byte.rate, kUserRate);
  EXPECT_EQ(Output(), "  Looking for modem...\r\n  Erasing *FLASH* memory\r\n");
}

TEST_F(HandshakeTest, TheCodeStageSendsItsOwnSelectorAndConfirmation) {
  AnswerOpenings({});
  Settings.Verbose = 0;
  EXPECT_EQ(FindModem(CodeStageByte, CodeConfirmSelector), 1u);
  const std::string heard = peer().HeardBytes();
  EXPECT_EQ(heard.substr(heard.size() - 3),
            std::string({static_cast<char>(CodeStageByte), static_cast<char>(CodeConfirm[0]),
                         static_cast<char>(CodeConfirm[1])}));
  EXPECT_EQ(Output(), "  Looking for modem...\r\n") << "quiet: no erase message";
}

TEST_F(HandshakeTest, ASilentModemCostsTheLimitPlusTheDiscard) {
  const std::uint64_t start = Ticks();
  EXPECT_EQ(FindModem(LoaderStageByte, LoaderConfirmSelector), 0u);
  const std::uint64_t spent = Ticks() - start;
  EXPECT_EQ(CurrentStatus, kStatusHandshakeFailed);
  RunFor(10 * emu::kMillisecond);
  EXPECT_GE(spent, 181u);
  EXPECT_LE(spent, 183u);
  // The probe goes out even so, and the line is left at 9,600 bit/s.
  EXPECT_EQ(peer().heard().back().byte.value, ProbeByte);
  EXPECT_EQ(Settings.Divisor, ProbeEchoDivisor);
  EXPECT_EQ(pc().line(2).uart().rate(), kEchoRate);
}

TEST_F(HandshakeTest, AWrongByteFirstAfterTheDiscardFailsAtTheEndOfTheLimit) {
  OpeningScript script;
  script.before_echo = {0x41};
  AnswerOpenings(script);
  const std::uint64_t start = Ticks();
  EXPECT_EQ(Handshake(LoaderStageByte, LoaderConfirmSelector), kStatusHandshakeFailed);
  EXPECT_GE(Ticks() - start, 179u) << "waited out although the echo followed";
  EXPECT_EQ(Settings.Divisor, ProbeEchoDivisor);
}

TEST_F(HandshakeTest, BytesBeforeTheReadyAnswerAreIgnored) {
  peer().OnReceive([this](emu::LineByte byte) {
    if (byte.value == EntrySequence[EntrySequenceLength - 1]) {
      peer().Send(std::string("\x41\x00\x99", 3), kUserRate);
      peer().Send(ReadyAnswers[2], kUserRate);
      // Inside the discard: lost, as the echo must be the first byte after it.
      peer().Send(0x42, kUserRate);
    }
    if (byte.value == ProbeByte && byte.rate == kProbeRate) {
      peer().SendAfter(3 * kTick, ProbeByte, kEchoRate);
      peer().SendAfter(3 * kTick + 20 * emu::kMillisecond, std::string("\x05\x0D\x00\x0A", 4),
                       kUserRate);
    }
  });
  EXPECT_EQ(Handshake(LoaderStageByte, LoaderConfirmSelector), kStatusHandshakeComplete);
}

TEST_F(HandshakeTest, AnEchoJustAsTheLimitEndsFails) {
  // Nothing answers until the tick that ends the 180-tick limit, and then the
  // right echo arrives at that very moment.
  peer().OnReceive([this](emu::LineByte byte) {
    if (byte.value != EntrySequence[0] || byte.rate != kUserRate) return;
    const std::uint64_t last_tick = Ticks() + 180;
    pc().machine().clock().ScheduleAt(emu::timer::TickTime(last_tick), [this] {
      pc().line(2).ArriveNow({ProbeByte, kEchoRate});
    });
  });
  EXPECT_EQ(Handshake(LoaderStageByte, LoaderConfirmSelector), kStatusHandshakeFailed);
}

struct IdentCase {
  const char* name;
  std::vector<std::uint8_t> ident;
  std::uint16_t matched_before;
  StatusCode result;
  std::uint8_t last_sent;  // what the PC sent last
};

class IdentTest : public ProtocolTest, public ::testing::WithParamInterface<IdentCase> {};

TEST_P(IdentTest, PlatformAndCountryDecide) {
  const IdentCase& c = GetParam();
  OpeningScript script;
  script.ident = c.ident;
  AnswerOpenings(script);
  PlatformMatched = c.matched_before;
  const std::uint64_t start = Ticks();
  EXPECT_EQ(Handshake(LoaderStageByte, LoaderConfirmSelector), c.result);
  const std::uint64_t judged = Ticks();
  RunFor(10 * emu::kMillisecond);
  EXPECT_EQ(peer().heard().back().byte.value, c.last_sent);
  if (c.ident.size() == 4) {
    EXPECT_LT(judged - start, 20u) << "judged at once, not at the end of the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentTest,
    ::testing::Values(
        IdentCase{"platform13", {1, 13, 0, 1}, 0, kStatusHandshakeComplete, LoaderConfirm[1]},
        IdentCase{"platform12", {1, 12, 0, 1}, 0, kStatusHandshakeComplete, LoaderConfirm[1]},
        IdentCase{"platform2", {1, 2, 0, 1}, 0, kStatusHandshakeComplete, LoaderConfirm[1]},
        IdentCase{"platform9", {1, 9, 0, 1}, 0, kStatusHandshakeComplete, LoaderConfirm[1]},
        IdentCase{"unknownPlatform", {1, 7, 0, 1}, 0, kStatusPlatformNotCompatible, RefusalByte},
        IdentCase{"unknownPlatformAfterAMatch", {1, 7, 0, 1}, 1, kStatusHandshakeComplete,
                  LoaderConfirm[1]},
        IdentCase{"countryNotZero", {1, 13, 1, 1}, 0, kStatusHandshakeFailed, RefusalByte},
        // Too few identification bytes: nothing to judge the modem by.
        IdentCase{"threeIdentBytes", {1, 13, 0}, 0, kStatusHandshakeFailed, RefusalByte},
        IdentCase{"noIdentBytes", {}, 1, kStatusHandshakeFailed, RefusalByte}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, AModemThatNeverReportsItsEraseEndsWithNotResponding) {
  OpeningScript script;
  script.statuses = {};
  AnswerOpenings(script);
  const std::uint64_t start = Ticks();
  EXPECT_EQ(FindModem(LoaderStageByte, LoaderConfirmSelector), 0u);
  EXPECT_EQ(CurrentStatus, kStatusModemNotResponding);
  // 30 s of ticks after the handshake.
  EXPECT_GE(Ticks() - start, 546u);
  EXPECT_LE(Ticks() - start, 560u);
}

// A second erase report other than "erased" stops the stage and becomes its
// status, read as the signed byte it travels as.
struct EraseReportCase {
  const char* name;
  std::uint8_t second_report;
  StatusCode status;
};

class EraseReportTest : public ProtocolTest,
                        public ::testing::WithParamInterface<EraseReportCase> {};

TEST_P(EraseReportTest, OtherThanErasedStops) {
  OpeningScript script;
  script.statuses = {21, GetParam().second_report};
  AnswerOpenings(script);
  EXPECT_EQ(FindModem(LoaderStageByte, LoaderConfirmSelector), 0u);
  EXPECT_EQ(CurrentStatus, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    SecondReport, EraseReportTest,
    ::testing::Values(EraseReportCase{"blockEraseError", 27, 27},
                      EraseReportCase{"readAsASignedByte", 0xFF, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
