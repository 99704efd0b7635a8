// The whole download against a far end the fuzzer plays: its input is the far
// end's script, which bytes it sends and when. Every run must end, within the
// virtual time the protocol's own limits allow, with a status the download
// can end with, and with exit code 0 only for a success the far end has
// really been sent: both images, whole.
//
// The program here carries the small images of fuzz/payload/, so that a run
// that gets through both stages takes milliseconds rather than the minute of
// line time the shipped code image needs; every path of the download is the
// same.
//
// Input: one options byte, then two-byte steps of the script.
//
//   options  bits 0-2: the bit rate switch (0 /b=96, 1 /b=19, 2 /b=38,
//            3 /b=57, 4 /b=11, else none: the default 57,600 bit/s);
//            bit 3: verbose with /p instead of quiet (/q)
//   step     a timing byte, then the byte to send. The timing byte's top two
//            bits choose the kind of step, its low six bits (x) its amount:
//              00  wait x * 100 us, then send at the UART's present rate
//              01  wait x ticks, then send at the UART's present rate
//              10  wait until the PC has sent x + 1 more bytes, then send at
//                  the UART's present rate
//              11  send at once at rate x mod 5 of 9,600 ... 115,200 bit/s,
//                  whatever the UART's rate
//
// Each step begins when the one before has handed its byte to the line; the
// far end's transmitter sends one byte after another. When the script ends
// the far end falls silent.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/status.h"
#include "emulator/machine.h"
#include "emulator/serial_line.h"
#include "payload/payload.h"
#include "station/core_state.h"
#include "program/program.h"
#include "protocol/guards.h"
#include "station/station.h"

namespace {

using tkw::emu::Nanoseconds;

constexpr std::size_t kMaxSteps = 512;
constexpr int kModemCom = 2;
constexpr char kConfigFile[] = "orv.cfg";
constexpr std::array<std::uint32_t, 5> kRates = {9'600, 19'200, 38'400, 57'600, 115'200};
constexpr std::array<const char*, 5> kRateSwitches = {"/b=96", "/b=19", "/b=38", "/b=57",
                                                      "/b=11"};
constexpr std::uint8_t kRateBits = 0x07;
constexpr std::uint8_t kVerboseBit = 0x08;
constexpr std::uint32_t kDefaultRate = 57'600;

constexpr std::uint8_t kKindShift = 6;
constexpr std::uint8_t kAmountMask = 0x3F;
enum StepKind : std::uint8_t { kShortDelay = 0, kTickDelay = 1, kAfterBytes = 2, kForeignRate = 3 };
constexpr Nanoseconds kShortDelayUnit = 100 * tkw::emu::kMicrosecond;
constexpr Nanoseconds kTick = tkw::emu::timer::TickTime(1);

// The protocol's limits, in ticks, as the download's steps set them.
constexpr std::uint64_t kSettleTicks = 12;
constexpr std::uint64_t kHandshakeTicks = 180 + 2;  // the limit and the probe's discard
constexpr std::uint64_t kEraseStatusTicks = 546;    // each of the two reports
constexpr std::uint64_t kDrainTicks = DrainTicks;
constexpr std::uint64_t kVerdictTicks = 108;
constexpr std::uint64_t kResetTicks = 23;
constexpr std::uint64_t kStages = 2;
// A countdown set to n runs out within n + 1 ticks of being set.
constexpr std::uint64_t kCountdownsPerStage = 5;
// The PC's own time for each byte it sends, beyond the byte's line time.
constexpr Nanoseconds kCpuPerByte = 200 * tkw::emu::kMicrosecond;
constexpr std::size_t kHandshakeBytesPerStage = 10 + 1 + 3;
constexpr int kUartBytes = 2;

// Statuses the download sets itself; every other final status is a byte the
// far end sent, read as the PC's UART read it.
constexpr std::array<StatusCode, 10> kOwnStatuses = {13, 15, 16, 24, 25, 26, 27, 28, 29, 32};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_download: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

std::vector<std::uint8_t> ImageBytes(const PayloadImage& image) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t b = 0; b < image.BlockCount; ++b) {
    for (std::uint16_t i = 0; i < image.Blocks[b].Count; ++i) {
      bytes.push_back(PayloadByte(image.Blocks[b], i));
    }
  }
  return bytes;
}

class ScriptPeer : public tkw::emu::SerialPeer {
 public:
  struct Step {
    std::uint8_t timing;
    std::uint8_t value;
  };

  ScriptPeer(tkw::station::Station& pc, std::vector<Step> steps)
      : pc_(pc), line_(pc.line(kModemCom)), steps_(std::move(steps)) {
    line_.Attach(this);
    rate_ = pc.uart(kModemCom).rate();
    Begin();
  }
  ~ScriptPeer() override {
    pc_.machine().clock().Cancel(event_);
    line_.Attach(nullptr);
  }

  void Receive(tkw::emu::LineByte byte) override {
    heard_.push_back(byte.value);
    if (waiting_for_ && heard_.size() >= *waiting_for_) {
      waiting_for_.reset();
      SendAndGoOn(rate_);
    }
  }
  void UartRateChanged(std::uint32_t rate) override { rate_ = rate; }

  const std::vector<std::uint8_t>& heard() const { return heard_; }
  std::size_t sent() const { return sent_; }
  // Every value the PC's receiver could have made of the bytes sent.
  const std::bitset<256>& possible() const { return possible_; }

 private:
  // Starts the steps from `next_` until one has to wait.
  void Begin() {
    while (next_ < steps_.size()) {
      const Step& step = steps_[next_];
      const std::uint8_t amount = step.timing & kAmountMask;
      switch (step.timing >> kKindShift) {
        case kShortDelay:
        case kTickDelay: {
          const Nanoseconds unit = (step.timing >> kKindShift) == kShortDelay ? kShortDelayUnit : kTick;
          event_ = pc_.machine().clock().ScheduleAfter(amount * unit, [this] { SendAndGoOn(rate_); });
          return;
        }
        case kAfterBytes:
          waiting_for_ = heard_.size() + amount + 1;
          return;
        case kForeignRate:
          Send(kRates[amount % kRates.size()]);
          ++next_;
          break;
      }
    }
  }
  void SendAndGoOn(std::uint32_t rate) {
    event_ = 0;
    Send(rate);
    ++next_;
    Begin();
  }
  void Send(std::uint32_t rate) {
    const std::uint8_t value = steps_[next_].value;
    for (std::uint32_t receive : kRates) possible_.set(tkw::emu::GarbleByte(value, rate, receive));
    ++sent_;
    line_.SendFromPeer(value, rate);
  }

  tkw::station::Station& pc_;
  tkw::emu::SerialLine& line_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::uint32_t rate_ = 0;
  std::optional<std::size_t> waiting_for_;
  tkw::emu::Clock::EventId event_ = 0;
  std::vector<std::uint8_t> heard_;
  std::size_t sent_ = 0;
  std::bitset<256> possible_;
};

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool EndsWith(const std::vector<std::uint8_t>& text, const std::vector<std::uint8_t>& tail) {
  return text.size() >= tail.size() && std::equal(tail.begin(), tail.end(), text.end() - tail.size());
}

int g_null_fd = -1;
bool g_report = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration runner reads orv.cfg from the current directory; the
  // checks below hold for runs that find none.
  if (std::filesystem::exists(kConfigFile)) {
    std::fprintf(stderr, "fuzz_download: run me where there is no %s\n", kConfigFile);
    std::exit(1);
  }
  g_null_fd = open("/dev/null", O_RDWR);
  g_report = std::getenv("TKW_FUZZ_REPORT") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::vector<ScriptPeer::Step> steps;
  for (std::size_t at = 1; at + 1 < size && steps.size() < kMaxSteps; at += 2) {
    steps.push_back({data[at], data[at + 1]});
  }

  std::vector<std::string> switches;
  std::uint32_t user_rate = kDefaultRate;
  if ((options & kRateBits) < kRateSwitches.size()) {
    switches.push_back(kRateSwitches[options & kRateBits]);
    user_rate = kRates[options & kRateBits];
  }
  switches.push_back((options & kVerboseBit) ? "/p" : "/q");
  std::vector<const char*> argv = {"tkw"};
  for (const std::string& s : switches) argv.push_back(s.c_str());

  tkw::station::PcConfig config;
  config.clock_mode = tkw::emu::ClockMode::kFast;
  config.com = {tkw::station::ComAttachment::kNone, tkw::station::ComAttachment::kNone,
                tkw::station::ComAttachment::kNone, tkw::station::ComAttachment::kNone};
  tkw::station::ConfigError error;
  // Nothing on the host to open: it cannot fail.
  const auto built = tkw::station::Station::Build(
      config, &error, tkw::emu::PcHostIo{g_null_fd, g_null_fd, STDERR_FILENO});
  if (!built) std::abort();
  tkw::station::Station& pc = *built;
  ScriptPeer peer(pc, steps);
  tkw::ResetCoreState();
  const int exit_code = TkwMain(static_cast<int>(argv.size()), argv.data());
  const StatusCode status = CurrentStatus;
  const Nanoseconds elapsed = pc.machine().clock().Now();
  // What the UART holds (THR and its shift register) goes out whatever the
  // program does next.
  pc.machine().clock().Advance(kUartBytes * tkw::emu::CharacterTimeAtRate(kRates.front()));

  // TKW_FUZZ_REPORT=1 tells what each input did, for keeping the seeds in
  // fuzz/corpus/ honest.
  if (g_report) {
    std::fprintf(stderr, "status %d, exit code %d, %llu ns, %zu bytes heard, %zu sent\n", status,
                 exit_code, static_cast<unsigned long long>(elapsed), peer.heard().size(), peer.sent());
  }

  // ---- the run ended in time ----
  const std::vector<std::uint8_t> loader = ImageBytes(LoaderImageBlocks);
  const std::vector<std::uint8_t> code = ImageBytes(CodeImageChunks);
  const std::uint64_t limit_ticks =
      kSettleTicks +
      kStages * (kHandshakeTicks + 2 * kEraseStatusTicks + kVerdictTicks + kCountdownsPerStage) +
      kResetTicks + 1 +
      // A drain wait outlasts the line time only while the far end holds the
      // sender with XOFF, and each such wait costs the far end a byte.
      (peer.sent() + 1) * (kDrainTicks + 1);
  const std::size_t bytes_out = loader.size() + code.size() + kStages * kHandshakeBytesPerStage;
  const Nanoseconds limit = limit_ticks * kTick +
                            bytes_out * (tkw::emu::CharacterTimeAtRate(user_rate) + kCpuPerByte);
  if (elapsed > limit) {
    Fail("the run took " + std::to_string(elapsed) + " ns of virtual time, more than the " +
         std::to_string(limit) + " the protocol's limits allow");
  }

  // ---- it ended with a status it can end with ----
  bool allowed = false;
  for (StatusCode own : kOwnStatuses) allowed = allowed || status == own;
  for (int v = 0; v < 256 && !allowed; ++v) {
    allowed = peer.possible().test(v) && status == static_cast<std::int8_t>(v);
  }
  if (!allowed) Fail("final status " + std::to_string(status) + " is none the download can end with");

  // ---- and nothing passed for a success that was not one ----
  if ((exit_code == 0) != (status == kStatusSuccess)) {
    Fail("exit code " + std::to_string(exit_code) + " with final status " + std::to_string(status));
  }
  if (status == kStatusSuccess) {
    // Nothing follows the code image on the line when there is no orv.cfg.
    if (!Contains(peer.heard(), loader) || !EndsWith(peer.heard(), code)) {
      Fail("success reported, but the far end did not get both images whole");
    }
  }
  return 0;
}
