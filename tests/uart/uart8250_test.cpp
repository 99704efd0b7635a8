// The 8250 model alone, against the chip's documented behaviour.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"

namespace tkw::emu {
namespace {

constexpr std::uint8_t kOut2 = uart::kMcrOut2;
constexpr std::uint8_t kAllInterrupts = uart::kIerReceivedData |
                                        uart::kIerTransmitterEmpty |
                                        uart::kIerLineStatus |
                                        uart::kIerModemStatus;

struct Sent {
  Nanoseconds time;
  std::uint8_t value;
  std::uint32_t rate;
  bool operator==(const Sent&) const = default;
};

class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    uart_.SetInterruptOutput([this](bool high) {
      edges_.push_back(high);
    });
    uart_.SetTransmitOutput([this](std::uint8_t value, std::uint32_t rate) {
      sent_.push_back(Sent{clock_.Now(), value, rate});
    });
    uart_.SetRateObserver([this](std::uint32_t rate) { rates_.push_back(rate); });
  }

  std::uint8_t Read(std::uint16_t offset) { return uart_.ReadPort(offset); }
  void Write(std::uint16_t offset, std::uint8_t value) {
    uart_.WritePort(offset, value);
  }
  void LoadDivisor(std::uint16_t divisor) {
    const std::uint8_t lcr = Read(uart::kLcr);
    Write(uart::kLcr, lcr | uart::kLcrDlab);
    Write(uart::kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    Write(uart::kDlm, static_cast<std::uint8_t>(divisor >> 8));
    Write(uart::kLcr, lcr);
  }
  // What IIR would read, without the read's side effect.
  std::uint8_t Iir() const { return uart_.state().iir; }
  std::uint8_t Lsr() const { return uart_.state().lsr; }
  void FinishCharacter() { clock_.Advance(uart_.character_time()); }

  Clock clock_;
  Uart8250 uart_{clock_};
  std::vector<bool> edges_;
  std::vector<Sent> sent_;
  std::vector<std::uint32_t> rates_;
};

// ---- transmitter-empty indication ------------------------------------------------

enum class Op {
  kWriteIer,
  kWriteThr,
  kReadIir,  // `value` is what the read must return
  kReadRbr,
  kReadLsr,
  kReceive,
  kFinishCharacter,
};

struct Step {
  Op op;
  std::uint8_t value;
  std::uint8_t iir_after;  // what IIR reports after the step
};

struct ThrCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const ThrCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint8_t kNone = uart::kIirNonePending;
constexpr std::uint8_t kThre = uart::kIirTransmitterEmpty;
constexpr std::uint8_t kRx = uart::kIirReceivedData;
constexpr std::uint8_t kTx = uart::kIerTransmitterEmpty;
constexpr std::uint8_t kRxTx = uart::kIerReceivedData | uart::kIerTransmitterEmpty;

const std::vector<ThrCase> kThrCases = {
    {"EnablingWithThrEmptyRaisesIt", {{Op::kWriteIer, kTx, kThre}}},
    {"IirReadThatReportsItClearsIt",
     {{Op::kWriteIer, kTx, kThre},
      {Op::kReadIir, kThre, kNone},
      {Op::kReadIir, kNone, kNone}}},
    {"RewritingIerWithTheBitAlreadySetDoesNotRaiseIt",
     {{Op::kWriteIer, kTx, kThre},
      {Op::kReadIir, kThre, kNone},
      {Op::kWriteIer, kTx, kNone}}},
    {"DisablingAndEnablingAgainRaisesIt",
     {{Op::kWriteIer, kTx, kThre},
      {Op::kReadIir, kThre, kNone},
      {Op::kWriteIer, 0, kNone},
      {Op::kWriteIer, kTx, kThre}}},
    {"EnablingWhileThrHoldsAByteDoesNotRaiseIt",
     {{Op::kWriteThr, 'a', kNone},  // straight into the shift register
      {Op::kWriteThr, 'b', kNone},  // waits in THR
      {Op::kWriteIer, kTx, kNone},
      {Op::kFinishCharacter, 0, kThre}}},
    {"ThrWriteClearsItAndEmptyingThrRaisesIt",
     {{Op::kWriteIer, kTx, kThre},
      {Op::kWriteThr, 'a', kThre},  // moves on to the idle shift register
      {Op::kWriteThr, 'b', kNone},
      {Op::kFinishCharacter, 0, kThre},  // 'b' moves on
      {Op::kReadIir, kThre, kNone},
      {Op::kFinishCharacter, 0, kNone}}},  // shift register empty: no new one
    {"IirReadReportingReceivedDataLeavesItPending",
     {{Op::kWriteIer, kRxTx, kThre},
      {Op::kReceive, 'x', kRx},
      {Op::kReadIir, kRx, kRx},
      {Op::kReadRbr, 0, kThre},
      {Op::kReadIir, kThre, kNone}}},
    {"LsrReadDoesNotClearIt",
     {{Op::kWriteIer, kTx, kThre}, {Op::kReadLsr, 0, kThre}}},
    {"RaisedWhileDisabledShowsOnceEnabled",
     // THR empties with the interrupt off; enabling shows it.
     {{Op::kWriteThr, 'a', kNone}, {Op::kWriteIer, kTx, kThre}}},
};

class ThrEmptyTest : public UartTest,
                     public ::testing::WithParamInterface<ThrCase> {};

TEST_P(ThrEmptyTest, RaisedAndClearedByTheRightAccesses) {
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.op) {
      case Op::kWriteIer: Write(uart::kIer, step.value); break;
      case Op::kWriteThr: Write(uart::kThr, step.value); break;
      case Op::kReadIir: EXPECT_EQ(Read(uart::kIir), step.value); break;
      case Op::kReadRbr: Read(uart::kRbr); break;
      case Op::kReadLsr: Read(uart::kLsr); break;
      case Op::kReceive: uart_.ReceiveFromLine(step.value, false); break;
      case Op::kFinishCharacter: FinishCharacter(); break;
    }
    EXPECT_EQ(Iir(), step.iir_after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThrEmptyTest, ::testing::ValuesIn(kThrCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartTest, LsrShowsThrAndShiftRegisterSeparately) {
  const std::uint8_t both = uart::kLsrThrEmpty | uart::kLsrTransmitterEmpty;
  EXPECT_EQ(Lsr() & both, both);
  Write(uart::kThr, 'a');
  EXPECT_EQ(Lsr() & both, uart::kLsrThrEmpty);
  Write(uart::kThr, 'b');
  EXPECT_EQ(Lsr() & both, 0);
  FinishCharacter();
  EXPECT_EQ(Lsr() & both, uart::kLsrThrEmpty);
  FinishCharacter();
  EXPECT_EQ(Lsr() & both, both);
}

// ---- interrupt priorities ----------------------------------------------------------

enum Cause : unsigned {
  kLineStatus = 1,
  kReceivedData = 2,
  kThrEmpty = 4,
  kModemStatus = 8,
};

// Builds the UART with exactly the given causes pending, with the
// interrupts of `ier` enabled.
void MakeCauses(Uart8250& uart, unsigned causes, std::uint8_t ier) {
  if (causes & kLineStatus) {
    uart.ReceiveFromLine(0x55, true);
    uart.ReadPort(uart::kRbr);  // framing error stays, data ready goes
  }
  if (causes & kReceivedData) uart.ReceiveFromLine(0x41, false);
  // An empty THR raises the indication when the interrupt is enabled; a
  // full one does not.
  uart.WritePort(uart::kThr, 'a');
  if (!(causes & kThrEmpty)) uart.WritePort(uart::kThr, 'b');
  if (causes & kModemStatus) uart.SetModemInputs(uart::kMsrCts);
  uart.WritePort(uart::kIer, ier);
}

struct PriorityCase {
  std::uint8_t ier;
  unsigned causes;
  std::uint8_t iir;
};

TEST(UartPriorityTest, IirReportsTheHighestEnabledCause) {
  const std::vector<PriorityCase> cases = {
      // Everything enabled: line status > received data > THR empty > modem.
      {kAllInterrupts, 0, uart::kIirNonePending},
      {kAllInterrupts, kModemStatus, uart::kIirModemStatus},
      {kAllInterrupts, kThrEmpty | kModemStatus, uart::kIirTransmitterEmpty},
      {kAllInterrupts, kReceivedData | kThrEmpty | kModemStatus, uart::kIirReceivedData},
      {kAllInterrupts, kLineStatus | kReceivedData | kThrEmpty | kModemStatus,
       uart::kIirLineStatus},
      {kAllInterrupts, kLineStatus | kModemStatus, uart::kIirLineStatus},
      {kAllInterrupts, kReceivedData | kModemStatus, uart::kIirReceivedData},
      // A disabled cause is passed over, however high.
      {uart::kIerTransmitterEmpty | uart::kIerModemStatus,
       kLineStatus | kReceivedData | kModemStatus, uart::kIirModemStatus},
      {uart::kIerReceivedData | uart::kIerTransmitterEmpty,
       kLineStatus | kThrEmpty | kModemStatus, uart::kIirTransmitterEmpty},
      {uart::kIerReceivedData | uart::kIerTransmitterEmpty, kLineStatus | kModemStatus,
       uart::kIirNonePending},
      {0, kLineStatus | kReceivedData | kThrEmpty | kModemStatus, uart::kIirNonePending},
  };
  for (const PriorityCase& c : cases) {
    Clock clock;
    Uart8250 uart(clock);
    MakeCauses(uart, c.causes, c.ier);
    EXPECT_EQ(uart.ReadPort(uart::kIir), c.iir)
        << "ier " << int{c.ier} << " causes " << c.causes;
  }
}

TEST_F(UartTest, EachCauseIsClearedByItsOwnRegister) {
  MakeCauses(uart_, kLineStatus | kReceivedData | kThrEmpty | kModemStatus,
             kAllInterrupts);
  EXPECT_EQ(Read(uart::kIir), uart::kIirLineStatus);
  EXPECT_EQ(Read(uart::kLsr) & uart::kLsrFramingError, uart::kLsrFramingError);
  EXPECT_EQ(Read(uart::kIir), uart::kIirReceivedData);
  EXPECT_EQ(Read(uart::kRbr), 0x41);
  EXPECT_EQ(Read(uart::kIir), uart::kIirTransmitterEmpty);
  EXPECT_EQ(Read(uart::kIir), uart::kIirModemStatus);
  EXPECT_EQ(Read(uart::kMsr), uart::kMsrCts | uart::kMsrDeltaCts);
  EXPECT_EQ(Read(uart::kIir), uart::kIirNonePending);
  EXPECT_EQ(Read(uart::kMsr), uart::kMsrCts);
}

// ---- receiver ----------------------------------------------------------------------

TEST_F(UartTest, UnreadByteIsOverrunByTheNext) {
  Write(uart::kIer, uart::kIerLineStatus);
  uart_.ReceiveFromLine('1', false);
  EXPECT_EQ(Iir(), uart::kIirNonePending);
  uart_.ReceiveFromLine('2', false);
  // The new byte replaces the old one in the receive buffer.
  EXPECT_EQ(Iir(), uart::kIirLineStatus);
  EXPECT_EQ(Read(uart::kLsr) & (uart::kLsrOverrun | uart::kLsrDataReady),
            uart::kLsrOverrun | uart::kLsrDataReady);
  EXPECT_EQ(Read(uart::kLsr) & uart::kLsrOverrun, 0) << "the LSR read clears it";
  EXPECT_EQ(Iir(), uart::kIirNonePending);
  EXPECT_EQ(Read(uart::kRbr), '2');
  EXPECT_EQ(Lsr() & uart::kLsrDataReady, 0);
  // A byte read in time is no overrun.
  uart_.ReceiveFromLine('3', false);
  EXPECT_EQ(Read(uart::kRbr), '3');
  uart_.ReceiveFromLine('4', false);
  EXPECT_EQ(Lsr() & uart::kLsrOverrun, 0);
}

// ---- divisor latch -----------------------------------------------------------------

TEST_F(UartTest, LatchWindowHidesRbrThrAndIer) {
  Write(uart::kIer, uart::kIerReceivedData);
  uart_.ReceiveFromLine('r', false);
  Write(uart::kLcr, uart::kLcr8N1 | uart::kLcrDlab);
  Write(uart::kDll, 6);
  Write(uart::kDlm, 0);
  EXPECT_EQ(Read(uart::kDll), 6);
  EXPECT_EQ(Read(uart::kDlm), 0);
  // Neither the write to offset 0 sent a byte nor did the read take one.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Lsr() & uart::kLsrThrEmpty, uart::kLsrThrEmpty);
  EXPECT_EQ(Lsr() & uart::kLsrDataReady, uart::kLsrDataReady);
  EXPECT_EQ(uart_.state().ier, uart::kIerReceivedData);
  EXPECT_EQ(Iir(), uart::kIirReceivedData);
  Write(uart::kLcr, uart::kLcr8N1);
  EXPECT_EQ(Read(uart::kIer), uart::kIerReceivedData);
  EXPECT_EQ(Read(uart::kRbr), 'r');
  EXPECT_EQ(uart_.rate(), 19200u);
  EXPECT_EQ(rates_, (std::vector<std::uint32_t>{19200}));
  EXPECT_EQ(Read(uart::kLcr), uart::kLcr8N1);
}

TEST_F(UartTest, RateObserverHearsOnlyRealChanges) {
  LoadDivisor(12);  // the power-on value
  LoadDivisor(2);
  LoadDivisor(2);
  LoadDivisor(0);  // divides by 65,536
  EXPECT_EQ(rates_, (std::vector<std::uint32_t>{57600, 1}));
  EXPECT_EQ(uart_.divisor(), 65536u);
  EXPECT_EQ(uart_.character_time(), 5'688'888'889u);
}

TEST_F(UartTest, RegistersKeepOnlyTheirBits) {
  Write(uart::kIer, 0xFF);
  Write(uart::kMcr, 0xFF & ~uart::kMcrLoopback);
  Write(uart::kScr, 0xA5);
  EXPECT_EQ(Read(uart::kIer), uart::kIerMask);
  EXPECT_EQ(Read(uart::kMcr), uart::kMcrMask & ~uart::kMcrLoopback);
  EXPECT_EQ(Read(uart::kScr), 0xA5);
  Write(uart::kFcr, 0xC7);  // a 16450 has no FIFOs to turn on
  EXPECT_EQ(Read(uart::kIir) & ~uart::kIirIdMask, 0);
}

// ---- interrupt output and OUT2 -------------------------------------------------------

struct GateCase {
  std::uint8_t mcr;
  bool pending;
  bool output;
};

TEST(UartGateTest, Out2GatesTheInterruptOutput) {
  const std::vector<GateCase> cases = {
      {0, false, false},
      {0, true, false},
      {uart::kMcrDtr | uart::kMcrRts, true, false},
      {uart::kMcrOut1, true, false},
      {kOut2, false, false},
      {kOut2, true, true},
      {uart::kMcrDtr | uart::kMcrRts | kOut2, true, true},
      // Loopback forces the OUT2 pin inactive.
      {kOut2 | uart::kMcrLoopback, true, false},
  };
  for (const GateCase& c : cases) {
    Clock clock;
    Uart8250 uart(clock);
    std::vector<bool> edges;
    uart.SetInterruptOutput([&](bool high) { edges.push_back(high); });
    uart.WritePort(uart::kMcr, c.mcr);
    if (c.pending) uart.WritePort(uart::kIer, uart::kIerTransmitterEmpty);
    EXPECT_EQ(uart.interrupt_output(), c.output) << "mcr " << int{c.mcr};
    EXPECT_EQ(edges, c.output ? std::vector<bool>{true} : std::vector<bool>{})
        << "mcr " << int{c.mcr};
  }
}

// On a PC the card's interrupt line is the UART's output through OUT2: a
// cause already pending when OUT2 goes on raises the line then, and OUT2
// going off lowers it.
TEST(UartGateTest, Out2OverAPendingCauseRaisesAndLowersTheOutput) {
  Clock clock;
  Uart8250 uart(clock);
  std::vector<bool> edges;
  uart.SetInterruptOutput([&](bool high) { edges.push_back(high); });
  uart.WritePort(uart::kIer, uart::kIerTransmitterEmpty);
  EXPECT_TRUE(edges.empty());
  uart.WritePort(uart::kMcr, kOut2);
  uart.WritePort(uart::kMcr, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true, false}));
}

TEST_F(UartTest, OutputRisesAndFallsOncePerChange) {
  Write(uart::kMcr, kOut2);
  Write(uart::kIer, kRxTx);              // THR empty: up
  uart_.ReceiveFromLine('x', false);     // a second cause: still up
  Read(uart::kIir);                      // reports data, clears nothing
  Read(uart::kRbr);                      // THR empty still pending
  Read(uart::kIir);                      // reports and clears THR empty: down
  Write(uart::kMcr, 0);
  Write(uart::kMcr, kOut2);
  uart_.ReceiveFromLine('y', false);     // up
  Write(uart::kMcr, 0);                  // gated off: down
  EXPECT_EQ(edges_, (std::vector<bool>{true, false, true, false}));
}

// ---- byte timing ---------------------------------------------------------------------

struct TimingCase {
  std::uint16_t divisor;
  std::uint32_t rate;
  Nanoseconds character_time;  // ten bit times, rounded up
};

TEST_F(UartTest, CharacterTakesTenBitTimesAtEachRate) {
  const std::vector<TimingCase> cases = {
      {12, 9600, 1'041'667}, {6, 19200, 520'834}, {3, 38400, 260'417},
      {2, 57600, 173'612},   {1, 115200, 86'806},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.divisor);
    sent_.clear();
    LoadDivisor(c.divisor);
    EXPECT_EQ(uart_.rate(), c.rate);
    EXPECT_EQ(uart_.character_time(), c.character_time);
    EXPECT_EQ(CharacterTimeAtRate(c.rate), c.character_time);
    const Nanoseconds start = clock_.Now();
    // Three bytes at once: one goes into the shift register, one waits in
    // THR, the third replaces the waiting one, as on the chip.
    Write(uart::kThr, 'a');
    Write(uart::kThr, 'b');
    Write(uart::kThr, 'c');
    clock_.Advance(c.character_time - 1);
    EXPECT_TRUE(sent_.empty()) << "a byte finished early";
    clock_.Advance(c.character_time * 3);
    EXPECT_EQ(sent_, (std::vector<Sent>{{start + c.character_time, 'a', c.rate},
                                        {start + 2 * c.character_time, 'c', c.rate}}));
  }
}

TEST_F(UartTest, ByteKeepsTheRateItStartedAt) {
  LoadDivisor(2);
  Write(uart::kThr, 'a');
  Write(uart::kThr, 'b');
  LoadDivisor(12);  // while 'a' is on its way and 'b' waits
  clock_.Advance(kSecond);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].rate, 57600u);
  EXPECT_EQ(sent_[0].time, 173'612u);
  EXPECT_EQ(sent_[1].rate, 9600u);
  EXPECT_EQ(sent_[1].time, 173'612u + 1'041'667u);
}

TEST_F(UartTest, FinishCharacterNowEndsTheByteAtOnce) {
  Write(uart::kIer, kTx);
  Read(uart::kIir);
  Write(uart::kThr, 'a');
  Write(uart::kThr, 'b');
  clock_.Advance(10);
  uart_.FinishCharacterNow();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, 10u);
  EXPECT_EQ(Iir(), uart::kIirTransmitterEmpty);
  clock_.Advance(uart_.character_time());
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].time, 10u + uart_.character_time());
}

// ---- loopback ----------------------------------------------------------------------

TEST_F(UartTest, LoopbackFeedsTheReceiverAndTheStatusLines) {
  Write(uart::kMcr, uart::kMcrLoopback | uart::kMcrDtr | uart::kMcrOut2);
  EXPECT_EQ(Read(uart::kMsr) & uart::kMsrLines, uart::kMsrDsr | uart::kMsrDcd);
  uart_.ReceiveFromLine('z', false);  // the line is cut off
  EXPECT_EQ(Lsr() & uart::kLsrDataReady, 0);
  Write(uart::kIer, uart::kIerReceivedData);
  Write(uart::kThr, 'q');
  FinishCharacter();
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Iir(), uart::kIirReceivedData);
  EXPECT_FALSE(uart_.interrupt_output());
  EXPECT_EQ(Read(uart::kRbr), 'q');
  Write(uart::kMcr, uart::kMcrOut2);
  EXPECT_EQ(Read(uart::kMsr),
            uart::kMsrDeltaDsr | uart::kMsrDeltaDcd);  // the lines fell
}

TEST_F(UartTest, RingIndicatorReportsOnlyItsTrailingEdge) {
  uart_.SetModemInputs(uart::kMsrRi);
  EXPECT_EQ(Read(uart::kMsr), uart::kMsrRi);
  uart_.SetModemInputs(0);
  EXPECT_EQ(Read(uart::kMsr), uart::kMsrTrailingEdgeRi);
}

}  // namespace
}  // namespace tkw::emu
