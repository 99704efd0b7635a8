// The modem's tests stand in for the PC: a scripted far end that works a
// real 8250 model on a real serial line, with the simulated modem at the
// line's other end. No downloader and no machine: only the clock, the UART,
// the line and the modem.
#ifndef TKW_TESTS_MODEM_FAR_END_H
#define TKW_TESTS_MODEM_FAR_END_H

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/machine.h"
#include "emulator/serial_line.h"
#include "emulator/time.h"
#include "emulator/uart8250.h"
#include "modem/modem.h"
#include "protocol/guards.h"
#include "station/modem_on_line.h"

namespace tkw::test {

using emu::Nanoseconds;
using emu::kSecond;

constexpr Nanoseconds kTick = 54'925'401;  // emu::timer::TickTime(1)
constexpr std::uint32_t kUserRate = 57'600;

struct Heard {
  Nanoseconds time = 0;  // when the byte's stop bit reached the UART
  std::uint8_t value = 0;
  bool framing_error = false;
};

// How a stream of image bytes ended.
struct StreamResult {
  std::size_t sent = 0;
  // The first byte other than XON/XOFF that came while sending.
  std::optional<Heard> interrupted_by;
  // Nothing could be sent for the stall limit (XOFF never lifted).
  bool stalled = false;
};

class FarEnd {
 public:
  // The modem keeps its log, for the tests that read it.
  static modem::ModemOptions Logged(modem::ModemOptions options = {}) {
    options.keep_log = true;
    return options;
  }

  explicit FarEnd(const modem::ModemOptions& options = Logged())
      : uart_(clock_), line_(clock_, uart_, "COM2"), peer_(clock_, line_, options) {
    uart_.SetInterruptOutput([this](bool high) {
      // Read in an event of its own, outside the UART's own call.
      if (high) clock_.ScheduleAfter(0, [this] { TakeReceived(); });
    });
    uart_.WritePort(uart::kIer, uart::kIerReceivedData);
    uart_.WritePort(uart::kMcr, uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2);
    SetRate(kUserRate);
  }

  emu::Clock& clock() { return clock_; }
  Nanoseconds Now() const { return clock_.Now(); }
  modem::SimulatedModem& modem() { return peer_.modem(); }
  emu::SerialLine& line() { return line_; }

  // Waits until the UART has sent everything, then changes its rate, as the
  // downloader's divisor switches do between its steps.
  void SetRate(std::uint32_t rate) {
    Drain();
    uart_.WritePort(uart::kLcr, uart::kLcrDlab | uart::kLcr8N1);
    uart_.WritePort(uart::kDll, static_cast<std::uint8_t>(uart::kBaseRate / rate));
    uart_.WritePort(uart::kDlm, 0);
    uart_.WritePort(uart::kLcr, uart::kLcr8N1);
  }

  void Put(std::uint8_t value) {
    while (!(uart_.state().lsr & uart::kLsrThrEmpty)) Step();
    uart_.WritePort(uart::kThr, value);
  }
  template <typename Bytes>
  void Send(const Bytes& bytes) {
    for (auto b : bytes) Put(static_cast<std::uint8_t>(b));
  }
  void Drain() {
    while (!(uart_.state().lsr & uart::kLsrTransmitterEmpty)) Step();
  }

  void Run(Nanoseconds duration) { clock_.Advance(duration); }

  // The next byte heard (XON and XOFF excepted while flow control is on), if
  // one comes within `limit`.
  std::optional<Heard> Next(Nanoseconds limit) {
    const Nanoseconds deadline = clock_.Now() + limit;
    while (inbox_.empty()) {
      if (!clock_.AdvanceToNextEvent(deadline)) {
        if (clock_.Now() < deadline) clock_.Advance(deadline - clock_.Now());
        break;
      }
    }
    if (inbox_.empty()) return std::nullopt;
    Heard heard = inbox_.front();
    inbox_.pop_front();
    return heard;
  }
  // Every byte that comes within `limit`.
  std::vector<Heard> Collect(Nanoseconds limit) {
    Run(limit);
    std::vector<Heard> bytes(inbox_.begin(), inbox_.end());
    inbox_.clear();
    return bytes;
  }
  std::string CollectText(Nanoseconds limit) {
    std::string text;
    for (const Heard& heard : Collect(limit)) text.push_back(static_cast<char>(heard.value));
    return text;
  }
  void Forget() { inbox_.clear(); }

  // From now on XON and XOFF hold the sender and are not passed on, as the
  // downloader's driver does once a transmission has begun.
  void EnableFlowControl() { flow_control_ = true; }
  bool paused() const { return paused_; }
  // Every byte heard, flow control included, in order.
  const std::vector<Heard>& heard() const { return all_; }

  // Sends an image as the downloader does: stops at the first byte from the
  // modem other than XON/XOFF (if `stop_on_byte`), honours XOFF, and gives
  // up when nothing could be sent for `stall_limit`. `ignore_xoff` makes a
  // sender that does not listen.
  StreamResult Stream(const std::vector<std::uint8_t>& image,
                      Nanoseconds stall_limit = 180 * kTick,
                      bool stop_on_byte = true, bool ignore_xoff = false) {
    EnableFlowControl();
    StreamResult result;
    Nanoseconds last_progress = clock_.Now();
    while (result.sent < image.size()) {
      if (stop_on_byte && !inbox_.empty()) {
        result.interrupted_by = inbox_.front();
        inbox_.pop_front();
        return result;
      }
      if ((!paused_ || ignore_xoff) && (uart_.state().lsr & uart::kLsrThrEmpty)) {
        uart_.WritePort(uart::kThr, image[result.sent++]);
        last_progress = clock_.Now();
        continue;
      }
      if (!clock_.AdvanceToNextEvent(last_progress + stall_limit)) {
        result.stalled = true;
        return result;
      }
    }
    return result;
  }

 private:
  void Step() { clock_.AdvanceToNextEvent(std::numeric_limits<Nanoseconds>::max()); }

  void TakeReceived() {
    const std::uint8_t lsr = uart_.ReadPort(uart::kLsr);
    if (!(lsr & uart::kLsrDataReady)) return;
    const Heard heard{clock_.Now(), uart_.ReadPort(uart::kRbr),
                      (lsr & uart::kLsrFramingError) != 0};
    all_.push_back(heard);
    if (flow_control_ && heard.value == modem::line::kXoff) {
      paused_ = true;
    } else if (flow_control_ && heard.value == modem::line::kXon) {
      paused_ = false;
    } else {
      inbox_.push_back(heard);
    }
  }

  emu::Clock clock_{emu::ClockMode::kFast};
  emu::Uart8250 uart_;
  emu::SerialLine line_;
  station::ModemOnLine peer_;
  std::deque<Heard> inbox_;
  std::vector<Heard> all_;
  bool flow_control_ = false;
  bool paused_ = false;
};

inline Nanoseconds CharTime(std::uint32_t rate) { return emu::CharacterTimeAtRate(rate); }

}  // namespace tkw::test

#endif  // TKW_TESTS_MODEM_FAR_END_H
