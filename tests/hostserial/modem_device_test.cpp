// The simulated modem on a pseudo-terminal (it follows the rate the other
// side sets, so a receiver at the wrong rate gets garbage, unless told that
// side sets none) and on a device (the device follows the modem's rates).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hostserial/pty.h"
#include "modem/modem_device.h"
#include "protocol/guards.h"
#include "wire/line_byte.h"

namespace tkw::modem {
namespace {

using namespace std::chrono_literals;

// Reads what the terminal side has, without waiting: the modem ran first.
std::vector<std::uint8_t> Drain(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[256];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

void SetSpeed(int fd, speed_t speed) {
  struct termios mode {};
  tcgetattr(fd, &mode);
  cfsetispeed(&mode, speed);
  cfsetospeed(&mode, speed);
  tcsetattr(fd, TCSANOW, &mode);
}

bool IsReadyAnswer(std::uint8_t byte) {
  return std::find(std::begin(ReadyAnswers), std::end(ReadyAnswers), byte) !=
         std::end(ReadyAnswers);
}

const std::vector<std::uint8_t> kEntry(std::begin(EntrySequence), std::end(EntrySequence));

// The downloader's side of the handshake up to the echo, on a terminal at
// 115,200 bit/s; whether it goes to the echo's rate decides what it hears.
TEST(ModemOnPseudoTerminalTest, EchoIsGarbledForAReceiverAtTheWrongRate) {
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "listening at the echo's rate" : "still at the probe's rate");
    std::string error;
    auto modem = ModemOnDevice::OnNewPseudoTerminal({}, &error);
    ASSERT_TRUE(modem) << error;
    const int tkw_side = test::OpenRawTerminal(modem->path(), B115200);

    ASSERT_EQ(write(tkw_side, kEntry.data(), kEntry.size()), static_cast<ssize_t>(kEntry.size()));
    modem->RunFor(50ms);
    const auto answer = Drain(tkw_side);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(IsReadyAnswer(answer[0]));
    EXPECT_EQ(modem->modem().adopted_rate(), 115'200u);

    SetSpeed(tkw_side, B19200);
    ASSERT_EQ(write(tkw_side, &ProbeByte, 1), 1);
    modem->RunFor(20ms);  // the modem takes the probe at 19,200
    if (follow) SetSpeed(tkw_side, B9600);
    // The echo, 165 ms after the probe; a receiver at the wrong rate has
    // its grace to change rates before it hears the echo garbled.
    modem->RunFor(300ms + ModemOnDevice::kRateSwitchGrace);
    const auto echo = Drain(tkw_side);
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(echo[0], follow ? ProbeByte : wire::GarbleByte(ProbeByte, 9'600, 19'200));
    close(tkw_side);
  }
}

// An emulator that never sets the terminal's rate (left here at 38,400,
// which the protocol never uses). Followed, the modem takes the entry
// sequence at 38,400 and adopts it, then hears the probe, meant for 19,200,
// garbled; with the rate not carried, it hears both at its own rates, adopts
// --listen-rate and echoes the probe clean.
TEST(ModemOnPseudoTerminalTest, SideThatSetsNoRateIsHeardAtTheModemsRateWhenTheRateIsNotCarried) {
  for (const bool carried : {true, false}) {
    SCOPED_TRACE(carried ? "rate followed" : "rate not carried");
    ModemDeviceOptions options;
    options.listen_rate = 115'200;
    options.pty_carries_rate = carried;
    std::string error;
    auto modem = ModemOnDevice::OnNewPseudoTerminal(options, &error);
    ASSERT_TRUE(modem) << error;
    const int emulator_side = test::OpenRawTerminal(modem->path(), B38400);

    ASSERT_EQ(write(emulator_side, kEntry.data(), kEntry.size()),
              static_cast<ssize_t>(kEntry.size()));
    modem->RunFor(50ms);
    const auto answer = Drain(emulator_side);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(IsReadyAnswer(answer[0]));
    EXPECT_EQ(modem->modem().adopted_rate(), carried ? 38'400u : 115'200u);

    ASSERT_EQ(write(emulator_side, &ProbeByte, 1), 1);
    modem->RunFor(300ms);
    const auto echo = Drain(emulator_side);
    if (carried) {
      EXPECT_TRUE(echo.empty() || echo[0] != ProbeByte);
    } else {
      ASSERT_FALSE(echo.empty());
      EXPECT_EQ(echo[0], ProbeByte);
    }
    close(emulator_side);
  }
}

TEST(ModemOnDeviceTest, DeviceListensAtTheModemsReceiverRate) {
  test::Pty cable;  // the far adapter: the test plays the downloader on it
  std::string error;
  ModemDeviceOptions options;
  options.listen_rate = 57'600;
  auto modem = ModemOnDevice::OnDevice(cable.path(), options, &error);
  ASSERT_TRUE(modem) << error;
  EXPECT_EQ(cable.Speed(), B57600);

  cable.Write(kEntry);
  modem->RunFor(50ms);
  const auto answer = cable.Read(1, 0ms);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(IsReadyAnswer(answer[0]));
  // The probe comes at 19,200 bit/s; the echo goes at 9,600, then the
  // identification at the adopted rate, where the receiver stays.
  EXPECT_EQ(cable.Speed(), B19200);
  cable.Write({ProbeByte});
  modem->RunFor(300ms);
  const auto reply = cable.Read(1, 0ms);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], ProbeByte);
  EXPECT_EQ(cable.Speed(), B57600);
}

TEST(ModemOnDeviceTest, DeviceThatGoesAwayEndsTheRun) {
  test::Pty cable;
  std::string error;
  auto modem = ModemOnDevice::OnDevice(cable.path(), {}, &error);
  ASSERT_TRUE(modem) << error;
  cable.CloseMaster();
  EXPECT_FALSE(modem->RunFor(1s));
  EXPECT_NE(modem->gone_reason(), "");
}

}  // namespace
}  // namespace tkw::modem
