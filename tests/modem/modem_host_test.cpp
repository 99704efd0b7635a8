// The wall-clock runner of the simulated modem, on a scripted transport
// whose "wall clock" is the test's: a PC that sends its bytes in bursts, as
// a PC emulator's null-modem link does, and a host that wakes the modem's
// process late now and then. The modem must judge the PC by what it did on
// the wire: a PC that stops within a few bytes of the XOFF never overruns it,
// however late the host; one that ignores the XOFF still does.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "emulator/serial_line.h"
#include "modem/images.h"
#include "modem/modem_host.h"
#include "protocol/guards.h"

namespace tkw::modem {
namespace {

using emu::kMillisecond;

struct PcBehaviour {
  std::uint32_t rate = 115'200;
  // How often the PC's gathered bytes reach the host; 0: each as it ends.
  Nanoseconds burst_period = 20 * kMillisecond;
  bool honours_xoff = true;
  // Bytes it still sends after the XOFF has reached it.
  std::size_t reaction_bytes = 2;
  // Every `late_every`th wake (0: none) of the modem's process comes
  // `lateness` late,
  // and the first after the PC has sent the first segment of the image
  // (the modem begins its commit then) `commit_lateness` late.
  std::size_t late_every = 3;
  Nanoseconds lateness = 20 * kMillisecond;
  Nanoseconds commit_lateness = 60 * kMillisecond;
  // Whether that comes while the runner waits for the link, or while the
  // process is busy elsewhere between two of its turns (a caller that runs
  // it in slices), after it last looked at the clock; and how many bytes
  // of the segment the PC still had to send when it began.
  bool late_between_turns = false;
  std::size_t late_before_commit_bytes = 0;
  // Or inside a turn: the wait has found bytes and the process is
  // preempted before it reads them, or the wait has found none and it is
  // preempted before it looks at the clock.
  bool late_inside_turn = false;
  bool late_after_empty_look = false;
  // The PC's side of the link has no room for every other byte the modem
  // writes when first offered (a reader that falls behind).
  bool refuses_every_other_write = false;
  // What the link holds before the PC must wait to send more (0: no
  // limit), as a pseudo-terminal's buffer; and a pause the PC itself makes
  // where the host's late wake before the commit would come.
  std::size_t link_capacity = 0;
  Nanoseconds pc_silence = 0;
};

// The test code image's first segment on the line: an address record and
// 125 data records of 16 bytes, each with its five bytes of framing, and the
// address record of the second segment.
constexpr std::size_t kAddressRecordBytes = 7;
constexpr std::size_t kDataRecordBytes = 21;
constexpr std::size_t kFirstSegmentOnTheLine =
    kAddressRecordBytes + 125 * kDataRecordBytes + kAddressRecordBytes;

// The PC and the host between it and the modem. The PC plays the code
// stage of a download: entry sequence, probe, selection, then the image
// under XON/XOFF, and waits for the verdict.
class ScriptedLink : public ByteTransport {
 public:
  ScriptedLink(const PcBehaviour& pc, std::vector<std::uint8_t> image)
      : pc_(pc), character_(emu::CharacterTimeAtRate(pc.rate)), image_(std::move(image)) {
    Queue(std::vector<std::uint8_t>(std::begin(EntrySequence), std::end(EntrySequence)));
  }

  Nanoseconds now() const { return now_; }
  std::optional<std::uint8_t> verdict() const { return verdict_; }
  // When each byte the modem read was read, in order.
  const std::vector<Nanoseconds>& read_times() const { return read_times_; }
  // When the PC heard the probe's echo and the first identification byte.
  Nanoseconds echo_heard_at() const { return echo_heard_at_; }
  Nanoseconds ident_heard_at() const { return ident_heard_at_; }

  bool open() const override { return true; }

  Wake Wait(Nanoseconds timeout, std::string*) override {
    const Nanoseconds until = now_ + timeout;
    while (now_ < until && inbox_.empty()) Step();
    ++wakes_;
    Nanoseconds late = pc_.late_every != 0 && wakes_ % pc_.late_every == 0 ? pc_.lateness : 0;
    if (!pc_.late_between_turns && !pc_.late_inside_turn && !pc_.late_after_empty_look) {
      late = std::max(late, LateAtCommit());
    }
    Pass(late);
    const Wake wake = inbox_.empty() ? Wake::kTimedOut : Wake::kReadable;
    if (wake == Wake::kTimedOut && pc_.late_after_empty_look) Pass(LateAtCommit());
    return wake;
  }

  // Between two turns of the runner.
  void BetweenTurns() {
    if (pc_.late_between_turns) Pass(LateAtCommit());
  }

  Incoming Read(std::vector<std::uint8_t>* bytes, std::string*) override {
    if (pc_.late_inside_turn) Pass(LateAtCommit());
    bytes->insert(bytes->end(), inbox_.begin(), inbox_.end());
    read_times_.insert(read_times_.end(), inbox_.size(), now_);
    inbox_.clear();
    return Incoming::kBytes;
  }

  Put Write(std::uint8_t value, std::uint32_t) override {
    if (pc_.refuses_every_other_write && (++writes_offered_ % 2) == 1) return Put::kFull;
    // The PC has it when its stop bit ends.
    heard_.push_back({now_ + character_, value});
    return Put::kTaken;
  }

  std::uint32_t IncomingRate(std::uint32_t receiver_rate) const override {
    return receiver_rate != 0 ? receiver_rate : pc_.rate;
  }

 private:
  struct Heard {
    Nanoseconds at;
    std::uint8_t value;
  };

  // Once, as the PC comes within `late_before_commit_bytes` of the end of
  // the image's first segment.
  Nanoseconds LateAtCommit() {
    if (late_at_commit_ || image_sent_ + pc_.late_before_commit_bytes < kFirstSegmentOnTheLine) {
      return 0;
    }
    late_at_commit_ = true;
    return pc_.commit_lateness;
  }

  void Pass(Nanoseconds time) {
    for (const Nanoseconds end = now_ + time; now_ < end;) Step();
  }

  void Queue(const std::vector<std::uint8_t>& bytes) {
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }

  // One character time of the PC's life.
  void Step() {
    now_ += character_;
    while (!heard_.empty() && heard_.front().at <= now_) {
      Hear(heard_.front().value);
      heard_.pop_front();
    }
    bool stopped = held_ && pc_.honours_xoff && bytes_since_xoff_ >= pc_.reaction_bytes;
    if (pc_.link_capacity != 0 && inbox_.size() + gathered_.size() >= pc_.link_capacity) {
      stopped = true;
    }
    if (pc_.pc_silence != 0 && streaming_ && !silenced_ &&
        image_sent_ + pc_.late_before_commit_bytes >= kFirstSegmentOnTheLine) {
      silenced_ = true;
      silent_until_ = now_ + pc_.pc_silence;
    }
    if (now_ < silent_until_) stopped = true;
    if (!outgoing_.empty() && !stopped) {
      gathered_.push_back(outgoing_.front());
      outgoing_.pop_front();
      if (held_) ++bytes_since_xoff_;
      if (streaming_) ++image_sent_;
    }
    if (pc_.burst_period == 0 || now_ - last_burst_ >= pc_.burst_period) {
      inbox_.insert(inbox_.end(), gathered_.begin(), gathered_.end());
      gathered_.clear();
      last_burst_ = now_;
    }
  }

  void Hear(std::uint8_t value) {
    if (streaming_) {
      if (value == line::kXoff) {
        held_ = true;
        bytes_since_xoff_ = 0;
      } else if (value == line::kXon) {
        held_ = false;
      } else {
        verdict_ = value;
        outgoing_.clear();
      }
      return;
    }
    if (std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, value) > 0 && !probed_) {
      probed_ = true;
      Queue({ProbeByte});
    } else if (probed_ && !selected_) {  // the echo, four identification bytes
      ++after_probe_;
      if (after_probe_ == 1) echo_heard_at_ = now_;
      if (after_probe_ == 2) ident_heard_at_ = now_;
      if (after_probe_ == 5) {
        selected_ = true;
        Queue({CodeStageByte, CodeConfirm[0], CodeConfirm[1]});
      }
    } else if (value == ModemStatusErased) {
      streaming_ = true;
      Queue(image_);
    }
  }

  PcBehaviour pc_;
  Nanoseconds character_;
  std::vector<std::uint8_t> image_;
  Nanoseconds now_ = 0;
  std::size_t wakes_ = 0;
  std::size_t writes_offered_ = 0;
  std::size_t image_sent_ = 0;
  bool late_at_commit_ = false;
  bool silenced_ = false;
  Nanoseconds silent_until_ = 0;
  std::deque<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> gathered_;
  std::vector<std::uint8_t> inbox_;
  Nanoseconds last_burst_ = 0;
  std::deque<Heard> heard_;
  bool probed_ = false;
  bool selected_ = false;
  std::size_t after_probe_ = 0;
  bool streaming_ = false;
  bool held_ = false;
  std::size_t bytes_since_xoff_ = 0;
  std::optional<std::uint8_t> verdict_;
  std::vector<Nanoseconds> read_times_;
  Nanoseconds echo_heard_at_ = 0;
  Nanoseconds ident_heard_at_ = 0;
};

struct Outcome {
  std::optional<std::uint8_t> verdict;
  std::size_t overrun = 0;
  std::size_t kept_past_late_xoff = 0;
  std::size_t segment_commits = 0;
  Nanoseconds longest_stall = 0;
};

Outcome RunDownload(const PcBehaviour& pc) {
  ModemDeviceOptions options;
  options.listen_rate = pc.rate;
  options.modem.keep_log = true;
  auto owned = std::make_unique<ScriptedLink>(pc, test::MakeTestImages().code);
  ScriptedLink& link = *owned;
  ModemHost host(options, std::move(owned), [&link] { return link.now(); });
  const Nanoseconds limit = 60 * emu::kSecond;
  while (!link.verdict() && link.now() < limit) {
    EXPECT_TRUE(host.RunFor(std::chrono::milliseconds(20)));
    link.BetweenTurns();
  }
  const SimulatedModem& modem = host.modem();
  // No byte reached the modem later than a character after it was read.
  std::size_t taken = 0;
  for (const LoggedByte& b : modem.log()) {
    if (b.direction != LoggedByte::Direction::kToModem) continue;
    if (taken >= link.read_times().size()) break;
    EXPECT_LE(b.time, link.read_times()[taken] + emu::CharacterTimeAtRate(b.rate))
        << "byte " << taken;
    ++taken;
  }
  // However late the host woke for the echo, the PC still had the modem's
  // pause after it to change its rate before the identification (less the
  // millisecond in which the runner gathers its events).
  EXPECT_GE(link.ident_heard_at() - link.echo_heard_at(),
            ModemTimings{}.ident_delay - kMillisecond);
  Outcome outcome;
  outcome.verdict = link.verdict();
  outcome.overrun = modem.overrun_bytes();
  outcome.kept_past_late_xoff = modem.late_xoff_bytes();
  if (!modem.stages().empty()) outcome.segment_commits = modem.stages()[0].segment_commits;
  outcome.longest_stall = host.longest_stall();
  return outcome;
}

class HonestPcTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HonestPcTest, BurstyPcThatHonoursXoffNeverOverrunsTheModemOnALateHost) {
  struct Host {
    const char* name;
    std::size_t late_every;
    Nanoseconds lateness;
    Nanoseconds commit_lateness;
    bool late_between_turns;
    std::size_t before_commit_bytes;
  };
  for (const Host host :
       {Host{"often a little late", 3, 20 * kMillisecond, 60 * kMillisecond, false, 0},
        Host{"late only at the commit", 0, 0, 60 * kMillisecond, false, 0},
        Host{"starved into the commit, between two turns", 0, 0, 150 * kMillisecond, true,
             700}}) {
    for (const Nanoseconds burst :
         {Nanoseconds{0}, 5 * kMillisecond, 12 * kMillisecond, 20 * kMillisecond}) {
      SCOPED_TRACE(std::string(host.name) + ", bursts every " + std::to_string(burst) + " ns");
      PcBehaviour pc;
      pc.rate = GetParam();
      pc.burst_period = burst;
      pc.late_every = host.late_every;
      pc.lateness = host.lateness;
      pc.commit_lateness = host.commit_lateness;
      pc.late_between_turns = host.late_between_turns;
      pc.late_before_commit_bytes = host.before_commit_bytes;
      const Outcome outcome = RunDownload(pc);
      EXPECT_EQ(outcome.verdict, ModemStatusSuccess);
      EXPECT_EQ(outcome.overrun, 0u);
      EXPECT_EQ(outcome.segment_commits, 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, HonestPcTest,
                         ::testing::ValuesIn(line::kAdoptableRates.begin(),
                                             line::kAdoptableRates.end()));

TEST(ModemHostTest, LateHostKeepsWhatThePcSentBeforeItCouldHaveTheXoff) {
  // At 115,200 bit/s a commit's 50 ms is more than the buffer holds; the
  // host wakes 60 ms late, so much of it came before the XOFF was written.
  PcBehaviour pc;
  pc.burst_period = 0;
  pc.late_every = 0;
  const Outcome outcome = RunDownload(pc);
  EXPECT_EQ(outcome.verdict, ModemStatusSuccess);
  EXPECT_EQ(outcome.overrun, 0u);
  EXPECT_GT(outcome.kept_past_late_xoff, 0u);
}

TEST(ModemHostTest, ByteTheLinkCannotTakeYetIsOfferedAgainNotLost) {
  // An XOFF dropped for want of room would leave an honest PC sending into
  // a full buffer; every status and flow-control byte must arrive, in order.
  PcBehaviour pc;
  pc.refuses_every_other_write = true;
  const Outcome outcome = RunDownload(pc);
  EXPECT_EQ(outcome.verdict, ModemStatusSuccess);
  EXPECT_EQ(outcome.overrun, 0u);
  EXPECT_EQ(outcome.segment_commits, 2u);
}

TEST(ModemHostTest, PcThatIgnoresXoffStillOverrunsTheModem) {
  for (const Nanoseconds lateness : {Nanoseconds{0}, 2 * kMillisecond}) {
    SCOPED_TRACE(lateness);
    PcBehaviour pc;
    pc.burst_period = 0;
    pc.honours_xoff = false;
    pc.lateness = lateness;
    pc.commit_lateness = lateness;
    const Outcome outcome = RunDownload(pc);
    EXPECT_GT(outcome.overrun, 0u);
    EXPECT_NE(outcome.verdict, ModemStatusSuccess);
  }
}

TEST(ModemHostTest, InterGapLimitCountsThePcsSilenceNeverTheModemsOwnStall) {
  // Mid-image, 1,000 bytes before the first commit, either the modem's
  // process is stopped for 3 s while the PC fills a pseudo-terminal's
  // buffer and waits (in its wait for the line, or preempted inside a turn
  // of its loop, between finding bytes and reading them, as on a host with
  // more to run than processors), or the PC itself sends nothing for 3 s.
  // The bytes read after the stall are placed in the last 4,096 character
  // times, so the stream looks silent for 2.6 s across the modem's own
  // stall: that must not be the PC's inter-gap timeout.
  enum class Where { kInItsWait, kBeforeItsRead, kAfterAnEmptyLook };
  struct Case {
    const char* name;
    Nanoseconds modem_stall;
    Where where;
    Nanoseconds pc_silence;
    std::uint8_t verdict;
  };
  const Case cases[] = {
      {"the modem's own stall in its wait", 3 * emu::kSecond, Where::kInItsWait, 0,
       ModemStatusSuccess},
      {"the modem's own stall between a look and its read", 3 * emu::kSecond,
       Where::kBeforeItsRead, 0, ModemStatusSuccess},
      {"the modem's own stall after a look that found nothing", 3 * emu::kSecond,
       Where::kAfterAnEmptyLook, 0, ModemStatusSuccess},
      {"the PC's silence", 0, Where::kInItsWait, 3 * emu::kSecond, ModemStatusInterGapTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcBehaviour pc;
    pc.late_every = 0;
    pc.commit_lateness = c.modem_stall;
    pc.late_before_commit_bytes = 1'000;
    pc.late_inside_turn = c.where == Where::kBeforeItsRead;
    pc.late_after_empty_look = c.where == Where::kAfterAnEmptyLook;
    pc.link_capacity = 4'096;
    pc.pc_silence = c.pc_silence;
    const Outcome outcome = RunDownload(pc);
    EXPECT_EQ(outcome.verdict, c.verdict);
    EXPECT_EQ(outcome.overrun, 0u);
    EXPECT_GE(outcome.longest_stall, c.modem_stall);
    if (c.modem_stall == 0) {
      EXPECT_LT(outcome.longest_stall, emu::kSecond);
    }
  }
}

}  // namespace
}  // namespace tkw::modem
