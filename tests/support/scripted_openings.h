// The modem loader's side of every stage opening, played on a scripted far
// end: the ready answer after the entry sequence, the echo after the PC's
// discard, the identification at the user's rate, then the erase reports
// once the stage is selected. The test says what each step answers.
#ifndef TKW_TESTS_SUPPORT_SCRIPTED_OPENINGS_H
#define TKW_TESTS_SUPPORT_SCRIPTED_OPENINGS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/machine.h"
#include "protocol/guards.h"
#include "support/scripted_peer.h"

namespace tkw::test {

struct OpeningScript {
  // The rate the PC opens at, and the far end answers at.
  std::uint32_t rate = 57'600;
  bool ready = true;
  std::uint8_t ready_answer = ReadyAnswers[0];
  std::vector<std::uint8_t> before_echo;  // bytes at 9,600 ahead of the echo
  std::optional<std::uint8_t> echo = ProbeByte;
  // From the probe; past the PC's two-tick discard.
  emu::Nanoseconds echo_delay = 3 * emu::timer::TickTime(1);
  std::vector<std::uint8_t> ident = {0x05, 13, 0, 0x0A};
  // The two erase reports, 100 ms apart.
  std::vector<std::uint8_t> statuses = {21, 22};
};

class ScriptedOpenings {
 public:
  static constexpr std::uint32_t kProbeRate = 19'200;
  static constexpr std::uint32_t kEchoRate = 9'600;

  ScriptedOpenings(ScriptedPeer& peer, OpeningScript script)
      : peer_(peer), script_(std::move(script)) {
    peer_.OnReceive([this](emu::LineByte byte) { Answer(byte); });
  }
  ~ScriptedOpenings() { peer_.OnReceive(nullptr); }
  ScriptedOpenings(const ScriptedOpenings&) = delete;
  ScriptedOpenings& operator=(const ScriptedOpenings&) = delete;

 private:
  void Answer(emu::LineByte byte) {
    if (byte.rate == kProbeRate && byte.value == ProbeByte) {
      emu::Nanoseconds delay = script_.echo_delay;
      for (std::uint8_t b : script_.before_echo) peer_.SendAfter(delay, b, kEchoRate);
      if (script_.echo) peer_.SendAfter(delay, *script_.echo, kEchoRate);
      // After the echo, once the PC is back at its own rate.
      delay += 20 * emu::kMillisecond;
      for (std::uint8_t b : script_.ident) peer_.SendAfter(delay, b, script_.rate);
      selection_bytes_ = 0;
      return;
    }
    if (selection_bytes_ >= 0 && ++selection_bytes_ == 1 + ConfirmLength) {
      for (std::size_t i = 0; i < script_.statuses.size(); ++i) {
        peer_.SendAfter((i + 1) * 100 * emu::kMillisecond, script_.statuses[i], script_.rate);
      }
      selection_bytes_ = -1;
      return;
    }
    if (byte.rate == script_.rate && byte.value == EntrySequence[EntrySequenceLength - 1] &&
        script_.ready) {
      peer_.SendAfter(emu::kMillisecond, script_.ready_answer, script_.rate);
    }
  }

  ScriptedPeer& peer_;
  OpeningScript script_;
  // Bytes of the stage selection heard since the probe; -1 outside it.
  int selection_bytes_ = -1;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_SCRIPTED_OPENINGS_H
