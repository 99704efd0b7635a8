// The download's stages in the test's own process, against a far end the
// test scripts byte by byte, with the serial driver installed on COM2.
#ifndef TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H
#define TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H

#include <cstdint>
#include <memory>

#include "driver/ticks.h"
#include "protocol/guards.h"
#include "support/scripted_openings.h"
#include "support/scripted_run.h"

namespace tkw::test {

constexpr emu::Nanoseconds kTick = emu::timer::TickTime(1);
constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint32_t kProbeRate = ProbeSendRate;
constexpr std::uint32_t kEchoRate = ProbeEchoRate;

// The driver installed on COM2, the scripted far end there.
class ProtocolTest : public InstalledDriverTest {
 protected:
  void TearDown() override {
    openings_.reset();
    InstalledDriverTest::TearDown();
  }

  std::uint64_t Ticks() { return pc().machine().timer_ticks(); }
  emu::Nanoseconds Now() { return pc().machine().clock().Now(); }
  // Lets the machine run on, as the main flow would while it polls, so that
  // bytes still queued or on the line arrive.
  void RunFor(emu::Nanoseconds duration) {
    const emu::Nanoseconds end = Now() + duration;
    while (Now() < end) pc().machine().InterruptPoint(false);
  }

  // Answers every stage opening as the script says.
  void AnswerOpenings(const OpeningScript& script) {
    openings_.reset();
    openings_ = std::make_unique<ScriptedOpenings>(peer(), script);
  }

 private:
  std::unique_ptr<ScriptedOpenings> openings_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H
