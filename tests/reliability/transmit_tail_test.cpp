// The end of an image's transmission: the last bytes the sender queued may
// still wait in TxRing, held there by the modem's XOFF. What is guarded:
//
//   - a 20 that comes while they wait is a byte during the sending, never the
//     verdict: success would be reported, and the driver's removal would
//     strand the bytes;
//   - an XOFF that comes after the last byte was queued holds them only until
//     the XON: the verdict wait starts the transmitter again, so the modem
//     gets the end of the image instead of the stage ending with 13.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "control/status.h"
#include "driver/serial.h"
#include "payload/payload.h"
#include "protocol/guards.h"
#include "protocol/transmit.h"
#include "support/scripted_run.h"
#include "support/payload_bytes.h"

namespace tkw::test {
namespace {

constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint8_t kXonByte = XonByte;
constexpr std::uint8_t kXoffByte = XoffByte;

// The driver installed on COM2, with a scripted far end, for one stage's
// transmission.
using TransmitTailTest = InstalledDriverTest;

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

// The same XOFF, lifted 20 ms later: the sender finishes the image and the
// verdict on it decides, wherever the sender stood when the XOFF came.
class XoffDuringTheTail : public TransmitTailTest,
                          public ::testing::WithParamInterface<int> {};

TEST_P(XoffDuringTheTail, StillSendsTheWholeImage) {
  const std::string image = ImageBytes(LoaderImageBlocks);
  const std::size_t xoff_at = image.size() - GetParam();
  std::size_t heard = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (++heard == xoff_at) {
      peer().Send(kXoffByte, kUserRate);
      peer().SendAfter(20 * emu::kMillisecond, kXonByte, kUserRate);
    }
    if (heard == image.size()) peer().SendAfter(50 * emu::kMillisecond, kStatusSuccess, kUserRate);
  });
  EXPECT_EQ(TransmitLoader(), 1u);
  EXPECT_EQ(CurrentStatus, kStatusSuccess);
  EXPECT_EQ(peer().HeardBytes(), image);
}

INSTANTIATE_TEST_SUITE_P(BytesLeft, XoffDuringTheTail, ::testing::Range(1, 24));

}  // namespace
}  // namespace tkw::test
