// Interleaving exploration: each scenario runs once undisturbed to count its
// interrupt points, then once more for every point k with one interrupt
// cause raised exactly at k (the transmitter finishing its byte, or the far
// end's next byte arriving), so that the handler runs between every pair of
// the main flow's accesses to shared state. Every run must keep the driver's
// promises:
//
//   - every queued byte reaches the line once and in order;
//   - every byte from the far end, XON and XOFF aside when recognised,
//     reaches SerialGetByte once and in order;
//   - nothing reaches the divisor latch as data (no handler access to
//     offsets 0 and 1 while DLAB is set, no other value than the divisor);
//   - the transmitter never stalls with bytes queued and no pause.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver_fixture.h"

namespace tkw::test {
namespace {

using Access = UartSpy::Access;

// How long a scenario may take on the virtual clock before a transmitter
// that has not finished counts as stalled: far beyond its bytes' line time.
constexpr emu::Nanoseconds kRunLimit = emu::kSecond;

enum class Injection {
  kTransmitterFinishes,
  kPeerByteArrives,
};

struct Scenario {
  const char* name;
  int send_count;  // bytes the main flow queues
  std::vector<std::uint8_t> from_peer;
  bool xon_xoff;
  // Before queuing byte `first`, the main flow switches to divisor `second`.
  std::vector<std::pair<int, std::uint8_t>> divisor_changes;
  Injection injection;
  // How the main flow loads the latch.
  void (*set_divisor)() = SerialSetDivisor;
};

// The latch load with the handler left live, as a driver without the
// interrupt guard would do it: the exploration must find its window.
void UnguardedSetDivisor() {
  const std::uint16_t base = Settings.BasePort;
  const std::uint8_t lcr = PortRead(base + uart::kLcr);
  PortWrite(base + uart::kLcr, static_cast<std::uint8_t>(lcr | uart::kLcrDlab));
  PortWrite(base + uart::kDll, Settings.Divisor);
  PortWrite(base + uart::kDlm, 0);
  PortWrite(base + uart::kLcr, lcr);
}

std::uint8_t ByteToSend(int index) { return static_cast<std::uint8_t>('A' + index); }

// The far end's bytes, one character time apart at the UART's rate, each
// arriving with the rate the UART has then (the far end follows it, as a
// modem that adopts the rate does). SendNow moves the next one to now.
class PeerScript {
 public:
  PeerScript(DriverWorld& world, std::vector<std::uint8_t> bytes)
      : world_(world), bytes_(std::move(bytes)) {}
  ~PeerScript() { world_.clock().Cancel(event_); }

  // Bytes sent before the driver is installed are lost by design (it
  // discards what the UART holds), so the far end starts only then.
  void Start() {
    started_ = true;
    Schedule();
  }
  bool done() const { return next_ == bytes_.size(); }

  // False when there is nothing left to send or the UART still holds the
  // previous byte unread (a real line cannot bring two bytes closer together
  // than a character time).
  bool SendNow() {
    if (!started_ || done()) return false;
    if (world_.uart().state().lsr & uart::kLsrDataReady) return false;
    world_.clock().Cancel(event_);
    Deliver();
    return true;
  }

 private:
  void Schedule() {
    if (done()) return;
    event_ = world_.clock().ScheduleAfter(world_.uart().character_time(),
                                          [this] { Deliver(); });
  }
  void Deliver() {
    world_.line().ArriveNow(emu::LineByte{bytes_[next_++], world_.uart().rate()});
    Schedule();
  }

  DriverWorld& world_;
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
  bool started_ = false;
  emu::Clock::EventId event_ = 0;
};

struct RunResult {
  std::uint64_t points = 0;
  bool injected = false;
  std::vector<std::string> violations;
};

std::vector<std::uint8_t> ExpectedReceived(const Scenario& scenario) {
  std::vector<std::uint8_t> expected;
  for (std::uint8_t byte : scenario.from_peer) {
    if (scenario.xon_xoff && (byte == kXon || byte == kXoff)) continue;
    expected.push_back(byte);
  }
  return expected;
}

std::string Bytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", byte);
    text += hex;
  }
  return text;
}

RunResult RunScenario(const Scenario& scenario, std::optional<std::uint64_t> inject_at) {
  DriverWorld world;
  RunResult result;
  auto violation = [&result](std::string text) { result.violations.push_back(std::move(text)); };

  world.spy().on_access = [&](const Access& a) {
    if (!a.dlab || a.offset > uart::kDlm) return;
    const std::string where = "offset " + std::to_string(a.offset);
    if (a.in_interrupt) {
      violation(std::string("the handler ") + (a.write ? "wrote " : "read ") + where +
                " with the divisor latch open");
      if (!a.write && a.offset == uart::kRbr) {
        // DLL read for RBR leaves the received byte in place, and the handler
        // would ask again for ever: take the byte out of its way so that the
        // run ends and can be reported.
        emu::Uart8250& chip = world.uart();
        const std::uint8_t lcr = chip.state().lcr;
        chip.WritePort(uart::kLcr, static_cast<std::uint8_t>(lcr & ~uart::kLcrDlab));
        chip.ReadPort(uart::kRbr);
        chip.WritePort(uart::kLcr, lcr);
      }
    } else if (!a.write) {
      violation("the main flow read " + where + " with the divisor latch open");
    } else if (a.offset == uart::kDll && a.value != Settings.Divisor) {
      violation("DLL got " + std::to_string(a.value));
    } else if (a.offset == uart::kDlm && a.value != 0) {
      violation("DLM got " + std::to_string(a.value));
    }
  };

  PeerScript script(world, scenario.from_peer);
  if (inject_at) {
    world.machine().SetPointHook([&](std::uint64_t index) {
      if (index != *inject_at) return;
      if (scenario.injection == Injection::kTransmitterFinishes) {
        result.injected = world.uart().state().tsr_busy;
        world.uart().FinishCharacterNow();
      } else {
        result.injected = script.SendNow();
      }
    });
  }

  // ---- the main flow ----
  const std::vector<std::uint8_t> expected_received = ExpectedReceived(scenario);
  std::vector<std::uint8_t> received;
  auto collect = [&] {
    std::uint8_t byte = 0;
    while (SerialGetByte(byte) == kSerialYes) received.push_back(byte);
  };
  XonXoffEnabled = scenario.xon_xoff ? 1 : 0;
  SerialInstall();
  script.Start();
  const emu::Nanoseconds deadline = world.clock().Now() + kRunLimit;
  bool stalled = false;
  std::size_t change = 0;
  auto switch_divisors_due = [&](int index) {
    while (change < scenario.divisor_changes.size() &&
           scenario.divisor_changes[change].first <= index) {
      Settings.Divisor = scenario.divisor_changes[change++].second;
      scenario.set_divisor();
    }
  };
  // Queues as the image senders do: while the queue reports busy, wait for
  // it to drain, starting the transmitter on every pass.
  for (int i = 0; i < scenario.send_count && !stalled; ++i) {
    switch_divisors_due(i);
    if (SerialEnqueue(ByteToSend(i)) == kSerialYes) {
      while (SerialTxPending() != 0 && !stalled) {
        collect();
        SerialStartTransmit();
        stalled = world.clock().Now() > deadline;
      }
    } else {
      SerialStartTransmit();
      collect();
    }
  }
  switch_divisors_due(scenario.send_count);
  while (!stalled) {
    collect();
    SerialStartTransmit();
    const bool settled = script.done() && SerialTxPending() == 0 &&
                         world.uart().state().lsr & uart::kLsrTransmitterEmpty &&
                         !(world.uart().state().lsr & uart::kLsrDataReady) &&
                         received.size() >= expected_received.size();
    if (settled) break;
    stalled = world.clock().Now() > deadline;
  }
  collect();
  result.points = world.machine().points();
  world.machine().SetPointHook(nullptr);

  // ---- the promises ----
  std::vector<std::uint8_t> expected_sent;
  for (int i = 0; i < scenario.send_count; ++i) expected_sent.push_back(ByteToSend(i));
  if (world.peer().bytes != expected_sent) {
    violation("the line got" + Bytes(world.peer().bytes));
  }
  if (received != expected_received) violation("SerialGetByte gave" + Bytes(received));
  if (stalled) {
    violation(std::string("the run did not settle: ") + std::to_string(SerialTxPending()) +
              " bytes queued, paused " + std::to_string(PausedByXoff) + ", busy " +
              std::to_string(TransmitterBusy));
  }
  if (TransmitterBusy != 0) {
    violation("TransmitterBusy stays set with the transmitter idle: nothing more would be sent");
  }
  if (world.uart().state().lsr & uart::kLsrOverrun) violation("a received byte was overrun");
  return result;
}

struct Exploration {
  std::uint64_t explored = 0;
  std::uint64_t effective = 0;
  std::uint64_t failing = 0;
  std::vector<std::string> first_violations;
};

Exploration Explore(const Scenario& scenario) {
  Exploration exploration;
  const RunResult baseline = RunScenario(scenario, std::nullopt);
  for (const std::string& v : baseline.violations) {
    exploration.first_violations.push_back("undisturbed: " + v);
  }
  for (std::uint64_t k = 0; k < baseline.points; ++k) {
    const RunResult run = RunScenario(scenario, k);
    ++exploration.explored;
    if (run.injected) ++exploration.effective;
    if (!run.violations.empty()) {
      ++exploration.failing;
      if (exploration.first_violations.size() < 5) {
        exploration.first_violations.push_back("point " + std::to_string(k) + ": " +
                                               run.violations.front());
      }
    }
  }
  std::printf("[ explored ] %s: %llu interleavings (%llu with the cause raised), "
              "%llu violating\n",
              scenario.name, static_cast<unsigned long long>(exploration.explored),
              static_cast<unsigned long long>(exploration.effective),
              static_cast<unsigned long long>(exploration.failing));
  return exploration;
}

const Scenario kRateSwitch{"rate switch while the far end sends",
                           6,
                           {'0', '1', '2', '3', '4', '5', '6', '7'},
                           false,
                           {{0, 6}, {2, 12}, {4, 2}, {6, 1}},
                           Injection::kPeerByteArrives};

void ExpectNoViolations(const Scenario& scenario) {
  const Exploration exploration = Explore(scenario);
  ::testing::Test::RecordProperty("interleavings", std::to_string(exploration.explored));
  ::testing::Test::RecordProperty("violating", std::to_string(exploration.failing));
  EXPECT_GT(exploration.effective, 0u);
  EXPECT_EQ(exploration.failing, 0u);
  for (const std::string& v : exploration.first_violations) ADD_FAILURE() << v;
}

TEST(InterleavingTest, Sending) {
  ExpectNoViolations(Scenario{"sending", 24, {}, false, {}, Injection::kTransmitterFinishes});
}

TEST(InterleavingTest, SendingWhileTheFarEndSends) {
  ExpectNoViolations(Scenario{"sending while receiving", 12, {'r', 's', 't', 'u'}, false, {},
                              Injection::kPeerByteArrives});
}

TEST(InterleavingTest, ReceivingWithXonXoff) {
  ExpectNoViolations(Scenario{"receiving with XON/XOFF",
                              12,
                              {'a', kXoff, 'b', kXon, 'c', kXoff, kXoff, 'd', kXon, 'e'},
                              true,
                              {},
                              Injection::kPeerByteArrives});
}

TEST(InterleavingTest, XonXoffAgainstTheTransmitter) {
  ExpectNoViolations(Scenario{"XON/XOFF against the transmitter",
                              12,
                              {kXoff, 'a', kXon, kXoff, kXon},
                              true,
                              {},
                              Injection::kTransmitterFinishes});
}

TEST(InterleavingTest, RateSwitchWhileTheFarEndSends) { ExpectNoViolations(kRateSwitch); }

TEST(InterleavingTest, FindsTheLatchWindowOfAnUnguardedLoad) {
  Scenario unguarded = kRateSwitch;
  unguarded.name = "rate switch, latch loaded with interrupts on";
  unguarded.set_divisor = UnguardedSetDivisor;
  const Exploration exploration = Explore(unguarded);
  EXPECT_GT(exploration.failing, 0u);
  ASSERT_FALSE(exploration.first_violations.empty());
  EXPECT_NE(exploration.first_violations.front().find("with the divisor latch open"),
            std::string::npos)
      << exploration.first_violations.front();
}

}  // namespace
}  // namespace tkw::test
