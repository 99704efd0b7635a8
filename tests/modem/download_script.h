// The downloader's side of a whole download, played by the far end: both
// stage openings, both images under XON/XOFF, the pause for the restart and
// one command line for the new code. It keeps the downloader's limits (in
// ticks) and ends with the status the downloader would end with, so that a
// modem fault can be checked against the outcome the downloader must reach.
#ifndef TKW_TESTS_MODEM_DOWNLOAD_SCRIPT_H
#define TKW_TESTS_MODEM_DOWNLOAD_SCRIPT_H

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "far_end.h"
#include "protocol/guards.h"

namespace tkw::test {

constexpr int kStatusGoOn = 0;
constexpr int kStatusNotResponding = 13;
constexpr int kStatusHandshakeFailed = 15;
constexpr int kStatusPlatform = 16;
constexpr int kStatusSuccess = 20;
constexpr int kStatusUnexpectedByte = 32;

constexpr Nanoseconds kHandshakeLimit = 180 * kTick;
constexpr Nanoseconds kDiscard = 2 * kTick;
constexpr Nanoseconds kEraseStatusLimit = 30 * emu::kSecond;
constexpr Nanoseconds kVerdictLimit = 108 * kTick;
constexpr Nanoseconds kResetWait = 23 * kTick;
constexpr Nanoseconds kConfigStartDelay = 72 * kTick;
constexpr Nanoseconds kReplyWait = emu::kSecond;

struct DownloadOutcome {
  int status = 0;
  // What the modem answered to the command line after a good download.
  std::string reply;
};

class DownloadScript {
 public:
  explicit DownloadScript(FarEnd& far, std::uint32_t user_rate = kUserRate)
      : far_(far), user_rate_(user_rate) {}

  // The stage opening; kStatusGoOn when the erase reports 22.
  int Opening(std::uint8_t stage, const std::uint8_t* confirm) {
    const Nanoseconds end = far_.Now() + kHandshakeLimit;
    auto left = [&] { return end > far_.Now() ? end - far_.Now() : 0; };
    far_.SetRate(user_rate_);
    far_.Send(EntrySequence);
    bool ready = false;
    while (!ready) {
      const auto heard = far_.Next(left());
      if (!heard) break;
      ready = std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, heard->value) > 0;
    }
    far_.SetRate(modem::line::kProbeRate);
    far_.Put(ProbeByte);
    far_.Run(kDiscard);
    far_.Forget();
    far_.SetRate(modem::line::kEchoRate);
    const auto echo = far_.Next(left());
    if (!echo || echo->value != ProbeByte || left() == 0) {
      far_.Run(left());
      return kStatusHandshakeFailed;
    }
    far_.SetRate(user_rate_);
    std::vector<std::uint8_t> ident;
    while (ident.size() < 4) {
      const auto heard = far_.Next(left());
      if (!heard) break;
      ident.push_back(heard->value);
    }
    if (ident.size() < 4) {
      far_.Put(RefusalByte);
      far_.Drain();
      return kStatusHandshakeFailed;
    }
    if (std::count(PlatformTable, PlatformTable + PlatformTableSize, ident[1]) > 0) {
      platform_matched_ = true;
    }
    if (!platform_matched_ || ident[2] != 0) {
      far_.Put(RefusalByte);
      far_.Drain();
      return platform_matched_ ? kStatusHandshakeFailed : kStatusPlatform;
    }
    far_.Put(stage);
    far_.Send(std::vector<std::uint8_t>(confirm, confirm + ConfirmLength));
    std::optional<Heard> status;
    for (int i = 0; i < 2; ++i) {
      status = far_.Next(kEraseStatusLimit);
      if (!status) return kStatusNotResponding;
    }
    return status->value == ModemStatusErased ? kStatusGoOn : status->value;
  }

  // The image and the verdict; the verdict (20 for success) or the status
  // that ended the sending.
  int Transmit(const std::vector<std::uint8_t>& image) {
    const StreamResult sent = far_.Stream(image);
    if (sent.interrupted_by) {
      const std::uint8_t v = sent.interrupted_by->value;
      return v >= ModemStatusBadLineChecksum && v <= ModemStatusVoltage
                 ? v
                 : kStatusUnexpectedByte;
    }
    if (sent.stalled) return kStatusNotResponding;
    const auto verdict = far_.Next(kVerdictLimit);
    return verdict ? verdict->value : kStatusNotResponding;
  }

  DownloadOutcome Run(const std::vector<std::uint8_t>& loader,
                      const std::vector<std::uint8_t>& code,
                      const std::string& command = "ATI\r") {
    DownloadOutcome outcome;
    outcome.status = Opening(LoaderStageByte, LoaderConfirm);
    if (outcome.status != kStatusGoOn) return outcome;
    outcome.status = Transmit(loader);
    if (outcome.status != kStatusSuccess) return outcome;
    far_.Run(kResetWait);
    outcome.status = Opening(CodeStageByte, CodeConfirm);
    if (outcome.status != kStatusGoOn) return outcome;
    outcome.status = Transmit(code);
    if (outcome.status != kStatusSuccess) return outcome;
    far_.Run(kConfigStartDelay);
    far_.Send(command);
    outcome.reply = far_.CollectText(kReplyWait);
    return outcome;
  }

 private:
  FarEnd& far_;
  std::uint32_t user_rate_;
  bool platform_matched_ = false;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_MODEM_DOWNLOAD_SCRIPT_H
