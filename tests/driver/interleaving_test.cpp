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
//
// The same exploration then runs the protocol's own loops over the driver:
// the handshake, whose three rate switches load the latch while the far end
// may be sending, and the end of an image's transmission, where the drain
// waits and the verdict wait meet the modem's flow control.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/status.h"
#include "driver_fixture.h"
#include "payload/payload.h"
#include "protocol/guards.h"
#include "protocol/handshake.h"
#include "protocol/transmit.h"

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
    if (scenario.xon_xoff && (byte == XonByte || byte == XoffByte)) continue;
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
                              {'a', XoffByte, 'b', XonByte, 'c', XoffByte, XoffByte, 'd', XonByte, 'e'},
                              true,
                              {},
                              Injection::kPeerByteArrives});
}

TEST(InterleavingTest, XonXoffAgainstTheTransmitter) {
  ExpectNoViolations(Scenario{"XON/XOFF against the transmitter",
                              12,
                              {XoffByte, 'a', XonByte, XoffByte, XonByte},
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

// ---- the protocol's loops ---------------------------------------------------------

constexpr emu::Nanoseconds kTick = emu::timer::TickTime(1);
constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint32_t kProbeRate = ProbeSendRate;
constexpr std::uint32_t kEchoRate = ProbeEchoRate;
constexpr std::uint8_t kNoise = 0x55;
constexpr std::uint8_t kIdent[] = {0x05, 13, 0, 0x0A};
// A whole handshake or the tail of a transmission, with room to settle.
constexpr emu::Nanoseconds kProtocolRunLimit = 20 * emu::kSecond;

// The modem's side of a stage opening, answering whatever the timing: the
// ready answer after the entry sequence, the echo after the PC's discard,
// then the identification at the user's rate.
class OpeningFarEnd : public emu::SerialPeer {
 public:
  explicit OpeningFarEnd(DriverWorld& world) : world_(world) { world_.pc().AttachPeer(2, this); }
  ~OpeningFarEnd() override {
    for (emu::Clock::EventId id : events_) world_.clock().Cancel(id);
    world_.pc().AttachPeer(2, nullptr);
  }

  void Receive(emu::LineByte byte) override {
    heard.push_back(byte);
    if (byte.rate == kUserRate && byte.value == EntrySequence[EntrySequenceLength - 1]) {
      SendAfter(emu::kMillisecond, ReadyAnswers[0], kUserRate);
    } else if (byte.rate == kProbeRate && byte.value == ProbeByte) {
      probe_tick = world_.machine().timer_ticks();
      echo_ahead = true;
      echo_events_.push_back(SendAfter(3 * kTick, ProbeByte, kEchoRate));
      for (std::uint8_t ident : kIdent) {
        echo_events_.push_back(SendAfter(3 * kTick + 20 * emu::kMillisecond, ident, kUserRate));
      }
    }
  }

  // The echo reaches the UART now rather than when it was due; the
  // identification follows it as before.
  void EchoNow() {
    for (emu::Clock::EventId id : echo_events_) world_.clock().Cancel(id);
    echo_events_.clear();
    echo_ahead = false;
    world_.line().ArriveNow(emu::LineByte{ProbeByte, kEchoRate});
    for (std::uint8_t ident : kIdent) SendAfter(5 * emu::kMillisecond, ident, kUserRate);
  }

  std::vector<emu::LineByte> heard;
  std::uint64_t probe_tick = 0;
  // The probe has come and its echo has not yet gone.
  bool echo_ahead = false;

 private:
  emu::Clock::EventId SendAfter(emu::Nanoseconds delay, std::uint8_t value, std::uint32_t rate) {
    const emu::Clock::EventId id = world_.clock().ScheduleAfter(delay, [this, value, rate] {
      if (value == ProbeByte && rate == kEchoRate) echo_ahead = false;
      world_.line().SendFromPeer(value, rate);
    });
    events_.push_back(id);
    return id;
  }
  DriverWorld& world_;
  std::vector<emu::Clock::EventId> events_;
  std::vector<emu::Clock::EventId> echo_events_;
};

void WatchTheLatch(DriverWorld& world, RunResult& result) {
  world.spy().on_access = [&world, &result](const Access& a) {
    if (!a.dlab || a.offset > uart::kDlm) return;
    if (a.in_interrupt) {
      result.violations.push_back("the handler touched offset " + std::to_string(a.offset) +
                                  " with the divisor latch open");
    } else if (a.write && a.offset == uart::kDll && a.value != Settings.Divisor) {
      result.violations.push_back("DLL got " + std::to_string(a.value));
    }
    (void)world;
  };
}

// Lets what the main flow left queued or on the line go out and come in.
bool Settle(DriverWorld& world) {
  return world.RunUntil(
      [&world] {
        SerialStartTransmit();
        return SerialTxPending() == 0 && (world.uart().state().lsr & uart::kLsrTransmitterEmpty);
      },
      kProtocolRunLimit);
}

// What happens at point k of a stage opening.
enum class OpeningCause {
  // Noise, a byte that is no ready answer at the UART's rate, while the
  // handshake still throws such bytes away: before the ready answer and up
  // to the end of the discard that follows the probe, across the switch to
  // 19,200 bit/s.
  kNoise,
  // The transmitter ends its byte.
  kTransmitterEnds,
  // The echo arrives, once the UART listens at 9,600 bit/s: from inside the
  // second switch's latch load on, through the echo wait.
  kEchoArrives,
};

RunResult RunHandshake(OpeningCause cause, std::optional<std::uint64_t> inject_at) {
  DriverWorld world;
  RunResult result;
  WatchTheLatch(world, result);
  OpeningFarEnd far_end(world);
  world.machine().SetPointHook([&](std::uint64_t index) {
    if (!inject_at || index != *inject_at) return;
    const bool free = !(world.uart().state().lsr & uart::kLsrDataReady);
    switch (cause) {
      case OpeningCause::kNoise: {
        // The discard lasts two ticks from when it starts: within the tick
        // the probe went out in, it still runs.
        const bool probe_gone = far_end.heard.size() > EntrySequenceLength;
        const bool discard_runs = !probe_gone || world.machine().timer_ticks() == far_end.probe_tick;
        if (discard_runs && free) {
          result.injected = true;
          world.line().ArriveNow(emu::LineByte{kNoise, world.uart().rate()});
        }
        break;
      }
      case OpeningCause::kTransmitterEnds:
        result.injected = world.uart().state().tsr_busy;
        if (result.injected) world.uart().FinishCharacterNow();
        break;
      case OpeningCause::kEchoArrives:
        if (far_end.echo_ahead && world.uart().rate() == kEchoRate && free) {
          result.injected = true;
          far_end.EchoNow();
        }
        break;
    }
  });

  SerialInstall();
  const StatusCode status = Handshake(LoaderStageByte, LoaderConfirmSelector);
  const bool settled = Settle(world);
  result.points = world.machine().points();
  world.machine().SetPointHook(nullptr);

  if (status != kStatusHandshakeComplete) result.violations.push_back("Handshake gave " + std::to_string(status));
  if (!settled) result.violations.push_back("the selection never left");
  if (Settings.Divisor != 2 || world.uart().rate() != kUserRate) {
    result.violations.push_back("the line stays at " + std::to_string(world.uart().rate()) + " bit/s");
  }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> expected;
  for (std::uint8_t b : EntrySequence) expected.emplace_back(b, kUserRate);
  expected.emplace_back(ProbeByte, kProbeRate);
  expected.emplace_back(LoaderStageByte, kUserRate);
  for (std::uint8_t b : LoaderConfirm) expected.emplace_back(b, kUserRate);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> heard;
  for (const emu::LineByte& b : far_end.heard) heard.emplace_back(b.value, b.rate);
  if (heard != expected) result.violations.push_back("the far end heard something else than the opening");
  SerialRemove();
  return result;
}

std::size_t LoaderSize() {
  std::size_t size = 0;
  for (std::uint16_t i = 0; i < LoaderImageBlocks.BlockCount; ++i) size += LoaderImageBlocks.Blocks[i].Count;
  return size;
}

// The modem's side of the loader's last bytes: it holds the sender with XOFF
// for a moment when a few bytes are left, and gives its verdict once it has
// every byte.
class TailFarEnd : public emu::SerialPeer {
 public:
  static constexpr std::size_t kXoffWhenLeft = 8;

  explicit TailFarEnd(DriverWorld& world) : world_(world), size_(LoaderSize()) {
    world_.pc().AttachPeer(2, this);
  }
  ~TailFarEnd() override { world_.pc().AttachPeer(2, nullptr); }

  void Receive(emu::LineByte byte) override {
    bytes.push_back(byte.value);
    if (bytes.size() == size_ - kXoffWhenLeft) {
      world_.line().SendFromPeer(XoffByte, kUserRate);
      world_.clock().ScheduleAfter(5 * emu::kMillisecond,
                                   [this] { world_.line().SendFromPeer(XonByte, kUserRate); });
    }
    if (bytes.size() == size_) {
      world_.clock().ScheduleAfter(2 * emu::kMillisecond,
                                   [this] { world_.line().SendFromPeer(kStatusSuccess, kUserRate); });
    }
    if (bytes.size() == window_start_bytes && window_start == 0) window_start = world_.machine().points();
  }

  std::vector<std::uint8_t> bytes;
  // The exploration looks at the points from when this many bytes are in.
  std::size_t window_start_bytes = 0;
  std::uint64_t window_start = 0;

 private:
  DriverWorld& world_;
  std::size_t size_;
};

// What happens at point k of the loader's last bytes.
enum class TailCause {
  // An XOFF comes, and an XON three byte times later.
  kXoffXon,
  // The transmitter ends its byte.
  kTransmitterEnds,
  // A 20 comes, whether or not the whole image has gone: taken for the
  // verdict only once nothing of the image is left in TxRing, else a byte
  // during the sending.
  kVerdictArrives,
};

RunResult RunLoaderTail(TailCause cause, std::optional<std::uint64_t> inject_at,
                        std::uint64_t* window_start) {
  DriverWorld world;
  RunResult result;
  TailFarEnd far_end(world);
  far_end.window_start_bytes = LoaderSize() - TailFarEnd::kXoffWhenLeft - 4;
  world.machine().SetPointHook([&](std::uint64_t index) {
    if (!inject_at || index != *inject_at) return;
    const bool free = !(world.uart().state().lsr & uart::kLsrDataReady);
    switch (cause) {
      case TailCause::kXoffXon:
        if (!free) break;
        result.injected = true;
        world.line().ArriveNow(emu::LineByte{XoffByte, world.uart().rate()});
        world.clock().ScheduleAfter(3 * world.uart().character_time(), [&world] {
          world.line().ArriveNow(emu::LineByte{XonByte, world.uart().rate()});
        });
        break;
      case TailCause::kTransmitterEnds:
        result.injected = world.uart().state().tsr_busy;
        if (result.injected) world.uart().FinishCharacterNow();
        break;
      case TailCause::kVerdictArrives:
        if (!free) break;
        result.injected = true;
        world.line().ArriveNow(emu::LineByte{kStatusSuccess, world.uart().rate()});
        break;
    }
  });

  SerialInstall();
  const std::uint16_t go_on = TransmitLoader();
  const std::uint16_t left_queued = SerialTxPending();
  const bool settled = Settle(world);
  result.points = world.machine().points();
  world.machine().SetPointHook(nullptr);
  if (window_start) *window_start = far_end.window_start;

  std::vector<std::uint8_t> image;
  for (std::uint16_t i = 0; i < LoaderImageBlocks.BlockCount; ++i) {
    for (std::uint16_t j = 0; j < LoaderImageBlocks.Blocks[i].Count; ++j) {
      image.push_back(PayloadByte(LoaderImageBlocks.Blocks[i], j));
    }
  }
  if (go_on == 1 && left_queued != 0) {
    result.violations.push_back("success with " + std::to_string(left_queued) +
                                " bytes of the image still queued");
  }
  if (cause == TailCause::kVerdictArrives && go_on == 0) {
    // An early 20 may end the stage, as a byte during the sending.
    if (CurrentStatus != kStatusUnexpectedByte) {
      result.violations.push_back("an early 20 gave status " + std::to_string(CurrentStatus));
    }
  } else if (go_on != 1 || CurrentStatus != kStatusSuccess) {
    result.violations.push_back("TransmitLoader gave " + std::to_string(go_on) + " with status " +
                                std::to_string(CurrentStatus));
  } else if (far_end.bytes != image) {
    result.violations.push_back("the far end got " + std::to_string(far_end.bytes.size()) +
                                " bytes, not the loader as it is");
  }
  if (!settled) result.violations.push_back("bytes stayed queued");
  SerialRemove();
  return result;
}

Exploration ExploreRuns(const char* name, std::uint64_t first, std::uint64_t end,
                        const std::function<RunResult(std::optional<std::uint64_t>)>& run) {
  Exploration exploration;
  for (const std::string& v : run(std::nullopt).violations) {
    exploration.first_violations.push_back("undisturbed: " + v);
  }
  for (std::uint64_t k = first; k < end; ++k) {
    const RunResult result = run(k);
    ++exploration.explored;
    if (result.injected) ++exploration.effective;
    if (!result.violations.empty()) {
      ++exploration.failing;
      if (exploration.first_violations.size() < 5) {
        exploration.first_violations.push_back("point " + std::to_string(k) + ": " +
                                               result.violations.front());
      }
    }
  }
  std::printf("[ explored ] %s: %llu interleavings (%llu with the cause raised), %llu violating\n",
              name, static_cast<unsigned long long>(exploration.explored),
              static_cast<unsigned long long>(exploration.effective),
              static_cast<unsigned long long>(exploration.failing));
  return exploration;
}

void ExpectClean(const Exploration& exploration) {
  ::testing::Test::RecordProperty("interleavings", std::to_string(exploration.explored));
  EXPECT_GT(exploration.effective, 0u);
  EXPECT_EQ(exploration.failing, 0u);
  for (const std::string& v : exploration.first_violations) ADD_FAILURE() << v;
}

std::string OpeningCauseName(OpeningCause cause) {
  switch (cause) {
    case OpeningCause::kNoise:
      return "Noise";
    case OpeningCause::kTransmitterEnds:
      return "TransmitterEnds";
    case OpeningCause::kEchoArrives:
      return "EchoArrives";
  }
  return "";
}

class HandshakeInterleaving : public ::testing::TestWithParam<OpeningCause> {};

TEST_P(HandshakeInterleaving, OpensTheStageWhereverTheInterruptComes) {
  const OpeningCause cause = GetParam();
  const char* names[] = {"handshake, noise up to the end of the discard",
                         "handshake, the transmitter ending its byte",
                         "handshake, the echo as soon as the UART listens at 9,600"};
  const RunResult baseline = RunHandshake(cause, std::nullopt);
  ExpectClean(ExploreRuns(names[static_cast<int>(cause)], 0, baseline.points,
                          [cause](std::optional<std::uint64_t> k) { return RunHandshake(cause, k); }));
}

INSTANTIATE_TEST_SUITE_P(Causes, HandshakeInterleaving,
                         ::testing::Values(OpeningCause::kNoise, OpeningCause::kTransmitterEnds,
                                           OpeningCause::kEchoArrives),
                         [](const auto& info) { return OpeningCauseName(info.param); });

std::string TailCauseName(TailCause cause) {
  switch (cause) {
    case TailCause::kXoffXon:
      return "XoffXon";
    case TailCause::kTransmitterEnds:
      return "TransmitterEnds";
    case TailCause::kVerdictArrives:
      return "VerdictArrives";
  }
  return "";
}

class DrainWaitInterleaving : public ::testing::TestWithParam<TailCause> {};

// Every point from the last 12 bytes of the loader on: the last drain waits,
// the far end's XOFF and XON, the wait for the ring to empty and the verdict.
TEST_P(DrainWaitInterleaving, SendsTheWholeImageBeforeItTakesAVerdict) {
  const TailCause cause = GetParam();
  const char* names[] = {"end of an image, XOFF and XON", "end of an image, the transmitter ending its byte",
                         "end of an image, a 20 at any moment"};
  std::uint64_t window_start = 0;
  const RunResult baseline = RunLoaderTail(cause, std::nullopt, &window_start);
  ASSERT_GT(window_start, 0u);
  ExpectClean(ExploreRuns(names[static_cast<int>(cause)], window_start, baseline.points,
                          [cause](std::optional<std::uint64_t> k) { return RunLoaderTail(cause, k, nullptr); }));
}

INSTANTIATE_TEST_SUITE_P(Causes, DrainWaitInterleaving,
                         ::testing::Values(TailCause::kXoffXon, TailCause::kTransmitterEnds,
                                           TailCause::kVerdictArrives),
                         [](const auto& info) { return TailCauseName(info.param); });

}  // namespace
}  // namespace tkw::test
