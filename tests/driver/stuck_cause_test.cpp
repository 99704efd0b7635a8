// The serial handler's passes in whole runs against the simulated modem: a
// UART whose cause never clears must cost the PC one bounded interrupt, not
// the PC itself, and the bound must never cut a good line short.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "control/status.h"
#include "control/status_messages.h"
#include "driver/bios_keyboard_data.h"
#include "driver/pic8259_regs.h"
#include "driver/serial.h"
#include "driver/uart_regs.h"
#include "modem/modem.h"
#include "program/program.h"
#include "protocol/guards.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

// Two characters at the slowest rate the program uses: the UART shifts out
// what it still holds after the program ends.
constexpr emu::Nanoseconds kRunOn = 3 * emu::kMillisecond;
// IIR reads within one interrupt past which the handler is taken to be
// stuck for good: far beyond any bound it could sensibly have.
constexpr long kRunaway = 100000;

// The serial handler's passes, interrupt by interrupt: its reads of IIR from
// its entry to its end-of-interrupt. The handlers never nest, so the reads
// between two end-of-interrupts made inside a handler are one entry's.
class HandlerPasses {
 public:
  HandlerPasses(emu::Machine& machine, emu::Uart8250& uart, std::uint16_t base)
      : machine_(machine), uart_spy_(*this, uart), pic_spy_(*this, machine.pic()) {
    machine.MapPorts(base, uart::kRegisterCount, &uart_spy_);
    machine.MapPorts(pic::kCommandPort, pic::kPortCount, &pic_spy_);
  }

  // Called once, when one entry has read IIR kRunaway times: it must make
  // the cause go, or the run would never end.
  std::function<void()> on_runaway;

  // How many entries served this many passes.
  const std::map<long, long>& histogram() const { return histogram_; }
  long most() const { return histogram_.empty() ? 0 : histogram_.rbegin()->first; }
  // Entries that ended the interrupt with a cause still pending.
  long left_pending() const { return left_pending_; }
  bool ran_away() const { return ran_away_; }

 private:
  class UartSpy : public emu::PortDevice {
   public:
    UartSpy(HandlerPasses& owner, emu::Uart8250& uart) : owner_(owner), uart_(uart) {}
    std::uint8_t ReadPort(std::uint16_t offset) override {
      const std::uint8_t value = uart_.ReadPort(offset);
      if (offset == uart::kIir && (uart_.state().lcr & uart::kLcrDlab) == 0) {
        owner_.IirRead(value);
      }
      return value;
    }
    void WritePort(std::uint16_t offset, std::uint8_t value) override {
      uart_.WritePort(offset, value);
    }

   private:
    HandlerPasses& owner_;
    emu::Uart8250& uart_;
  };

  class PicSpy : public emu::PortDevice {
   public:
    PicSpy(HandlerPasses& owner, emu::Pic8259& pic) : owner_(owner), pic_(pic) {}
    std::uint8_t ReadPort(std::uint16_t offset) override { return pic_.ReadPort(offset); }
    void WritePort(std::uint16_t offset, std::uint8_t value) override {
      if (offset == pic::kCommandOffset && value == pic::kNonSpecificEoi) owner_.EndOfInterrupt();
      pic_.WritePort(offset, value);
    }

   private:
    HandlerPasses& owner_;
    emu::Pic8259& pic_;
  };

  void IirRead(std::uint8_t value) {
    if (!machine_.in_interrupt()) return;
    ++passes_;
    last_iir_ = value;
    if (passes_ == kRunaway) {
      ran_away_ = true;
      if (on_runaway) on_runaway();
    }
  }
  void EndOfInterrupt() {
    if (!machine_.in_interrupt() || passes_ == 0) return;
    ++histogram_[passes_];
    if ((last_iir_ & uart::kIirNonePending) == 0) ++left_pending_;
    passes_ = 0;
  }

  emu::Machine& machine_;
  UartSpy uart_spy_;
  PicSpy pic_spy_;
  long passes_ = 0;
  std::uint8_t last_iir_ = uart::kIirNonePending;
  std::map<long, long> histogram_;
  long left_pending_ = 0;
  bool ran_away_ = false;
};

// What the program prints for `status` in a DOS file (CR LF line ends).
std::string PrintedInAFile(StatusCode status) {
  const StatusMessage* message = StatusMessageOf(status);
  char formatted[128];
  std::snprintf(formatted, sizeof formatted, message->Text, static_cast<int>(status));
  std::string dos;
  for (const char* c = formatted; *c != '\0'; ++c) {
    if (*c == '\n') dos += '\r';
    dos += *c;
  }
  return dos;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// tkw in this process against the simulated modem on COM2, in a directory
// of its own, with the serial handler's passes counted.
class WholeRun : public PcTest {
 protected:
  WholeRun() { config_.com[1] = station::ComAttachment::kModem; }
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    home_ = here;
    ASSERT_EQ(chdir(MakeTempDirectory().c_str()), 0);
    PcTest::SetUp();
    passes_ = std::make_unique<HandlerPasses>(machine(), Uart(), emu::com::kAddresses[1].base);
  }
  void TearDown() override {
    passes_.reset();
    PcTest::TearDown();
    ASSERT_EQ(chdir(home_.c_str()), 0);
  }

  int Run(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "tkw");
    const int exit_code = TkwMain(static_cast<int>(argv.size()), argv.data());
    machine().clock().Advance(kRunOn);
    return exit_code;
  }
  emu::Machine& machine() { return pc().machine(); }
  emu::Uart8250& Uart() { return pc().uart(2); }
  modem::SimulatedModem& Modem() { return *pc().modem(2); }
  HandlerPasses& Passes() { return *passes_; }

 private:
  std::string home_;
  std::unique_ptr<HandlerPasses> passes_;
};

struct StuckCase {
  const char* name;
  // The cause sticks once the modem has heard this many bytes from the PC.
  std::size_t after_bytes;
  StatusCode status;
  // The last stage the modem began, or 0 for none.
  std::uint8_t stage;
};

class StuckCause : public WholeRun, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckCause, EndsTheRunWithItsStatusWhileTheTimerAndKeyboardAreServed) {
  const StuckCase& c = GetParam();
  emu::Uart8250& uart = Uart();
  Passes().on_runaway = [&uart] { uart.ReleaseModemStatus(); };
  // The modem's log grows as bytes reach it; the cause sticks at the first
  // interrupt point after the chosen one has.
  std::size_t heard = 0;
  std::size_t remaining = c.after_bytes;
  const auto stick_when_heard = [&](std::uint64_t) {
    if (remaining == 0) return;
    const auto& log = Modem().log();
    for (; heard < log.size() && remaining > 0; ++heard) {
      if (log[heard].direction == modem::LoggedByte::Direction::kToModem) --remaining;
    }
    if (remaining == 0) uart.StickModemStatus();
  };
  if (remaining == 0) {
    uart.StickModemStatus();
  } else {
    machine().SetPointHook(stick_when_heard);
  }

  // A second after the cause stuck, Shift is held down and A typed and let
  // go. The keyboard lock must take them all from the 8042.
  bool typed = false;
  std::uint32_t ticks_at_keys = 0;
  std::function<void()> type_when_stuck = [&] {
    if (!uart.modem_status_stuck()) {
      machine().clock().ScheduleAfter(emu::kSecond, type_when_stuck);
      return;
    }
    machine().clock().ScheduleAfter(emu::kSecond, [&] {
      ticks_at_keys = machine().bios_tick_count();
      pc().keyboard().controller().Send({keys::kLeftShift, 0x1E, 0x9E});
      typed = true;
    });
  };
  type_when_stuck();

  const std::uint32_t ticks_before = machine().bios_tick_count();
  const int exit_code = Run({"/q"});
  machine().SetPointHook(nullptr);

  EXPECT_FALSE(Passes().ran_away()) << "the handler never left the stuck cause";
  EXPECT_EQ(Passes().most(), kCausesPerInterrupt);
  EXPECT_EQ(exit_code, ProgramExitCode(c.status));
  EXPECT_EQ(CurrentStatus, c.status);
  const std::string output = Output();
  EXPECT_TRUE(EndsWith(output, PrintedInAFile(c.status))) << output;

  EXPECT_EQ(Modem().stages().empty() ? 0 : Modem().stages().back().stage, c.stage);

  ASSERT_TRUE(typed);
  EXPECT_TRUE(pc().keyboard().controller().Idle()) << "the keys were never taken";
  EXPECT_TRUE(pc().keyboard().bios_buffer().empty()) << "a key passed the lock";
  EXPECT_EQ(machine().ReadBiosData(bios_data::kShiftFlags) & bios_data::kLeftShiftDown,
            bios_data::kLeftShiftDown)
      << "the lock did not follow the Shift";
  EXPECT_GT(machine().bios_tick_count(), ticks_at_keys) << "no tick after the cause stuck";
  EXPECT_GT(machine().bios_tick_count(), ticks_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckCause,
    // Before the first handshake the line never gets going; once an image
    // is on its way, the sender's wait for the queue to drain runs out.
    ::testing::Values(StuckCase{"from_the_start", 0, kStatusHandshakeFailed, 0},
                      StuckCase{"while_the_loader_goes", 2000, kStatusModemNotResponding,
                                LoaderStageByte},
                      StuckCase{"while_the_code_goes", 200000, kStatusModemNotResponding,
                                CodeStageByte}),
    [](const auto& info) { return std::string(info.param.name); });

// At the highest rate a whole download stays within the bound: every entry
// of the handler ends with IIR reporting nothing pending, so no cause is
// left to wait for an edge that cannot come, and no byte is lost.
TEST_F(WholeRun, AWholeDownloadAt115200NeverMeetsTheBound) {
  EXPECT_EQ(Run({"/q", "/b=115200"}), 0);
  EXPECT_EQ(CurrentStatus, kStatusSuccess);
  EXPECT_TRUE(EndsWith(Output(), "  Modem reports successful download!\r\n"));
  EXPECT_FALSE(Passes().histogram().empty());
  EXPECT_LT(Passes().most(), kCausesPerInterrupt);
  EXPECT_EQ(Passes().left_pending(), 0);
  // The figures, for whoever wants to see how much room the bound leaves.
  for (const auto& [passes, entries] : Passes().histogram()) {
    RecordProperty("entries_with_" + std::to_string(passes) + "_passes",
                   std::to_string(entries));
  }
}

}  // namespace
}  // namespace tkw::test
