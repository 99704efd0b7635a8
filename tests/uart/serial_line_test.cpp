// The line between a UART and its far end, and its trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"

namespace tkw::emu {
namespace {

struct Heard {
  Nanoseconds time;
  std::uint8_t value;
  std::uint32_t rate;
  bool operator==(const Heard&) const = default;
};

// A far end that records what it hears.
class RecordingPeer : public SerialPeer {
 public:
  explicit RecordingPeer(Clock& clock) : clock_(clock) {}
  void Receive(LineByte byte) override {
    heard.push_back(Heard{clock_.Now(), byte.value, byte.rate});
  }
  void UartRateChanged(std::uint32_t rate) override { rates.push_back(rate); }

  std::vector<Heard> heard;
  std::vector<std::uint32_t> rates;

 private:
  Clock& clock_;
};

constexpr Nanoseconds k9600 = 1'041'667;
constexpr Nanoseconds k57600 = 173'612;

class SerialLineTest : public ::testing::Test {
 protected:
  SerialLineTest() { line_.Attach(&peer_); }

  // The divisor registers take the place of the data and interrupt registers only while DLAB is
  // set, so it goes on first and off again before a test uses THR or RBR. The rate is 115,200 over
  // the divisor: 2 gives 57,600 and 12 gives 9,600.
  void LoadDivisor(std::uint8_t divisor) {
    uart_.WritePort(uart::kLcr, uart::kLcr8N1 | uart::kLcrDlab);
    uart_.WritePort(uart::kDll, divisor);
    uart_.WritePort(uart::kDlm, 0);
    uart_.WritePort(uart::kLcr, uart::kLcr8N1);
  }
  // The trace writes into the caller's vector, which must outlive the tracing.
  void TraceInto(std::vector<std::string>* lines) {
    trace_ = std::make_unique<LineTrace>(
        [lines](std::string_view line) { lines->emplace_back(line); });
    line_.SetTrace(trace_.get());
  }

  Clock clock_;
  Uart8250 uart_{clock_};
  SerialLine line_{clock_, uart_, "COM2"};
  RecordingPeer peer_{clock_};
  std::unique_ptr<LineTrace> trace_;
};

struct GarbleCase {
  std::uint8_t value;
  std::uint32_t sent;
  std::uint32_t received;
  std::uint8_t expected;
};

// The receiver samples the data bits 1.5, 2.5 and so on up to 8.5 of its own bit times after the
// start edge. For 0x41 sent at 19,200 and read at 9,600 these fall 3, 5, 7 and 9 sender bits in,
// on data bits 2, 4 and 6 and the stop bit, giving 0, 0, 1, 1; the idle line gives four more ones.
// Lowest bit first, that is 0xFC.
TEST(GarbleTest, ReceiverSamplesTheSendersBitsWithItsOwnClock) {
  const std::vector<GarbleCase> cases = {
      {0x41, 9600, 9600, 0x41},
      {0x00, 57600, 57600, 0x00},
      {0xFF, 115200, 115200, 0xFF},
      {0x41, 19200, 9600, 0xFC},   // a fast byte read slowly
      {0x13, 9600, 57600, 0xE0},   // a slow byte read fast: mostly start bit
      {0x55, 57600, 115200, 0x66},
      // A short character is over before the slow receiver's first sample:
      // it reads the idle line.
      {0x00, 115200, 9600, 0xFF},
  };
  for (const GarbleCase& c : cases) {
    EXPECT_EQ(GarbleByte(c.value, c.sent, c.received), c.expected)
        << int{c.value} << " at " << c.sent << " read at " << c.received;
  }
}

TEST_F(SerialLineTest, PeerBytesFollowEachOtherOnTheLine) {
  LoadDivisor(2);
  line_.SendFromPeer('a', 57600);
  line_.SendFromPeer('b', 57600);
  EXPECT_EQ(line_.PeerIdleAt(), 2 * k57600);
  // One nanosecond before the character's end nothing has arrived; the next one delivers the byte.
  clock_.Advance(k57600 - 1);
  EXPECT_EQ(uart_.state().lsr & uart::kLsrDataReady, 0);
  clock_.Advance(1);
  EXPECT_EQ(uart_.ReadPort(uart::kRbr), 'a');
  clock_.Advance(k57600);
  EXPECT_EQ(uart_.ReadPort(uart::kRbr), 'b');
  EXPECT_EQ(uart_.ReadPort(uart::kLsr) & uart::kLsrErrors, 0);
  // An idle far end starts at once.
  clock_.Advance(kSecond);
  line_.SendFromPeer('c', 9600);
  EXPECT_EQ(line_.PeerIdleAt(), clock_.Now() + k9600);
}

TEST_F(SerialLineTest, ByteAtAnotherRateArrivesGarbledWithFramingError) {
  // The UART is at 9,600 bit/s from power-on.
  line_.SendFromPeer(0x41, 19200);
  clock_.Advance(kSecond);
  EXPECT_EQ(uart_.ReadPort(uart::kLsr) & uart::kLsrFramingError,
            uart::kLsrFramingError);
  EXPECT_EQ(uart_.ReadPort(uart::kRbr), 0xFC);
}

TEST_F(SerialLineTest, PeerHearsEachByteAtItsStopBitWithItsRate) {
  LoadDivisor(2);
  uart_.WritePort(uart::kThr, 'x');
  // The 'x' is still being sent here, so it keeps the rate it started with; 'y' waits its turn and
  // goes at the new one.
  LoadDivisor(12);
  uart_.WritePort(uart::kThr, 'y');
  clock_.Advance(kSecond);
  EXPECT_EQ(peer_.heard, (std::vector<Heard>{{k57600, 'x', 57600},
                                             {k57600 + k9600, 'y', 9600}}));
  EXPECT_EQ(peer_.rates, (std::vector<std::uint32_t>{57600, 9600}));
}

TEST_F(SerialLineTest, LineWithNothingAttachedLosesThePcsBytes) {
  line_.Attach(nullptr);
  uart_.WritePort(uart::kThr, 'x');
  clock_.Advance(kSecond);
  EXPECT_TRUE(peer_.heard.empty());
  // The UART finishes sending whether or not anyone hears it.
  EXPECT_EQ(uart_.state().lsr & uart::kLsrTransmitterEmpty,
            uart::kLsrTransmitterEmpty);
}

TEST_F(SerialLineTest, LineTakesItsBytesInFlightAlongWhenItGoes) {
  auto line = std::make_unique<SerialLine>(clock_, uart_, "COM3");
  line->SendFromPeer('a', 9600);
  // The byte is still due on the clock; if its delivery outlived the line, it would set data ready
  // on the UART.
  line.reset();
  clock_.Advance(kSecond);
  EXPECT_EQ(uart_.state().lsr & uart::kLsrDataReady, 0);
}

TEST_F(SerialLineTest, TraceHasOneLinePerByteAndRateChange) {
  std::vector<std::string> lines;
  clock_.Advance(5);
  // Attaching a trace logs the current rate, hence the first line at 5 ns.
  TraceInto(&lines);
  LoadDivisor(2);
  uart_.WritePort(uart::kThr, 'A');
  line_.SendFromPeer(0x0D, 57600);
  clock_.Advance(k57600);
  // The two bytes queue: 0x13 ends at 173,617 + 1,041,667 = 1,215,284 ns and the space 173,612 ns
  // later. The UART reads at 57,600, so 0x13 arrives as E0: five samples fall in the start bit and
  // three in the first data bit, which is 1.
  line_.SendFromPeer(0x13, 9600);
  line_.SendFromPeer(' ', 57600);
  clock_.Advance(kSecond);
  line_.ArriveNow(LineByte{0x7F, 57600});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0.000000005 COM2 rate 9600\n",
                       "0.000000005 COM2 rate 57600\n",
                       "0.000173617 COM2 PC> 57600 41 'A'\n",
                       "0.000173617 COM2 PC< 57600 0D -\n",
                       "0.001215284 COM2 PC< 9600 13 - garbled E0\n",
                       "0.001388896 COM2 PC< 57600 20 ' '\n",
                       "1.000173617 COM2 PC< 57600 7F -\n",
                   }));
  line_.SetTrace(nullptr);
  line_.SendFromPeer('z', 57600);
  clock_.Advance(kSecond);
  EXPECT_EQ(lines.size(), 7u);
}

}  // namespace
}  // namespace tkw::emu
