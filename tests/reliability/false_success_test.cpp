// Ways a far end made tkw report a download as successful that was not, as
// the download fuzzer found them, each held shut here:
//
//   - a 20 as the second erase report stopped the stages with status 20:
//     success, exit code 0, with nothing sent;
//   - a 0 as the last status (an erase report or a verdict) gave exit code 0;
//   - a 20 that came while the image's last bytes still waited in TxRing was
//     taken for the verdict, and the driver's removal then stranded them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/program.h"
#include "control/status.h"
#include "driver/serial.h"
#include "payload/payload.h"
#include "protocol/guards.h"
#include "protocol/handshake.h"
#include "protocol/transmit.h"
#include "support/payload_bytes.h"
#include "support/pc_fixture.h"
#include "support/scripted_peer.h"

namespace tkw::test {
namespace {

constexpr emu::Nanoseconds kTick = emu::timer::TickTime(1);
constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint32_t kProbeRate = 19'200;
constexpr std::uint32_t kEchoRate = 9'600;
constexpr std::uint8_t kXonByte = 0x11;
constexpr std::uint8_t kXoffByte = 0x13;
constexpr std::uint8_t kIdent[] = {0x05, 13, 0, 0x0A};

// A far end that opens every stage as the modem's loader does and then gives
// the two erase reports it is told.
class ScriptedOpenings {
 public:
  ScriptedOpenings(ScriptedPeer& peer, std::vector<std::uint8_t> reports)
      : peer_(peer), reports_(std::move(reports)) {
    peer_.OnReceive([this](emu::LineByte byte) { Answer(byte); });
  }

 private:
  void Answer(emu::LineByte byte) {
    if (byte.rate == kUserRate && byte.value == EntrySequence[EntrySequenceLength - 1]) {
      peer_.SendAfter(emu::kMillisecond, ReadyAnswers[0], kUserRate);
    } else if (byte.rate == kProbeRate && byte.value == ProbeByte) {
      // After the PC's two-tick discard, then back at its own rate.
      peer_.SendAfter(3 * kTick, ProbeByte, kEchoRate);
      for (std::uint8_t ident : kIdent) {
        peer_.SendAfter(3 * kTick + 20 * emu::kMillisecond, ident, kUserRate);
      }
      selection_bytes_ = 0;
    } else if (selection_bytes_ >= 0 && ++selection_bytes_ == 1 + ConfirmLength) {
      for (std::size_t i = 0; i < reports_.size(); ++i) {
        peer_.SendAfter((i + 1) * 100 * emu::kMillisecond, reports_[i], kUserRate);
      }
      selection_bytes_ = -1;
    }
  }

  ScriptedPeer& peer_;
  std::vector<std::uint8_t> reports_;
  int selection_bytes_ = -1;
};

// tkw in this process, quiet, against a scripted far end on COM2.
class ScriptedRunTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    peer_ = std::make_unique<ScriptedPeer>(pc(), 2);
  }
  void TearDown() override {
    peer_.reset();
    PcTest::TearDown();
  }
  int RunQuiet() {
    const char* argv[] = {"tkw", "/q"};
    return TkwMain(2, argv);
  }
  ScriptedPeer& peer() { return *peer_; }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(ScriptedRunTest, ASuccessCodeForAnEraseReportIsNoSuccess) {
  ScriptedOpenings openings(peer(), {21, kStatusSuccess});
  const int exit_code = RunQuiet();
  EXPECT_EQ(CurrentStatus, kStatusUnexpectedByte);
  EXPECT_EQ(exit_code, kStatusUnexpectedByte);
  EXPECT_EQ(Output(),
            "  Looking for modem...\r\n"
            "  ERROR(31) Unknown message encountered\r\n\r\n");
  // Nothing went out after the stage selection: no image at all.
  EXPECT_EQ(peer().heard().size(), EntrySequenceLength + 1u + 1u + ConfirmLength);
}

TEST_F(ScriptedRunTest, AZeroForTheLastStatusEndsWithANonzeroCode) {
  ScriptedOpenings openings(peer(), {21, 0});
  EXPECT_EQ(RunQuiet(), kStatusUnknownMessage);
  EXPECT_EQ(CurrentStatus, 0);
}

TEST(ExitCodeTest, IsZeroForSuccessAlone) {
  for (int status = -32768; status <= 32767; ++status) {
    const int code = ProgramExitCode(static_cast<StatusCode>(status));
    EXPECT_EQ(code == 0, status == kStatusSuccess) << "status " << status;
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 255);
  }
}

// The driver installed on COM2, with a scripted far end, for one stage's
// transmission.
class TransmitTailTest : public ScriptedRunTest {
 protected:
  void SetUp() override {
    ScriptedRunTest::SetUp();
    SerialInstall();
  }
  void TearDown() override {
    SerialRemove();
    ScriptedRunTest::TearDown();
  }
};

// The far end holds the sender with XOFF when it has all but the last n
// bytes, and a 20 comes while it holds them. Wherever the sender stood then,
// it reports success only once nothing of the image waits in TxRing; else
// the 20 is a byte during the sending.
class VerdictDuringTheTail : public TransmitTailTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(VerdictDuringTheTail, IsNoSuccessWhileBytesOfTheImageWait) {
  const std::string image = ImageBytes(LoaderImageBlocks);
  const std::size_t xoff_at = image.size() - GetParam();
  std::size_t heard = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (++heard != xoff_at) return;
    peer().Send(kXoffByte, kUserRate);
    peer().SendAfter(20 * emu::kMillisecond, kStatusSuccess, kUserRate);
    peer().SendAfter(40 * emu::kMillisecond, kXonByte, kUserRate);
  });
  if (TransmitLoader() == 1) {
    EXPECT_EQ(SerialTxPending(), 0u) << "success reported with image bytes still queued";
  } else {
    EXPECT_EQ(CurrentStatus, kStatusUnexpectedByte);
  }
}

INSTANTIATE_TEST_SUITE_P(BytesLeft, VerdictDuringTheTail, ::testing::Range(1, 24));

TEST_F(TransmitTailTest, TheVerdictWaitBeginsOnceTheWholeImageHasGone) {
  const std::string image = ImageBytes(LoaderImageBlocks);
  std::size_t heard = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (++heard == image.size() - 6) {
      peer().Send(kXoffByte, kUserRate);
      peer().SendAfter(20 * emu::kMillisecond, kXonByte, kUserRate);
    }
    if (heard == image.size()) peer().SendAfter(50 * emu::kMillisecond, kStatusSuccess, kUserRate);
  });
  EXPECT_EQ(TransmitLoader(), 1u);
  EXPECT_EQ(CurrentStatus, kStatusSuccess);
  EXPECT_EQ(peer().HeardBytes(), image);
}

}  // namespace
}  // namespace tkw::test
