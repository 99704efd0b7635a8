// A host device on the far end of a line: the UART's rate on the device,
// raw bytes both ways at the line's pace, a device that goes away, a rate it
// cannot take, and the ways opening one fails.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/host_serial_peer.h"
#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"
#include "hostio/modem_manager.h"
#include "hostio/serial_device.h"
#include "hostserial/pty.h"
#include "support/tkw_process.h"

namespace tkw::emu {
namespace {

using test::Pty;

constexpr std::uint32_t kOpeningRate = 9'600;

// One "PC<" line of the trace: a byte the UART received.
struct Arrival {
  Nanoseconds time = 0;
  std::uint8_t value = 0;
  bool garbled = false;
};

class HostSerialTest : public ::testing::Test {
 protected:
  HostSerialTest()
      : uart_(clock_),
        line_(clock_, uart_, "COM2"),
        trace_([this](std::string_view text) { trace_lines_.emplace_back(text); }) {
    line_.SetTrace(&trace_);
  }

  void Attach() {
    std::string reason;
    auto device = HostSerialDevice::Open(pty_.path(), kOpeningRate, &reason);
    ASSERT_TRUE(device) << reason;
    peer_ = std::make_unique<HostSerialPeer>(clock_, line_, std::move(device));
  }

  void SetDivisor(std::uint16_t divisor) {
    uart_.WritePort(uart::kLcr, uart::kLcrDlab);
    uart_.WritePort(uart::kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    uart_.WritePort(uart::kDlm, static_cast<std::uint8_t>(divisor >> 8));
    uart_.WritePort(uart::kLcr, uart::kLcr8N1);
  }

  // Sends each byte through the UART, one after the other, and lets the
  // peer hand them to the device.
  void SendFromUart(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t value : bytes) {
      while ((uart_.ReadPort(uart::kLsr) & uart::kLsrThrEmpty) == 0) {
        clock_.Advance(uart_.character_time());
      }
      uart_.WritePort(uart::kThr, value);
    }
    clock_.Advance(2 * uart_.character_time() + HostSerialPeer::kPollInterval);
  }

  // Moves the machine on a poll interval at a time until `done`, giving the
  // host's pseudo-terminal a moment of wall time between steps.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      clock_.Advance(HostSerialPeer::kPollInterval);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::vector<Arrival> Arrivals() const {
    std::vector<Arrival> arrivals;
    for (const std::string& text : trace_lines_) {
      std::istringstream in(text);
      std::string time, line, direction, rate, hex;
      in >> time >> line >> direction >> rate >> hex;
      if (direction != "PC<") continue;
      const auto dot = time.find('.');
      Arrival arrival;
      arrival.time = std::stoull(time.substr(0, dot)) * kSecond + std::stoull(time.substr(dot + 1));
      arrival.value = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
      arrival.garbled = text.find("garbled") != std::string::npos;
      arrivals.push_back(arrival);
    }
    return arrivals;
  }

  Clock clock_{ClockMode::kFast};
  Uart8250 uart_;
  SerialLine line_;
  std::vector<std::string> trace_lines_;
  LineTrace trace_;
  Pty pty_;
  std::unique_ptr<HostSerialPeer> peer_;
};

TEST_F(HostSerialTest, DeviceRunsAtTheUartsRate) {
  SetDivisor(3);
  Attach();
  EXPECT_EQ(pty_.Speed(), B38400) << "the device takes the UART's rate when it is attached";
  const struct {
    std::uint16_t divisor;
    speed_t speed;
  } cases[] = {{1, B115200}, {2, B57600}, {6, B19200}, {12, B9600}, {96, B1200}};
  for (const auto& c : cases) {
    SetDivisor(c.divisor);
    EXPECT_EQ(pty_.Speed(), c.speed) << "divisor " << c.divisor;
    EXPECT_EQ(peer_->device_rate(), uart_.rate());
  }
  EXPECT_EQ(peer_->rate_problem(), "");
}

// XON, XOFF, Ctrl-C, CR, LF, NUL, DEL and 0xFF would each be taken by a
// terminal that is not raw: flow control, a signal, newline mapping.
const std::vector<std::uint8_t> kAwkwardBytes = {0x11, 0x13, 0x03, 0x0D, 0x0A,
                                                 0x00, 0x7F, 0xFF, 0x1A, 0x04};

TEST_F(HostSerialTest, BytesFromTheUartLeaveTheDeviceAsTheyAre) {
  Attach();
  SetDivisor(1);
  SendFromUart(kAwkwardBytes);
  EXPECT_EQ(pty_.Read(kAwkwardBytes.size()), kAwkwardBytes);
  EXPECT_EQ(peer_->bytes_to_device(), kAwkwardBytes.size());
}

TEST_F(HostSerialTest, BytesFromTheDeviceReachTheUartAtTheLinesPace) {
  Attach();
  SetDivisor(12);
  trace_lines_.clear();
  // All at once, as a USB adapter hands over a packet.
  pty_.Write(kAwkwardBytes);
  ASSERT_TRUE(RunUntil([&] { return Arrivals().size() == kAwkwardBytes.size(); }));
  const auto arrivals = Arrivals();
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].value, kAwkwardBytes[i]) << i;
    EXPECT_FALSE(arrivals[i].garbled) << i;
    if (i > 0) {
      EXPECT_GE(arrivals[i].time - arrivals[i - 1].time, CharacterTimeAtRate(9'600)) << i;
    }
  }
  EXPECT_EQ(peer_->bytes_from_device(), kAwkwardBytes.size());
}

TEST_F(HostSerialTest, RateTheDeviceCannotTakeLeavesItAtTheOldOneAndTheLineGarbles) {
  Attach();
  SetDivisor(12);
  // 115,200 / 5: no terminal speed has it.
  SetDivisor(5);
  EXPECT_EQ(pty_.Speed(), B9600);
  EXPECT_EQ(peer_->device_rate(), 9'600u);
  EXPECT_EQ(peer_->rate_problem(),
            "cannot run at 23040 bit/s (not a rate it knows); it stayed at 9600 bit/s");
  trace_lines_.clear();
  pty_.Write({0x55});
  ASSERT_TRUE(RunUntil([&] { return !Arrivals().empty(); }));
  EXPECT_TRUE(Arrivals()[0].garbled);
}

TEST_F(HostSerialTest, DeviceThatGoesAwaySilencesTheLine) {
  Attach();
  SetDivisor(1);
  pty_.CloseMaster();
  ASSERT_TRUE(RunUntil([&] { return peer_->gone(); }));
  EXPECT_NE(peer_->gone_reason(), "");
  // The line is silent and costs nothing: no poll is left on the clock,
  // and what the program still sends goes nowhere.
  SendFromUart({0x41, 0x42});
  EXPECT_EQ(peer_->bytes_to_device(), 0u);
  EXPECT_FALSE(clock_.NextEventTime().has_value());
}

TEST_F(HostSerialTest, MachineAheadOfTheWireWaitsForIt) {
  Attach();
  SetDivisor(12);
  // The fast clock sends 30 bytes in no wall time at all; the wire takes
  // 31 ms for them at 9,600 bit/s, and the machine may be only
  // kWireLead ahead of it.
  const std::vector<std::uint8_t> bytes(30, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  SendFromUart(bytes);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took + HostSerialPeer::kWireLead + std::chrono::nanoseconds(CharacterTimeAtRate(9'600)),
            std::chrono::nanoseconds(CharacterTimeAtRate(9'600) * bytes.size()));
  EXPECT_EQ(pty_.Read(bytes.size()), bytes);
}


TEST_F(HostSerialTest, XoffThatCameWhileTheMachineWasHeldUpStopsItBeforeItCatchesUp) {
  // The machine sends without a pause, as the driver does through an image,
  // and looks for an XOFF before each byte. Then it is held up (the process
  // stopped, a sleep that woke late: its clock stands still) while the
  // modem's XOFF reaches the device. Once it runs again it must read that
  // XOFF within one poll of the device, not after the bytes it would send
  // while catching up with the wall clock.
  constexpr std::uint8_t kXoff = 0x13;
  Attach();
  SetDivisor(1);
  const auto send_until_xoff = [&](std::size_t limit) {
    std::size_t sent = 0;
    while (sent < limit) {
      if ((uart_.ReadPort(uart::kLsr) & uart::kLsrDataReady) != 0 &&
          uart_.ReadPort(uart::kRbr) == kXoff) {
        break;
      }
      if ((uart_.ReadPort(uart::kLsr) & uart::kLsrThrEmpty) != 0) {
        uart_.WritePort(uart::kThr, 0x5A);
        ++sent;
      }
      clock_.Advance(uart_.character_time() / 4);
    }
    return sent;
  };
  EXPECT_EQ(send_until_xoff(200), 200u);
  // Held up: the XOFF arrives at the device, the clock does not move.
  pty_.Write({kXoff});
  {
    const int watch = open(pty_.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    struct pollfd ready = {watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10'000), 1) << "the XOFF never reached the device";
    close(watch);
  }
  const std::size_t after = send_until_xoff(10'000);
  // What one poll interval lets the UART finish, and the byte in its
  // shift register.
  const std::size_t poll_bytes = HostSerialPeer::kPollInterval / uart_.character_time() + 2;
  EXPECT_LE(after, poll_bytes);
}

TEST_F(HostSerialTest, DeviceThatTakesNothingHoldsTheMachineAndLosesNoByte) {
  // The far end stops reading (a modem's process the host does not run):
  // the pseudo-terminal fills, then the bytes wait in the peer. More than
  // either holds must neither be dropped nor run the machine on: it waits,
  // and every byte arrives, in order, once the far end reads again. The
  // far end starts reading when the program has made no progress for half
  // a second, or has sent it all.
  constexpr std::size_t kCount = 96 * 1024;
  Attach();
  SetDivisor(1);
  std::atomic<std::size_t> given{0};
  std::atomic<bool> done{false};
  std::vector<std::uint8_t> received;
  std::thread far_end([&] {
    std::size_t seen = 0;
    auto still_since = std::chrono::steady_clock::now();
    while (!done && seen < kCount) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (given != seen) {
        seen = given;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(500)) {
        break;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < kCount && std::chrono::steady_clock::now() < deadline) {
      const auto chunk = pty_.Read(kCount - received.size(), std::chrono::milliseconds(200));
      received.insert(received.end(), chunk.begin(), chunk.end());
      if (chunk.empty() && done) break;
    }
  });
  for (std::size_t i = 0; i < kCount; ++i) {
    while ((uart_.ReadPort(uart::kLsr) & uart::kLsrThrEmpty) == 0) {
      clock_.Advance(uart_.character_time());
    }
    uart_.WritePort(uart::kThr, static_cast<std::uint8_t>(i % 251));
    given = i + 1;
  }
  clock_.Advance(2 * uart_.character_time() + HostSerialPeer::kPollInterval);
  peer_->Finish();
  done = true;
  far_end.join();
  EXPECT_FALSE(peer_->gone()) << peer_->gone_reason();
  ASSERT_EQ(received.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(received[i], static_cast<std::uint8_t>(i % 251)) << "byte " << i;
  }
}

// ---- opening --------------------------------------------------------------------

TEST(HostSerialOpenTest, FailuresSayWhy) {
  const std::string directory = test::MakeTempDirectory();
  const std::string file = directory + "/not-a-device";
  test::WriteFile(file, "x");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/tkw-no-such-device", "no such device"},
      {directory + "/gone/ttyUSB0", "no such device"},
      {"/dev/null", "not a serial device (not a terminal)"},
      {file, "not a serial device (not a character device)"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(HostSerialDevice::Open(c.path, kOpeningRate, &reason)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  std::filesystem::remove_all(directory);
}

TEST(HostSerialOpenTest, DeviceAnotherProgramHoldsIsBusy) {
  Pty pty;
  // A terminal program's lock on the device.
  const int other = test::OpenRawTerminal(pty.path(), B9600);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  std::string reason;
  EXPECT_FALSE(HostSerialDevice::Open(pty.path(), kOpeningRate, &reason));
  EXPECT_EQ(reason, "busy: another program is using it");
  close(other);

  // And one line twice: the second is refused, not a second writer.
  auto first = HostSerialDevice::Open(pty.path(), kOpeningRate, &reason);
  ASSERT_TRUE(first) << reason;
  EXPECT_FALSE(HostSerialDevice::Open(pty.path(), kOpeningRate, &reason));
  EXPECT_EQ(reason, "busy: another program is using it");
}

TEST(HostSerialOpenTest, OpensRawAtTheRateAndDropsWhatCameBefore) {
  Pty pty;
  const int other = test::OpenRawTerminal(pty.path(), B115200);
  pty.Write({0x01, 0x02, 0x03});
  struct pollfd arrived = {other, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 2000), 1);
  std::string reason;
  auto device = HostSerialDevice::Open(pty.path(), 19'200, &reason);
  close(other);
  ASSERT_TRUE(device) << reason;
  EXPECT_FALSE(device->through_library()) << "libserialport has no pseudo-terminals";
  struct termios mode {};
  ASSERT_EQ(tcgetattr(device->fd(), &mode), 0);
  EXPECT_EQ(cfgetospeed(&mode), B19200);
  EXPECT_EQ(mode.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP), 0u);
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(mode.c_oflag & OPOST, 0u);
  EXPECT_EQ(mode.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(device->Read(&bytes, &reason));
  EXPECT_TRUE(bytes.empty());
}

// ---- ModemManager ---------------------------------------------------------------

TEST(ModemManagerTest, FoundByItsProcessName) {
  const std::string proc = test::MakeTempDirectory();
  auto process = [&](const std::string& pid, const std::string& name) {
    std::filesystem::create_directories(proc + "/" + pid);
    test::WriteFile(proc + "/" + pid + "/comm", name + "\n");
  };
  process("1", "systemd");
  process("self", "ModemManager");  // not a process directory
  process("77", "ModemManagerX");
  EXPECT_FALSE(hostio::ModemManagerRunning(proc));
  process("812", "ModemManager");
  EXPECT_TRUE(hostio::ModemManagerRunning(proc));
  EXPECT_FALSE(hostio::ModemManagerRunning(proc + "/missing"));
  std::filesystem::remove_all(proc);

  const std::string warning = hostio::ModemManagerWarning("/dev/ttyUSB0");
  EXPECT_EQ(warning.find('\n'), std::string::npos);
  EXPECT_NE(warning.find("/dev/ttyUSB0"), std::string::npos);
  EXPECT_NE(warning.find("systemctl stop ModemManager"), std::string::npos);
  EXPECT_NE(warning.find("ID_MM_DEVICE_IGNORE"), std::string::npos);
}

}  // namespace
}  // namespace tkw::emu
