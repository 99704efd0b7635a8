// The four COM ports as the PC wires them, and their configuration.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "driver/uart_regs.h"
#include "station/station.h"
#include "support/pc_config.h"
#include "support/tkw_process.h"

namespace tkw::emu {
namespace {

using station::ComAttachment;
using station::PcConfig;
using station::Station;
using Env = std::map<std::string, std::string>;
constexpr auto Read = tkw::test::ReadPcConfigFrom;

constexpr ComAttachment kNone = ComAttachment::kNone;
constexpr ComAttachment kModem = ComAttachment::kModem;

struct ConfigCase {
  Env env;
  std::array<ComAttachment, com::kPorts> com;
};

// With nothing set, only COM2 leads to a modem. A variable changes its own port and leaves the
// others at that default, which is why the last case, naming COM3 and COM4, still has a modem on
// COM2.
TEST(ComConfigTest, ComVariablesChooseWhatEachLineLeadsTo) {
  const std::vector<ConfigCase> cases = {
      {{}, {kNone, kModem, kNone, kNone}},
      {{{"TKW_COM2", "none"}}, {kNone, kNone, kNone, kNone}},
      {{{"TKW_COM1", "modem"}, {"TKW_COM2", "none"}}, {kModem, kNone, kNone, kNone}},
      {{{"TKW_COM3", "modem"}, {"TKW_COM4", "modem"}}, {kNone, kModem, kModem, kModem}},
  };
  for (const ConfigCase& c : cases) {
    std::string error;
    auto config = Read(c.env, &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->com, c.com);
    EXPECT_TRUE(config->trace_path.empty());
  }
}

// Values are matched exactly: a capital letter, a trailing space or a device name without its path
// is refused. An empty value is refused too rather than taken as unset; it has to be tested
// through the map, because RunTkwProcess removes a variable whose value is empty.
TEST(ComConfigTest, BadValuesAreOneLineNamingVariableAndValue) {
  const std::vector<Env> cases = {
      {{"TKW_COM1", "Modem"}},
      {{"TKW_COM2", ""}},
      {{"TKW_COM4", "ttyS0"}},
      {{"TKW_COM3", "none "}},
  };
  for (const Env& env : cases) {
    std::string error;
    EXPECT_FALSE(Read(env, &error));
    const auto& [name, value] = *env.begin();
    EXPECT_EQ(error, "tkw: " + name + "=" + value +
                         " is not what a COM port can lead to (use none, modem, "
                         "list, a device path such as /dev/ttyUSB0 or rfc2217://HOST:PORT)");
  }
}

TEST(ComConfigTest, TracePathIsTakenAsGiven) {
  std::string error;
  auto config = Read({{"TKW_TRACE", "/tmp/a trace"}}, &error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->trace_path, "/tmp/a trace");
  // Unlike a COM variable, the trace variable may be empty, with the same result as leaving it
  // unset.
  config = Read({{"TKW_TRACE", ""}}, &error);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->trace_path.empty());
}

TEST(ComConfigTest, TkwRefusesABadComValueBeforeItRuns) {
  test::TkwOptions options;
  options.env = {{"TKW_COM2", "modme"}};
  const test::TkwResult result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors,
            "tkw: TKW_COM2=modme is not what a COM port can lead to (use none, modem, list, "
            "a device path such as /dev/ttyUSB0 or rfc2217://HOST:PORT)\n");
}

// The variable's text is not at fault here: the refusal comes from opening the file, and the
// system's own reason ends the line.
TEST(ComConfigTest, TkwRefusesATraceFileItCannotWrite) {
  test::TkwOptions options;
  options.env = {{"TKW_TRACE", "/nonexistent-directory/trace"}};
  const test::TkwResult result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors,
            "tkw: TKW_TRACE=/nonexistent-directory/trace cannot be opened for writing: "
            "No such file or directory\n");
}

// Builds the machine with its standard descriptors on /dev/null, so input is at end of file and
// output is dropped. MakePc overrides the clock mode of the config it is given. A second call in
// one test would destroy the first machine and leave references to it dangling.
class PcComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_fd_ = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd_, 0);
  }
  void TearDown() override {
    pc_.reset();
    close(null_fd_);
  }
  Station& MakePc(PcConfig config = {}) {
    config.clock_mode = ClockMode::kFast;
    pc_ = test::BuildStation(config, PcHostIo{null_fd_, null_fd_, null_fd_});
    return *pc_;
  }

  std::unique_ptr<Station> pc_;
  int null_fd_ = -1;
};

TEST_F(PcComTest, EachUartAnswersAtItsBasePortAndRaisesItsLine) {
  Station& pc = MakePc();
  Machine& machine = pc.machine();
  for (int port = 1; port <= com::kPorts; ++port) {
    SCOPED_TRACE(port);
    const auto [base, irq] = com::kAddresses[port - 1];
    // A different value per port, 0x41 to 0x44, shows up a write that lands on the wrong UART.
    machine.BusWrite(base + uart::kScr, static_cast<std::uint8_t>(0x40 + port));
    EXPECT_EQ(pc.uart(port).state().scr, 0x40 + port);
    EXPECT_EQ(&pc.line(port).uart(), &pc.uart(port));
    EXPECT_EQ(pc.line(port).name(), "COM" + std::to_string(port));

    const std::uint8_t bit = static_cast<std::uint8_t>(1u << irq);
    EXPECT_EQ(machine.pic().irr() & bit, 0);
    machine.BusWrite(base + uart::kMcr, uart::kMcrOut2);
    // The transmitter is idle, so enabling its interrupt raises the request at once; OUT2 must be
    // set for it to reach the controller.
    machine.BusWrite(base + uart::kIer, uart::kIerTransmitterEmpty);
    EXPECT_EQ(machine.pic().irr() & bit, bit);
    // Acknowledge and clear the request, and the UART's cause.
    machine.pic().set_imr(static_cast<std::uint8_t>(~bit));
    EXPECT_EQ(machine.pic().Acknowledge(), pic::kVectorBase + irq);
    // Without the end of interrupt the level would stay in service and block a later request from
    // the port sharing it.
    machine.pic().Write(pic::kCommandPort, pic::kNonSpecificEoi);
    machine.BusRead(base + uart::kIir);
    // With OUT2 off this UART stays away from a line it may share with a later port, as COM1 does
    // with COM3.
    machine.BusWrite(base + uart::kMcr, 0);
  }
}

// The controller latches a request on a rising edge only. Each UART drives the line while it has
// an unread byte, so the line falls, and can rise again, only after both have been read.
TEST_F(PcComTest, SharedLineIsHighWhileEitherUartDrivesIt) {
  Station& pc = MakePc();
  Pic8259& pic = pc.machine().pic();
  constexpr int kLine = 4;
  constexpr std::uint8_t kBit = 1u << kLine;
  pic.set_imr(static_cast<std::uint8_t>(~kBit));
  auto requests = [&] {
    // Takes a latched request, if there is one; true when there was.
    const bool latched = pic.Acknowledge() >= 0;
    if (latched) pic.Write(pic::kCommandPort, pic::kNonSpecificEoi);
    return latched;
  };
  Uart8250& com1 = pc.uart(1);
  Uart8250& com3 = pc.uart(3);
  com1.WritePort(uart::kMcr, uart::kMcrOut2);
  com3.WritePort(uart::kMcr, uart::kMcrOut2);
  com1.WritePort(uart::kIer, uart::kIerReceivedData);
  com3.WritePort(uart::kIer, uart::kIerReceivedData);

  com1.ReceiveFromLine('1', false);
  EXPECT_TRUE(requests());
  com3.ReceiveFromLine('3', false);
  EXPECT_FALSE(requests()) << "the line was high already: no new edge";
  com1.ReadPort(uart::kRbr);
  com1.ReceiveFromLine('1', false);
  EXPECT_FALSE(requests()) << "COM3 kept the line high";
  com1.ReadPort(uart::kRbr);
  // Both are read now, so the line falls and the next byte makes an edge.
  com3.ReadPort(uart::kRbr);
  com3.ReceiveFromLine('3', false);
  EXPECT_TRUE(requests());
  // COM2 is on another line.
  EXPECT_EQ(pic.irr() & (1u << com::kAddresses[1].irq), 0u);
}

TEST_F(PcComTest, TraceFileGetsEveryLine) {
  const std::string path = test::MakeTempDirectory() + "/trace";
  PcConfig config;
  config.trace_path = path;
  Station& pc = MakePc(config);
  pc.machine().BusWrite(com::kAddresses[1].base + uart::kThr, 'T');
  // Long enough for the byte to leave: ten bits at 9,600 take 1,041,667 ns, the time in the last
  // expected line.
  pc.machine().clock().Advance(kSecond);
  // The machine is destroyed before the file is read, so that the comparison sees the finished
  // trace.
  pc_.reset();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(),
            "0.000000000 COM1 rate 9600\n"
            "0.000000000 COM2 rate 9600\n"
            "0.000000000 COM3 rate 9600\n"
            "0.000000000 COM4 rate 9600\n"
            "0.001041667 COM2 PC> 9600 54 'T'\n");
}

}  // namespace
}  // namespace tkw::emu
