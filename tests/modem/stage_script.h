// The PC's side of a download, as the modem's tests play it on a FarEnd: a
// well-behaved sender that walks the modem through its stages so that a test
// can look at one of them. It judges nothing: it hands back the modem's
// bytes as they came. What the downloader makes of a modem is checked
// against the real program (fault_test.cpp).
#ifndef TKW_TESTS_MODEM_STAGE_SCRIPT_H
#define TKW_TESTS_MODEM_STAGE_SCRIPT_H

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "far_end.h"
#include "protocol/guards.h"

namespace tkw::test {

// How long the script waits for each part of the modem's answers.
constexpr Nanoseconds kOpeningWait = 180 * kTick;
// The PC throws away what its receiver held when it sent the probe.
constexpr Nanoseconds kDiscard = 2 * kTick;
constexpr Nanoseconds kEraseReportWait = 30 * emu::kSecond;
constexpr Nanoseconds kVerdictLimit = 108 * kTick;
// From the loader's verdict to the next opening, and from the code's to
// the first command line.
constexpr Nanoseconds kResetWait = 23 * kTick;
constexpr Nanoseconds kConfigStartDelay = 72 * kTick;
constexpr Nanoseconds kReplyWait = emu::kSecond;

struct SessionOutcome {
  // The modem's last status byte: the code's verdict after a whole session.
  std::optional<std::uint8_t> status;
  // What the modem answered to the command line after both stages.
  std::string reply;
};

class StageScript {
 public:
  explicit StageScript(FarEnd& far, std::uint32_t user_rate = kUserRate)
      : far_(far), user_rate_(user_rate) {}

  // The stage opening up to the second erase report, which it returns (22
  // once erased); nothing when the modem's answers stop before it.
  std::optional<std::uint8_t> Opening(std::uint8_t stage, const std::uint8_t* confirm) {
    far_.SetRate(user_rate_);
    far_.Send(EntrySequence);
    for (;;) {
      const auto heard = far_.Next(kOpeningWait);
      if (!heard) return std::nullopt;
      if (std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, heard->value) > 0) break;
    }
    far_.SetRate(modem::line::kProbeRate);
    far_.Put(ProbeByte);
    far_.Run(kDiscard);
    far_.Forget();
    far_.SetRate(modem::line::kEchoRate);
    const auto echo = far_.Next(kOpeningWait);
    if (!echo || echo->value != ProbeByte) return std::nullopt;
    far_.SetRate(user_rate_);
    for (int i = 0; i < 4; ++i) {
      if (!far_.Next(kOpeningWait)) return std::nullopt;
    }
    far_.Put(stage);
    far_.Send(std::vector<std::uint8_t>(confirm, confirm + ConfirmLength));
    std::optional<Heard> report;
    for (int i = 0; i < 2; ++i) {
      report = far_.Next(kEraseReportWait);
      if (!report) return std::nullopt;
    }
    return report->value;
  }

  // The image under flow control; the modem's verdict, or the first byte
  // other than XON/XOFF that came while sending; nothing when the sender was
  // held for good or no verdict came.
  std::optional<std::uint8_t> Transmit(const std::vector<std::uint8_t>& image) {
    const StreamResult sent = far_.Stream(image);
    if (sent.interrupted_by) return sent.interrupted_by->value;
    if (sent.stalled) return std::nullopt;
    const auto verdict = far_.Next(kVerdictLimit);
    if (!verdict) return std::nullopt;
    return verdict->value;
  }

  // Both stages and one command line for the new code, each step only after
  // the one before went as it should.
  SessionOutcome Run(const std::vector<std::uint8_t>& loader,
                     const std::vector<std::uint8_t>& code,
                     const std::string& command = "ATI\r") {
    SessionOutcome outcome;
    outcome.status = Opening(LoaderStageByte, LoaderConfirm);
    if (outcome.status != ModemStatusErased) return outcome;
    outcome.status = Transmit(loader);
    if (outcome.status != ModemStatusSuccess) return outcome;
    far_.Run(kResetWait);
    outcome.status = Opening(CodeStageByte, CodeConfirm);
    if (outcome.status != ModemStatusErased) return outcome;
    outcome.status = Transmit(code);
    if (outcome.status != ModemStatusSuccess) return outcome;
    far_.Run(kConfigStartDelay);
    far_.Send(command);
    outcome.reply = far_.CollectText(kReplyWait);
    return outcome;
  }

 private:
  FarEnd& far_;
  std::uint32_t user_rate_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_MODEM_STAGE_SCRIPT_H
