// When the program ends, what the UART still holds goes out, as on a DOS PC
// that keeps running after the program exits: the refusal byte of a failed
// handshake, the bytes in flight when a stage stops.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modem/faults.h"
#include "program/program.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

constexpr int kModemCom = 2;

// The fields of one trace line.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// Seconds with nine decimals, as the trace writes them, in nanoseconds.
emu::Nanoseconds TraceTime(const std::string& text) {
  const auto dot = text.find('.');
  return std::stoull(text.substr(0, dot)) * emu::kSecond + std::stoull(text.substr(dot + 1));
}

// The UART's holding and shift registers: how many bytes it still has.
int HeldBytes(const emu::Uart8250& uart) {
  return (uart.state().tsr_busy ? 1 : 0) +
         ((uart.state().lsr & uart::kLsrThrEmpty) == 0 ? 1 : 0);
}

class RunOnTest : public PcTest {
 protected:
  void Start(modem::ModemFault fault) {
    config_.com[kModemCom - 1] = station::ComAttachment::kModem;
    config_.modem_fault = fault;
    PcTest::SetUp();
    trace_ = std::make_unique<emu::LineTrace>(
        [this](std::string_view line) { lines_.emplace_back(line); });
    pc().line(kModemCom).SetTrace(trace_.get());
  }
  void SetUp() override {}
  void TearDown() override {
    if (trace_) pc().line(kModemCom).SetTrace(nullptr);
    PcTest::TearDown();
  }
  int Run(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "tkw");
    return TkwMain(static_cast<int>(argv.size()), argv.data());
  }

  std::unique_ptr<emu::LineTrace> trace_;
  std::vector<std::string> lines_;
};

struct RefusalCase {
  const char* name;
  modem::ModemFault fault;
  const char* rate_switch;
  int exit_code;
  const char* rate;
};

class RefusalRunOnTest : public RunOnTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalRunOnTest, TraceEndsWithTheRefusalByteAtTheUsersRate) {
  const RefusalCase& c = GetParam();
  Start(c.fault);
  ASSERT_EQ(Run({"/q", c.rate_switch}), c.exit_code);
  emu::Uart8250& uart = pc().uart(kModemCom);
  // The refusal is still in the UART when the program returns.
  ASSERT_GT(HeldBytes(uart), 0);
  const emu::Nanoseconds ended = pc().machine().clock().Now();
  const std::uint64_t points = pc().machine().points();

  pc().ProgramEnded();

  ASSERT_FALSE(lines_.empty());
  const std::vector<std::string> last = Fields(lines_.back());
  ASSERT_EQ(last.size(), 6u) << lines_.back();
  EXPECT_EQ(last[1], "COM2");
  EXPECT_EQ(last[2], "PC>");
  EXPECT_EQ(last[3], c.rate);
  EXPECT_EQ(last[4], "00");
  EXPECT_EQ(pc().modem(kModemCom)->refusals(), 1u);
  EXPECT_EQ(HeldBytes(uart), 0);
  // Within the run-on's bound, and with no interrupt point: nothing of the
  // program ran.
  EXPECT_LE(TraceTime(last[0]), ended + emu::Pc::kRunOnCharacters * uart.character_time());
  EXPECT_EQ(pc().machine().points(), points);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusalRunOnTest,
    ::testing::Values(
        RefusalCase{"platform_57600", modem::ModemFault::kPlatform, "/b=57", 16, "57600"},
        RefusalCase{"country_115200", modem::ModemFault::kCountry, "/b=11", 15, "115200"},
        RefusalCase{"platform_9600", modem::ModemFault::kPlatform, "/b=96", 16, "9600"},
        RefusalCase{"country_38400", modem::ModemFault::kCountry, "/b=38", 15, "38400"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stray byte stops the code stage with bytes in the UART; the modem gets
// exactly those, and nothing that was still in the driver's ring.
TEST_F(RunOnTest, BytesTheUartHeldAfterAStrayByteReachTheModem) {
  Start(modem::ModemFault::kStrayByte);
  ASSERT_EQ(Run({"/q"}), 32);
  const int held = HeldBytes(pc().uart(kModemCom));
  ASSERT_GT(held, 0);
  const std::size_t lines_before = lines_.size();

  pc().ProgramEnded();

  int sent = 0;
  for (std::size_t i = lines_before; i < lines_.size(); ++i) {
    if (Fields(lines_[i])[2] == "PC>") ++sent;
  }
  EXPECT_EQ(sent, held);
  EXPECT_EQ(HeldBytes(pc().uart(kModemCom)), 0);
}

// A UART with nothing left to send: the run-on costs no time at all.
TEST_F(RunOnTest, IdleUartsEndAtOnce) {
  Start(modem::ModemFault::kNone);
  const emu::Nanoseconds before = pc().machine().clock().Now();
  pc().ProgramEnded();
  EXPECT_EQ(pc().machine().clock().Now(), before);
}

}  // namespace
}  // namespace tkw::test
