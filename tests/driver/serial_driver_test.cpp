// The serial driver's operations and handler on the emulated PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "protocol/guards.h"

namespace tkw::test {
namespace {

using Access = UartSpy::Access;
constexpr emu::Nanoseconds kLong = 100 * emu::kMillisecond;
constexpr std::uint8_t kLineIrq = 3;  // COM2's

class SerialDriverTest : public ::testing::Test {
 protected:
  void Install() {
    SerialInstall();
    world_.spy().log.clear();
  }
  // The bytes written to THR (not to the latch) since the log was cleared.
  std::vector<std::uint8_t> ThrWrites() {
    std::vector<std::uint8_t> bytes;
    for (const Access& a : world_.spy().log) {
      if (a.write && a.offset == uart::kThr && !a.dlab) bytes.push_back(a.value);
    }
    return bytes;
  }
  std::vector<std::uint8_t> Received() {
    std::vector<std::uint8_t> bytes;
    std::uint8_t byte = 0;
    while (SerialGetByte(byte) == kSerialYes) bytes.push_back(byte);
    return bytes;
  }
  static void SetTx(std::uint16_t read, std::uint16_t write) {
    TxReadIndex = read;
    TxWriteIndex = write;
  }

  DriverWorld world_;
};

// ---- SerialEnqueue -----------------------------------------------------------------

struct EnqueueCase {
  std::uint16_t read;
  std::uint16_t write;  // before the call
  bool busy;
};

TEST_F(SerialDriverTest, EnqueueReportsBusyBeyondTenPendingAndStoresAlways) {
  const std::vector<EnqueueCase> cases = {
      {0, 0, false},        // 1 pending after
      {0, 9, false},        // 10 after: the limit
      {0, 10, true},        // 11 after
      {0, 11, true},
      {8185, 8191, false},  // the store wraps the write index to 0
      {8187, 5, true},      // 10 pending across the wrap, 11 after
      {8186, 3, false},     // 9 pending across the wrap, 10 after
      {5, 8190, true},      // far beyond the limit
  };
  std::uint8_t value = 0x40;
  for (const EnqueueCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.read) + ".." + std::to_string(c.write));
    SetTx(c.read, c.write);
    ++value;
    EXPECT_EQ(SerialEnqueue(value), c.busy ? kSerialQueueBusy : kSerialQueueRoom);
    EXPECT_EQ(TxRing[c.write], value);
    EXPECT_EQ(TxWriteIndex, (c.write + 1) % kTxRingSize);
    EXPECT_EQ(TxReadIndex, c.read);
  }
  EXPECT_TRUE(world_.spy().log.empty()) << "SerialEnqueue touched the UART";
}

TEST_F(SerialDriverTest, EnqueueIntoAFullRingKeepsWhatIsPending) {
  // 8,191 pending: one more store would make the indices meet and the ring
  // read as empty, so the byte is dropped instead.
  SetTx(100, 99);
  EXPECT_EQ(SerialEnqueue('x'), kSerialQueueBusy);
  EXPECT_EQ(TxWriteIndex, 99);
  EXPECT_EQ(SerialTxPending(), kTxRingSize - 1);
}

// ---- SerialPutByte -----------------------------------------------------------------

struct PutCase {
  const char* name;
  std::uint8_t busy;  // TransmitterBusy before
  std::uint8_t paused;
  std::uint16_t pending;  // before
  std::uint16_t result;
  bool sent;  // the byte went to THR
};

TEST_F(SerialDriverTest, PutByteSendsOnlyWhenIdleNotPausedAndNotBusy) {
  const std::vector<PutCase> cases = {
      {"idle, ring empty", 0, 0, 0, kSerialPutStarted, true},
      {"queue busy, transmitter busy", 1, 0, 10, kSerialPutQueueBusy, false},
      {"queue busy, transmitter idle", 0, 0, 10, kSerialPutQueueBusy, false},
      {"paused, transmitter idle", 0, 1, 0, kSerialPutStarted, false},
      {"transmitter busy", 1, 0, 3, kSerialPutStarted, false},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTx(200, static_cast<std::uint16_t>(200 + c.pending));
    TransmitterBusy = c.busy;
    PausedByXoff = c.paused;
    world_.spy().log.clear();
    EXPECT_EQ(SerialPutByte('p'), c.result);
    if (c.sent) {
      EXPECT_EQ(ThrWrites(), std::vector<std::uint8_t>{'p'});
      EXPECT_EQ(SerialTxPending(), 0);
      EXPECT_EQ(TransmitterBusy, 1);
    } else {
      EXPECT_TRUE(ThrWrites().empty());
      EXPECT_EQ(SerialTxPending(), c.pending + 1);
      EXPECT_EQ(TxRing[200 + c.pending], 'p');
      EXPECT_EQ(TransmitterBusy, c.busy);
    }
    world_.RunFor(kLong);  // let the line go quiet
  }
}

TEST_F(SerialDriverTest, PutByteRetriedAfterBusyQueuesTheByteTwice) {
  SetTx(0, 10);
  EXPECT_EQ(SerialPutByte('r'), kSerialPutQueueBusy);
  EXPECT_EQ(SerialPutByte('r'), kSerialPutQueueBusy);
  EXPECT_EQ(SerialTxPending(), 12);
  EXPECT_EQ(TxRing[10], 'r');
  EXPECT_EQ(TxRing[11], 'r');
}

// ---- SerialGetByte -----------------------------------------------------------------

TEST_F(SerialDriverTest, GetByteOnAnEmptyRingLeavesTheCallersByte) {
  for (std::uint16_t index : {0, 1000, kRxRingSize - 1}) {
    RxReadIndex = index;
    RxWriteIndex = index;
    std::uint8_t byte = 0xA5;
    EXPECT_EQ(SerialGetByte(byte), kSerialNo);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(RxReadIndex, index);
  }
}

// ---- both rings across their ends ------------------------------------------------------

TEST_F(SerialDriverTest, TransmitRingWrapsOnBothSides) {
  SetTx(kTxRingSize - 2, kTxRingSize - 2);
  Install();
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 'd'};
  for (std::uint8_t byte : bytes) SerialEnqueue(byte);
  EXPECT_EQ(TxRing[kTxRingSize - 1], 'b');
  EXPECT_EQ(TxRing[0], 'c');
  EXPECT_EQ(TxWriteIndex, 2);
  SerialStartTransmit();
  ASSERT_TRUE(world_.RunUntil([&] { return world_.peer().bytes.size() == 4; }, kLong));
  EXPECT_EQ(world_.peer().bytes, bytes);
  EXPECT_EQ(TxReadIndex, 2);
}

TEST_F(SerialDriverTest, ReceiveRingWrapsOnBothSides) {
  RxReadIndex = kRxRingSize - 2;
  RxWriteIndex = kRxRingSize - 2;
  Install();
  world_.PeerSends({'x', 'y', 'z'});
  ASSERT_TRUE(world_.RunUntil([] { return RxWriteIndex == 1; }, kLong));
  EXPECT_EQ(RxRing[kRxRingSize - 1], 'y');
  EXPECT_EQ(RxRing[0], 'z');
  EXPECT_EQ(Received(), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(RxReadIndex, 1);
}

TEST_F(SerialDriverTest, FullReceiveRingDropsTheNewByteInsteadOfEmptying) {
  // 2,046 unread: room for one more, then the ring is full.
  RxReadIndex = 0;
  RxWriteIndex = kRxRingSize - 2;
  Install();
  world_.PeerSends({'1', '2', '3'});
  world_.RunFor(kLong);
  EXPECT_EQ(RxWriteIndex, kRxRingSize - 1);
  EXPECT_EQ(RxRing[kRxRingSize - 2], '1');
  RxReadIndex = kRxRingSize - 2;  // the caller catches up
  EXPECT_EQ(Received(), std::vector<std::uint8_t>{'1'});
}

// ---- XON and XOFF ----------------------------------------------------------------------

TEST_F(SerialDriverTest, FlowControlBytesAreDataWhileRecognitionIsOff) {
  Install();
  world_.PeerSends({XoffByte, 'a', XonByte, XoffByte});
  world_.RunFor(kLong);
  EXPECT_EQ(Received(), (std::vector<std::uint8_t>{XoffByte, 'a', XonByte, XoffByte}));
  EXPECT_EQ(PausedByXoff, 0);
}

TEST_F(SerialDriverTest, XoffHoldsTheTransmitterUntilXonAndTheNextStart) {
  XonXoffEnabled = 1;
  Install();
  // 'a' goes into the shift register and the handler moves 'b' into THR at
  // once; 'c' waits in the ring.
  for (std::uint8_t byte : {'a', 'b', 'c'}) SerialEnqueue(byte);
  SerialStartTransmit();
  world_.machine().InterruptPoint(false);
  EXPECT_EQ(ThrWrites(), (std::vector<std::uint8_t>{'a', 'b'}));

  world_.line().ArriveNow(emu::LineByte{XoffByte, world_.uart().rate()});
  world_.machine().InterruptPoint(false);
  EXPECT_EQ(PausedByXoff, 1);
  EXPECT_EQ(TransmitterBusy, 1);
  // When 'b' moves on, the transmitter-empty interrupt ends the busy state
  // and sends nothing.
  ASSERT_TRUE(world_.RunUntil([] { return TransmitterBusy == 0; }, kLong));
  EXPECT_EQ(SerialTxPending(), 1);
  SerialStartTransmit();
  world_.RunFor(kLong);
  EXPECT_EQ(world_.peer().bytes, (std::vector<std::uint8_t>{'a', 'b'}));

  // Two XOFFs in a row need one XON; the XON starts nothing by itself.
  world_.PeerSends({XoffByte, XoffByte, XonByte});
  world_.RunFor(kLong);
  EXPECT_EQ(PausedByXoff, 0);
  EXPECT_EQ(world_.peer().bytes, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(SerialTxPending(), 1);
  SerialStartTransmit();
  world_.RunFor(kLong);
  EXPECT_EQ(world_.peer().bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  std::uint8_t byte = 0;
  EXPECT_EQ(SerialGetByte(byte), kSerialNo) << "a flow-control byte was stored";
}

// ---- the handler --------------------------------------------------------------------------

TEST_F(SerialDriverTest, HandlerWithNothingPendingOnlyEndsTheInterrupt) {
  Install();
  world_.RunFor(kLong);
  world_.spy().log.clear();
  const std::uint16_t indices[] = {TxReadIndex, TxWriteIndex, RxReadIndex, RxWriteIndex};
  const std::uint8_t flags[] = {TransmitterBusy, PausedByXoff};
  // A request on the line with the UART quiet, as a spurious edge makes it.
  world_.machine().pic().Pulse(kLineIrq);
  world_.machine().InterruptPoint(false);
  ASSERT_EQ(world_.spy().log.size(), 1u);
  EXPECT_FALSE(world_.spy().log[0].write);
  EXPECT_EQ(world_.spy().log[0].offset, uart::kIir);
  EXPECT_TRUE(world_.spy().log[0].in_interrupt);
  EXPECT_EQ(world_.machine().pic().isr(), 0) << "no end-of-interrupt";
  const std::uint16_t after[] = {TxReadIndex, TxWriteIndex, RxReadIndex, RxWriteIndex};
  EXPECT_TRUE(std::equal(std::begin(indices), std::end(indices), std::begin(after)));
  EXPECT_EQ(TransmitterBusy, flags[0]);
  EXPECT_EQ(PausedByXoff, flags[1]);
}

// A UART whose IIR reads back a script of causes, one per read, and which
// records the registers the handler touches. Each cause stays until its
// register is read, as on the chip.
class ScriptedIirUart : public emu::PortDevice {
 public:
  explicit ScriptedIirUart(std::vector<std::uint8_t> causes) : causes_(std::move(causes)) {}
  std::uint8_t ReadPort(std::uint16_t offset) override {
    reads.push_back(offset);
    if (offset == uart::kIir) {
      return causes_.empty() ? uart::kIirNonePending : causes_.front();
    }
    if (!causes_.empty() && ClearedBy(causes_.front()) == offset) causes_.erase(causes_.begin());
    return offset == uart::kRbr ? 'r' : 0;
  }
  void WritePort(std::uint16_t offset, std::uint8_t value) override {
    writes.emplace_back(offset, value);
    if (!causes_.empty() && causes_.front() == uart::kIirTransmitterEmpty &&
        offset == uart::kThr) {
      causes_.erase(causes_.begin());
    }
  }

  std::vector<std::uint16_t> reads;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;

 private:
  static std::uint16_t ClearedBy(std::uint8_t cause) {
    switch (cause) {
      case uart::kIirLineStatus: return uart::kLsr;
      case uart::kIirReceivedData: return uart::kRbr;
      case uart::kIirModemStatus: return uart::kMsr;
      default: return uart::kIir;
    }
  }
  std::vector<std::uint8_t> causes_;
};

struct CauseCase {
  const char* name;
  std::uint8_t cause;
  std::uint16_t cleared_by;
};

// Only the exact transmitter-empty value may send a byte: the line-status
// value (0x06) has the transmitter-empty bit among its own, and a cause the
// driver did not ask for must still be cleared, or the received byte behind
// it would never be taken.
TEST_F(SerialDriverTest, HandlerTakesOnlyTheTransmitterEmptyValueForTransmitterEmpty) {
  const std::vector<CauseCase> cases = {
      {"line status", uart::kIirLineStatus, uart::kLsr},
      {"modem status", uart::kIirModemStatus, uart::kMsr},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCoreState();
    ScriptedIirUart fake({c.cause, uart::kIirReceivedData});
    world_.machine().MapPorts(emu::com::kAddresses[1].base, uart::kRegisterCount, &fake);
    // A byte waits to go and the transmitter is idle: taking the cause for
    // transmitter-empty would send it.
    SerialEnqueue('t');
    TransmitterBusy = 0;
    world_.machine().set_interrupt_flag(false);
    SerialInterruptHandler();
    world_.machine().set_interrupt_flag(true);

    EXPECT_TRUE(fake.writes.empty()) << "the handler wrote to the UART";
    EXPECT_EQ(TransmitterBusy, 0);
    EXPECT_EQ(SerialTxPending(), 1);
    EXPECT_NE(std::find(fake.reads.begin(), fake.reads.end(), c.cleared_by), fake.reads.end())
        << "the cause was left pending";
    EXPECT_EQ(Received(), std::vector<std::uint8_t>{'r'});
  }
}

// A UART whose IIR reports the same cause whatever is read or written: a
// bus that reads 0 where nothing answers, or a chip that is no true 8250. It
// gives in after kGiveUp reads, so that a handler that never leaves shows as
// a failure rather than a test that never ends.
class StuckIirUart : public emu::PortDevice {
 public:
  static constexpr long kGiveUp = 100000;
  explicit StuckIirUart(std::uint8_t cause) : cause_(cause) {}
  std::uint8_t ReadPort(std::uint16_t offset) override {
    if (offset != uart::kIir) return 0;
    ++iir_reads;
    return iir_reads < kGiveUp ? cause_ : uart::kIirNonePending;
  }
  void WritePort(std::uint16_t, std::uint8_t) override {}
  long iir_reads = 0;

 private:
  std::uint8_t cause_;
};

// Each interrupt costs a bounded number of passes and ends with its
// end-of-interrupt, so the timer's interrupts go on being served.
TEST_F(SerialDriverTest, HandlerLeavesACauseThatNeverClearsAfterItsBound) {
  const std::vector<CauseCase> cases = {
      {"a bus that reads 0: modem status", uart::kIirModemStatus, uart::kMsr},
      {"line status", uart::kIirLineStatus, uart::kLsr},
      {"received data", uart::kIirReceivedData, uart::kRbr},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCoreState();
    StuckIirUart stuck(c.cause);
    world_.machine().MapPorts(emu::com::kAddresses[1].base, uart::kRegisterCount, &stuck);
    SerialInstall();
    stuck.iir_reads = 0;
    world_.machine().pic().Pulse(kLineIrq);
    world_.machine().InterruptPoint(false);
    EXPECT_EQ(stuck.iir_reads, kCausesPerInterrupt);
    EXPECT_EQ(world_.machine().pic().isr(), 0) << "no end-of-interrupt";
    const std::uint32_t ticks = world_.machine().bios_tick_count();
    world_.RunFor(kLong);
    EXPECT_GT(world_.machine().bios_tick_count(), ticks) << "the timer is no longer served";
    SerialRemove();
    world_.machine().MapPorts(emu::com::kAddresses[1].base, uart::kRegisterCount, &world_.spy());
  }
}

// ---- SerialSetDivisor ---------------------------------------------------------------------

TEST_F(SerialDriverTest, SetDivisorLeavesLcrAsFoundAndWritesZeroToDlm) {
  const std::uint8_t lcrs[] = {uart::kLcr8N1, 0x1B, 0x07,
                               uart::kLcr8N1 | uart::kLcrBreak};
  const std::uint8_t divisors[] = {12, 6, 3, 2, 1};
  for (std::uint8_t lcr : lcrs) {
    for (std::uint8_t divisor : divisors) {
      SCOPED_TRACE(std::to_string(lcr) + " / " + std::to_string(divisor));
      // A high latch byte left over from before must go.
      world_.uart().WritePort(uart::kLcr, uart::kLcrDlab);
      world_.uart().WritePort(uart::kDlm, 0x01);
      world_.uart().WritePort(uart::kLcr, lcr);
      Settings.Divisor = divisor;
      world_.spy().log.clear();
      SerialSetDivisor();
      const auto& log = world_.spy().log;
      ASSERT_EQ(log.size(), 5u);
      EXPECT_TRUE(!log[0].write && log[0].offset == uart::kLcr && log[0].value == lcr);
      EXPECT_TRUE(log[1].write && log[1].offset == uart::kLcr &&
                  log[1].value == (lcr | uart::kLcrDlab));
      EXPECT_TRUE(log[2].write && log[2].offset == uart::kDll && log[2].dlab &&
                  log[2].value == divisor);
      EXPECT_TRUE(log[3].write && log[3].offset == uart::kDlm && log[3].dlab &&
                  log[3].value == 0);
      EXPECT_TRUE(log[4].write && log[4].offset == uart::kLcr && log[4].value == lcr);
      EXPECT_EQ(world_.uart().state().lcr, lcr);
      EXPECT_EQ(world_.uart().divisor(), divisor);
    }
  }
}

TEST_F(SerialDriverTest, SetDivisorLoadsTheLatchWithInterruptsOffAndGivesTheFlagBack) {
  Install();
  for (bool flag : {true, false}) {
    world_.machine().set_interrupt_flag(flag);
    world_.spy().log.clear();
    Settings.Divisor = flag ? 6 : 12;
    SerialSetDivisor();
    EXPECT_EQ(world_.machine().interrupt_flag(), flag);
    for (const Access& a : world_.spy().log) {
      if (a.dlab) {
        EXPECT_FALSE(a.interrupt_flag) << "latch open with interrupts on";
      }
    }
  }
  world_.machine().set_interrupt_flag(true);
}

// ---- install and remove ---------------------------------------------------------------------

struct MaskCase {
  std::uint8_t irq;
  bool masked_before;
};

TEST_F(SerialDriverTest, RemoveGivesTheLineItsMaskBitBack) {
  const std::vector<MaskCase> cases = {{3, true}, {3, false}, {2, false}, {2, true},
                                       {7, true}};
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.irq) + (c.masked_before ? " masked" : " open"));
    ResetCoreState();
    Settings.IrqNumber = c.irq;
    emu::Pic8259& pic = world_.machine().pic();
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << c.irq);
    const std::uint8_t others = 0x5A & static_cast<std::uint8_t>(~bit);
    pic.set_imr(static_cast<std::uint8_t>(others | (c.masked_before ? bit : 0)));
    const FarPointer line_before = world_.machine().ReadVector(emu::pic::kVectorBase + c.irq);
    const FarPointer tick_before = world_.machine().ReadVector(kTickVector);
    SerialInstall();
    EXPECT_EQ(pic.imr(), others);
    EXPECT_EQ(world_.machine().ReadVector(emu::pic::kVectorBase + c.irq), HandlerAddress(SerialInterruptHandler));
    EXPECT_EQ(world_.machine().ReadVector(kTickVector), HandlerAddress(TickHandler));
    SerialRemove();
    EXPECT_EQ(pic.imr(), others | (c.masked_before ? bit : 0));
    EXPECT_EQ(world_.machine().ReadVector(emu::pic::kVectorBase + c.irq), line_before);
    EXPECT_EQ(world_.machine().ReadVector(kTickVector), tick_before);
    EXPECT_TRUE(world_.machine().interrupt_flag());
  }
}

TEST_F(SerialDriverTest, RemoveLeavesTheUartProgrammed) {
  Install();
  SerialRemove();
  const emu::Uart8250State& uart = world_.uart().state();
  EXPECT_EQ(uart.ier, uart::kIerReceivedData | uart::kIerTransmitterEmpty);
  EXPECT_EQ(uart.mcr, uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2);
  EXPECT_EQ(uart.lcr, uart::kLcr8N1);
  EXPECT_EQ(world_.uart().divisor(), kDefaultSettings.Divisor);
}

}  // namespace
}  // namespace tkw::test
