// A USB adapter between the UART and the far end: packets toward the PC held
// until full or until the latency timer runs out, the transmit buffer toward
// the far end, and the configuration text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"
#include "emulator/usb_adapter.h"

namespace tkw::emu {
namespace {

struct ParseCase {
  const char* text;
  std::optional<std::string> formatted;  // nothing: refused
};

TEST(AdapterConfigTest, ParsesWhatItFormatsAndRefusesTheRest) {
  const std::vector<ParseCase> cases = {
      {"", "latency:16,packet:62,tx-buffer:128"},
      {"latency:1", "latency:1,packet:62,tx-buffer:128"},
      {"latency:0,packet:1,tx-buffer:1", "latency:0,packet:1,tx-buffer:1"},
      {"tx-buffer:256,latency:255,packet:4096", "latency:255,packet:4096,tx-buffer:256"},
      {"latency:256", std::nullopt},
      {"latency:-1", std::nullopt},
      {"latency:", std::nullopt},
      {"latency:4ms", std::nullopt},
      {"packet:0", std::nullopt},
      {"tx-buffer:65537", std::nullopt},
      {"speed:9", std::nullopt},
      {"latency", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    std::string error;
    const auto config = ParseAdapter(c.text, &error);
    if (!c.formatted) {
      EXPECT_FALSE(config) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(config) << c.text << ": " << error;
    EXPECT_EQ(FormatAdapter(*config), *c.formatted);
    EXPECT_EQ(FormatAdapter(*ParseAdapter(FormatAdapter(*config), &error)), *c.formatted);
  }
}

struct Heard {
  Nanoseconds time;
  std::uint8_t value;
};

class RecordingPeer : public SerialPeer {
 public:
  explicit RecordingPeer(Clock& clock) : clock_(clock) {}
  void Receive(LineByte byte) override { heard.push_back(Heard{clock_.Now(), byte.value}); }
  std::vector<Heard> heard;

 private:
  Clock& clock_;
};

constexpr std::uint32_t kRate = 115'200;

class UsbAdapterTest : public ::testing::Test {
 protected:
  UsbAdapterTest() {
    line_.Attach(&peer_);
    LoadDivisor(1);
    trace_ = std::make_unique<LineTrace>(
        [this](std::string_view line) { lines_.emplace_back(line); });
    line_.SetTrace(trace_.get());
  }
  void Use(const AdapterConfig& config) {
    config_ = config;
    line_.SetAdapter(&config_);
  }
  void LoadDivisor(std::uint8_t divisor) {
    uart_.WritePort(uart::kLcr, uart::kLcr8N1 | uart::kLcrDlab);
    uart_.WritePort(uart::kDll, divisor);
    uart_.WritePort(uart::kDlm, 0);
    uart_.WritePort(uart::kLcr, uart::kLcr8N1);
  }
  // Runs the clock and records when each byte reached the UART.
  std::vector<Nanoseconds> ArrivalsWithin(Nanoseconds span) {
    std::vector<Nanoseconds> arrivals;
    const Nanoseconds end = clock_.Now() + span;
    while (clock_.AdvanceToNextEvent(end)) {
      if (uart_.state().lsr & uart::kLsrDataReady) {
        arrivals.push_back(clock_.Now());
        uart_.ReadPort(uart::kRbr);
      }
    }
    return arrivals;
  }
  std::vector<std::string> Releases() const {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      const auto at = line.find(" adapter ");
      if (at != std::string::npos) found.push_back(line.substr(at + 1));
    }
    return found;
  }

  Clock clock_;
  Uart8250 uart_{clock_};
  SerialLine line_{clock_, uart_, "COM2"};
  RecordingPeer peer_{clock_};
  AdapterConfig config_;
  std::unique_ptr<LineTrace> trace_;
  std::vector<std::string> lines_;
};

// Three bytes, fewer than a packet: they wait for the latency timer from the
// first one's arrival, then reach the UART one character apart.
TEST_F(UsbAdapterTest, PartPacketWaitsForTheLatencyTimer) {
  Use(AdapterConfig{16 * kMillisecond, 62, 128});
  const Nanoseconds character = CharacterTimeAtRate(kRate);
  for (std::uint8_t b : {0x41, 0x42, 0x43}) line_.SendFromPeer(b, kRate);
  const auto arrivals = ArrivalsWithin(50 * kMillisecond);
  const Nanoseconds released = character + 16 * kMillisecond;
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0], released);
  EXPECT_EQ(arrivals[1], released + character);
  EXPECT_EQ(arrivals[2], released + 2 * character);
  EXPECT_EQ(Releases(), std::vector<std::string>{"adapter release 3 timer\n"});
}

// A full packet goes at once; what follows starts a packet of its own.
TEST_F(UsbAdapterTest, FullPacketGoesAtOnce) {
  Use(AdapterConfig{16 * kMillisecond, 4, 128});
  const Nanoseconds character = CharacterTimeAtRate(kRate);
  for (int i = 0; i < 10; ++i) line_.SendFromPeer(static_cast<std::uint8_t>(i), kRate);
  const auto arrivals = ArrivalsWithin(50 * kMillisecond);
  ASSERT_EQ(arrivals.size(), 10u);
  EXPECT_EQ(arrivals[0], 4 * character);
  EXPECT_EQ(arrivals[4], 8 * character);
  EXPECT_EQ(arrivals[8], 9 * character + 16 * kMillisecond);
  EXPECT_EQ(Releases(), (std::vector<std::string>{"adapter release 4 full\n",
                                                  "adapter release 4 full\n",
                                                  "adapter release 2 timer\n"}));
}

// The adapter's receiver follows the UART's rate when the byte comes, not
// when the packet is handed on: a byte at another rate stays garbled.
TEST_F(UsbAdapterTest, GarbledAtTheAdapterStaysGarbled) {
  Use(AdapterConfig{5 * kMillisecond, 62, 128});
  LoadDivisor(12);
  line_.SendFromPeer(0x41, kRate);
  clock_.Advance(2 * kMillisecond);
  LoadDivisor(1);
  const auto arrivals = ArrivalsWithin(10 * kMillisecond);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_NE(lines_.back().find(" PC< 115200 41 'A' garbled "), std::string::npos)
      << lines_.back();
  EXPECT_TRUE(uart_.state().lsr & uart::kLsrFramingError);
}

// Toward the far end the adapter sends at the line's rate from its buffer,
// one character behind the UART.
TEST_F(UsbAdapterTest, TransmitBufferSendsAtTheLinesRate) {
  Use(AdapterConfig{16 * kMillisecond, 62, 128});
  SerialLine& fresh = line_;
  const Nanoseconds character = CharacterTimeAtRate(kRate);
  uart_.WritePort(uart::kThr, 0x51);
  uart_.WritePort(uart::kThr, 0x52);
  EXPECT_EQ(fresh.BytesOnTheirWay(), 0u);
  clock_.Advance(character);
  EXPECT_EQ(fresh.BytesOnTheirWay(), 1u);
  EXPECT_TRUE(peer_.heard.empty());
  clock_.Advance(10 * character);
  ASSERT_EQ(peer_.heard.size(), 2u);
  EXPECT_EQ(peer_.heard[0].time, 2 * character);
  EXPECT_EQ(peer_.heard[1].time, 3 * character);
  EXPECT_EQ(fresh.BytesOnTheirWay(), 0u);
}

}  // namespace
}  // namespace tkw::emu
