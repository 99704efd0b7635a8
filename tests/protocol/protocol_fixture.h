// The download's stages in the test's own process, against a far end the
// test scripts byte by byte, with the serial driver installed on COM2.
#ifndef TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H
#define TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/serial.h"
#include "driver/ticks.h"
#include "protocol/guards.h"
#include "support/pc_fixture.h"
#include "support/scripted_peer.h"

namespace tkw::test {

constexpr emu::Nanoseconds kTick = emu::timer::TickTime(1);
constexpr std::uint32_t kUserRate = 57'600;
constexpr std::uint32_t kProbeRate = ProbeSendRate;
constexpr std::uint32_t kEchoRate = ProbeEchoRate;

// How the scripted modem answers one stage opening.
struct OpeningScript {
  bool ready = true;
  std::vector<std::uint8_t> before_echo;  // bytes at 9,600 ahead of the echo
  std::optional<std::uint8_t> echo = ProbeByte;
  emu::Nanoseconds echo_delay = 3 * kTick;
  std::vector<std::uint8_t> ident = {0x05, 13, 0, 0x0A};
  std::vector<std::uint8_t> statuses = {21, 22};
};

class ProtocolTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    peer_ = std::make_unique<ScriptedPeer>(pc(), 2);
    SerialInstall();
  }
  void TearDown() override {
    SerialRemove();
    peer_.reset();
    PcTest::TearDown();
  }

  ScriptedPeer& peer() { return *peer_; }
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
    script_ = script;
    entry_bytes_ = 0;
    after_ident_ = -1;
    peer().OnReceive([this](emu::LineByte byte) { Answer(byte); });
  }

 private:
  void Answer(emu::LineByte byte) {
    if (byte.rate == kProbeRate && byte.value == ProbeByte) {
      emu::Nanoseconds delay = script_.echo_delay;
      for (std::uint8_t b : script_.before_echo) peer().SendAfter(delay, b, kEchoRate);
      if (script_.echo) peer().SendAfter(delay, *script_.echo, kEchoRate);
      // After the echo, once the PC is back at its own rate.
      delay += 20 * emu::kMillisecond;
      for (std::uint8_t b : script_.ident) peer().SendAfter(delay, b, kUserRate);
      after_ident_ = 0;
      return;
    }
    if (after_ident_ >= 0 && ++after_ident_ == 3) {
      for (std::size_t i = 0; i < script_.statuses.size(); ++i) {
        peer().SendAfter((i + 1) * 100 * emu::kMillisecond, script_.statuses[i], kUserRate);
      }
      after_ident_ = -1;
      return;
    }
    if (byte.rate == kUserRate && byte.value == EntrySequence[EntrySequenceLength - 1] &&
        script_.ready) {
      peer().SendAfter(emu::kMillisecond, ReadyAnswers[1], kUserRate);
    }
  }

  std::unique_ptr<ScriptedPeer> peer_;
  OpeningScript script_;
  int entry_bytes_ = 0;
  int after_ident_ = -1;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_PROTOCOL_PROTOCOL_FIXTURE_H
