// The noisy line: its configuration text, its generator, the faults it draws
// and what the serial line does with them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "driver/uart_regs.h"
#include "emulator/line_noise.h"
#include "support/pc_fixture.h"
#include "support/scripted_peer.h"
#include "support/pc_config.h"

namespace tkw::test {
namespace {

using emu::LineDirection;
using emu::LineNoise;
using emu::LineNoiseConfig;
using emu::NoiseKind;
using emu::ParseLineNoise;

// The end of an open range: a text without a range, or with one such as 7-, reads with this as its
// last_byte. It is also the largest seed that 64 bits hold, which the fourth case below gives in
// decimal.
constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();

// ---- configuration text ------------------------------------------------------

struct GoodText {
  const char* text;
  LineNoiseConfig config;
};

TEST(LineNoiseConfigTest, ReadsEveryItem) {
  // The configs are filled by position: the flip, drop and insert rates, from_pc, to_pc, the first
  // and the last byte, the seed. A rate of 0 turns a kind off, so flip:0 reads the same as no flip
  // item. With dir:out just from_pc stays set, and a range may begin and end at the same byte, as
  // 3-3 does.
  const GoodText cases[] = {
      {"flip:1/256", {256, 0, 0, true, true, 0, kEnd, 0}},
      {"drop:1/1024,dir:out", {0, 1024, 0, true, false, 0, kEnd, 0}},
      {"insert:1/4096,dir:in,seed:42", {0, 0, 4096, false, true, 0, kEnd, 42}},
      {"flip:1/256,drop:1/1024,insert:1/4096,dir:both,range:1000-50000,seed:18446744073709551615",
       {256, 1024, 4096, true, true, 1000, 50000, kEnd}},
      {"flip:1/1,range:7-", {1, 0, 0, true, true, 7, kEnd, 0}},
      {"flip:0,drop:1/2,range:3-3", {0, 2, 0, true, true, 3, 3, 0}},
  };
  for (const GoodText& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto config = ParseLineNoise(c.text, &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->flip_one_in, c.config.flip_one_in);
    EXPECT_EQ(config->drop_one_in, c.config.drop_one_in);
    EXPECT_EQ(config->insert_one_in, c.config.insert_one_in);
    EXPECT_EQ(config->from_pc, c.config.from_pc);
    EXPECT_EQ(config->to_pc, c.config.to_pc);
    EXPECT_EQ(config->first_byte, c.config.first_byte);
    EXPECT_EQ(config->last_byte, c.config.last_byte);
    EXPECT_EQ(config->seed, c.config.seed);
    // The text it is written back as reads back the same.
    const auto again = ParseLineNoise(emu::FormatLineNoise(*config), &error);
    ASSERT_TRUE(again) << emu::FormatLineNoise(*config) << ": " << error;
    // The two texts are compared here, not the fields, which were checked one by one above.
    EXPECT_EQ(emu::FormatLineNoise(*again), emu::FormatLineNoise(*config));
  }
}

TEST(LineNoiseConfigTest, RefusesWhatItCannotRead) {
  // The text in says is a part of the message, so the words around it may change. 99999999999 is
  // more than 32 bits hold. The comma at the end of "flip:1/64," leaves an empty item, refused
  // with the same words as an empty text. The last two cases have items that can be read, but no
  // kind is left with a rate.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "without a value"},
      {"flip", "without a value"},
      {"flip:256", "a rate 1/N"},
      {"flip:1/0", "a rate 1/N"},
      {"flip:2/3", "a rate 1/N"},
      {"flip:1/99999999999", "a rate 1/N"},
      {"flip:1/64,dir:up", "out, in or both"},
      {"flip:1/64,range:5", "first-last"},
      {"flip:1/64,range:9-3", "last byte is not before its first"},
      {"flip:1/64,range:-3", "first-last"},
      {"flip:1/64,seed:x", "a decimal number"},
      {"flip:1/64,seed:-1", "a decimal number"},
      {"flip:1/64,loud:yes", "unknown item \"loud\""},
      {"flip:1/64,", "without a value"},
      {"seed:3", "names no fault"},
      {"flip:0,drop:0", "names no fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseLineNoise(c.text, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// ---- the generator and the draws -----------------------------------------------

TEST(NoiseRandomTest, IsSplitmix64) {
  // The published outputs for seeds 0 and 1234567: the faults of a seed are
  // the same on every host and with every standard library.
  emu::NoiseRandom zero(0);
  EXPECT_EQ(zero.Next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(zero.Next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(zero.Next(), 0x06C45D188009454Full);
  emu::NoiseRandom other(1234567);
  EXPECT_EQ(other.Next(), 0x599ED017FB08FC85ull);
}

// A kind has an entry in kinds only once it was drawn, so look with count before using at. kNone
// is counted like the faults, which makes the counts add up to the bytes drawn.
struct Drawn {
  std::map<NoiseKind, std::uint64_t> kinds;
  std::vector<emu::NoiseEffect> effects;
};

// The noise comes by reference and moves on with each byte, so a second call on the same object
// continues its sequence instead of starting it again.
Drawn Draw(LineNoise& noise, LineDirection direction, std::uint64_t bytes,
           std::uint8_t value = 0x5A) {
  Drawn drawn;
  for (std::uint64_t i = 0; i < bytes; ++i) {
    const emu::NoiseEffect effect = noise.Next(direction, value);
    ++drawn.kinds[effect.kind];
    drawn.effects.push_back(effect);
  }
  return drawn;
}

TEST(LineNoiseTest, EachKindComesAtItsRate) {
  constexpr std::uint64_t kBytes = 1'000'000;
  const struct {
    std::uint32_t flip, drop, insert;
  } cases[] = {{64, 0, 0}, {0, 256, 0}, {0, 0, 4096}, {192, 192, 192}, {1024, 64, 256}};
  for (const auto& c : cases) {
    LineNoiseConfig config;
    config.flip_one_in = c.flip;
    config.drop_one_in = c.drop;
    config.insert_one_in = c.insert;
    config.seed = 7;
    LineNoise noise(config);
    const Drawn drawn = Draw(noise, LineDirection::kFromPc, kBytes);
    for (auto [kind, one_in] : {std::pair{NoiseKind::kFlip, c.flip}, {NoiseKind::kDrop, c.drop},
                                {NoiseKind::kInsert, c.insert}}) {
      const std::uint64_t got = drawn.kinds.count(kind) ? drawn.kinds.at(kind) : 0;
      // A kind with rate 0 must not come at all, and going on from here would divide by zero.
      if (one_in == 0) {
        EXPECT_EQ(got, 0u);
        continue;
      }
      // Within 10% of the expected count: at least 244 faults each, so the
      // seed's luck stays well inside that.
      const double expected = static_cast<double>(kBytes) / one_in;
      // For 1/192 that is 5,208 faults expected and 521 allowed either way; for 1/4096 it is 244
      // and 24.
      EXPECT_NEAR(static_cast<double>(got), expected, expected * 0.1)
          << "1/" << one_in << " of kind " << static_cast<int>(kind);
    }
    // A byte has one effect at most, so the faults are the bytes that are left after those with
    // kNone. With 192 for each of the three kinds that is about 1 byte in 64, or 15,625 of the
    // million.
    EXPECT_EQ(noise.faults(), kBytes - drawn.kinds.at(NoiseKind::kNone));
  }
}

TEST(LineNoiseTest, AFlipInvertsOneBitAndAnInsertAddsAnyByte) {
  LineNoiseConfig config;
  config.flip_one_in = 2;
  config.insert_one_in = 2;
  LineNoise noise(config);
  std::map<int, int> bits;
  std::map<int, int> inserted;
  // effects is a member of the temporary that Draw returns, and the loop's reference to it keeps
  // the whole temporary alive until the loop ends. A function that returned a reference to the
  // vector would not do that in its place.
  for (const emu::NoiseEffect& e : Draw(noise, LineDirection::kToPc, 20'000, 0xA5).effects) {
    if (e.kind == NoiseKind::kFlip) {
      // The XOR leaves a 1 where the bits differ: 0xA5 turned into 0xA1 gives 0x04, one bit set,
      // counted under bit 2. The ASSERT has to come before the count, as __builtin_ctz has no
      // defined result for 0.
      const std::uint8_t changed = e.value ^ 0xA5;
      ASSERT_EQ(__builtin_popcount(changed), 1) << int(e.value);
      ++bits[__builtin_ctz(changed)];
    }
    if (e.kind == NoiseKind::kInsert) ++inserted[e.value];
  }
  EXPECT_EQ(bits.size(), 8u) << "every bit gets flipped";
  EXPECT_GT(inserted.size(), 250u) << "inserted bytes take nearly every value";
}

TEST(LineNoiseTest, OnlyTheChosenDirectionAndBytesAreExposed) {
  LineNoiseConfig config;
  // A rate of 1/1 takes the luck out: an exposed byte is sure to be flipped, so the result for
  // each i is known in advance.
  config.flip_one_in = 1;
  config.from_pc = false;
  config.first_byte = 10;
  config.last_byte = 19;
  LineNoise noise(config);
  // Each direction counts its own bytes: interleaving them changes nothing.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(noise.Next(LineDirection::kFromPc, 1).kind, NoiseKind::kNone);
    // Bytes are numbered from 0 and both ends of the range belong to it, so 10 to 19 are ten
    // bytes. If the two directions shared one count, byte i towards the PC would be number 2i + 1
    // and the flips would begin at i = 5.
    const bool exposed = i >= 10 && i <= 19;
    EXPECT_EQ(noise.Next(LineDirection::kToPc, 1).kind,
              exposed ? NoiseKind::kFlip : NoiseKind::kNone)
        << "byte " << i;
  }
  // All 30 bytes are counted, the 20 outside the range too: the count is what finds the place of
  // byte 10.
  EXPECT_EQ(noise.counts(LineDirection::kToPc).bytes, 30u);
  EXPECT_EQ(noise.counts(LineDirection::kToPc).flips, 10u);
  EXPECT_EQ(noise.counts(LineDirection::kFromPc).faults(), 0u);
}

TEST(LineNoiseTest, TheSameSeedDrawsTheSameFaultsAndLinesDrawTheirOwn) {
  LineNoiseConfig config;
  config.flip_one_in = 8;
  config.drop_one_in = 8;
  config.insert_one_in = 8;
  config.seed = 99;
  // Each call builds a LineNoise of its own, so the sequence starts from its beginning, and the
  // seed argument replaces the 99 set above. The value is kept beside the kind, so that a flip of
  // another bit counts as a difference too.
  auto kinds = [&](std::uint64_t stream, std::uint64_t seed) {
    LineNoiseConfig c = config;
    c.seed = seed;
    LineNoise noise(c, stream);
    std::vector<std::pair<int, int>> out;
    for (const auto& e : Draw(noise, LineDirection::kFromPc, 2'000).effects) {
      out.emplace_back(static_cast<int>(e.kind), e.value);
    }
    return out;
  };
  EXPECT_EQ(kinds(1, 99), kinds(1, 99));
  EXPECT_NE(kinds(1, 99), kinds(2, 99));
  EXPECT_NE(kinds(1, 99), kinds(1, 100));
}

// ---- on the line ------------------------------------------------------------------

// A PC whose COM2 line is noisy, with a scripted far end and the line traced;
// the test works the UART's registers itself.
class NoisyLineTest : public ::testing::Test {
 protected:
  // A test calls this first, since the other helpers use what it makes. A failed ASSERT leaves
  // this function early; TearDown then finds pc_ still null and null_fd_ at -1, which is why it
  // checks both.
  void Start(const std::string& noise) {
    std::string error;
    station::PcConfig config;
    config.clock_mode = emu::ClockMode::kFast;
    // com is indexed from 0, while line(2) and uart(2) take the port's number, so com[1] is COM2.
    // Nothing is attached there, which leaves the line to the ScriptedPeer.
    config.com[1] = station::ComAttachment::kNone;
    config.line_noise = ParseLineNoise(noise, &error);
    ASSERT_TRUE(config.line_noise) << error;
    null_fd_ = open("/dev/null", O_RDWR);
    pc_ = BuildStation(config, emu::PcHostIo{null_fd_, null_fd_, 2});
    trace_ = std::make_unique<emu::LineTrace>([this](std::string_view line) { traced_ += line; });
    // The line gets a plain pointer and trace_ keeps the object, so the pointer is taken back in
    // TearDown before anything is destroyed that it leads to.
    pc_->line(2).SetTrace(trace_.get());
    peer_ = std::make_unique<ScriptedPeer>(*pc_, 2);
  }
  void TearDown() override {
    // The peer was built on *pc_, so it goes while the PC still exists. Then the trace is
    // detached, the PC destroyed, and the descriptor the PC was given is closed last.
    peer_.reset();
    if (pc_) pc_->line(2).SetTrace(nullptr);
    pc_.reset();
    if (null_fd_ >= 0) close(null_fd_);
  }

  emu::Uart8250& uart() { return pc_->uart(2); }
  void Run(emu::Nanoseconds duration) { pc_->machine().clock().Advance(duration); }

  // The PC sends each byte and waits for it to leave.
  void PcSends(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
      uart().WritePort(uart::kThr, b);
      // One character time is what the byte itself takes on the line; the second is a margin
      // before the next write to THR.
      Run(2 * uart().character_time());
    }
  }
  // The far end sends; the PC reads each byte as it comes.
  std::vector<std::uint8_t> PcReceives(const std::vector<std::uint8_t>& bytes) {
    // The bytes are all handed over before the clock moves. The loop below then looks once per
    // character time, so that a byte is read before the next one comes in.
    for (std::uint8_t b : bytes) peer_->Send(b, uart().rate());
    std::vector<std::uint8_t> got;
    // Four passes per byte leave time for bytes that the noise adds: two sent and one inserted
    // need three character times of the eight. A pass that finds nothing ready adds nothing.
    for (std::size_t i = 0; i < 4 * bytes.size(); ++i) {
      Run(uart().character_time());
      if (uart().ReadPort(uart::kLsr) & uart::kLsrDataReady) got.push_back(uart().ReadPort(uart::kRbr));
    }
    return got;
  }
  std::vector<std::uint8_t> Heard() {
    std::vector<std::uint8_t> bytes;
    for (const PeerHeard& h : peer_->heard()) bytes.push_back(h.byte.value);
    return bytes;
  }
  std::size_t TraceCount(const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = traced_.find(what); at != std::string::npos; at = traced_.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<station::Station> pc_;
  std::unique_ptr<emu::LineTrace> trace_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::string traced_;
  int null_fd_ = -1;
};

TEST_F(NoisyLineTest, DroppedBytesNeverReachTheFarEndAndAreTraced) {
  Start("drop:1/1,dir:out,range:1-2");
  PcSends({0x41, 0x42, 0x43, 0x44});
  EXPECT_EQ(Heard(), (std::vector<std::uint8_t>{0x41, 0x44}));
  // A dropped byte still has its PC> line, because the PC did send it. The noise lines do not add
  // to this count, as "noise" stands between COM2 and PC> in them.
  EXPECT_EQ(TraceCount(" COM2 PC> "), 4u) << traced_;
  EXPECT_EQ(TraceCount(" COM2 noise PC> drop 42\n"), 1u) << traced_;
  EXPECT_EQ(TraceCount(" COM2 noise PC> drop 43\n"), 1u) << traced_;
}

TEST_F(NoisyLineTest, AFlippedByteReachesThePcWithOneBitChanged) {
  Start("flip:1/1,dir:in");
  const std::vector<std::uint8_t> got = PcReceives({0x30, 0x31});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(__builtin_popcount(got[0] ^ 0x30), 1);
  EXPECT_EQ(__builtin_popcount(got[1] ^ 0x31), 1);
  // The noise line, then the PC< line of what the UART got.
  char flipped[64];
  // The line gives the byte as sent and then as changed: with bit 0 flipped it would end in "flip
  // 30 31".
  std::snprintf(flipped, sizeof flipped, " COM2 noise PC< flip 30 %02X\n", got[0]);
  const std::size_t noise_at = traced_.find(flipped);
  ASSERT_NE(noise_at, std::string::npos) << traced_;
  std::snprintf(flipped, sizeof flipped, " COM2 PC< 9600 %02X", got[0]);
  EXPECT_GT(traced_.find(flipped), noise_at) << traced_;
}

TEST_F(NoisyLineTest, AnInsertedByteTakesACharacterTimeOfItsOwn) {
  Start("insert:1/1,dir:in,range:0-0");
  const std::vector<std::uint8_t> got = PcReceives({0x61, 0x62});
  ASSERT_EQ(got.size(), 3u) << "no byte overrun by the extra one";
  // got[1] is the inserted byte. Its value is drawn, so it is compared with nothing.
  EXPECT_EQ(got[0], 0x61);
  EXPECT_EQ(got[2], 0x62);
  EXPECT_EQ(TraceCount(" COM2 noise PC< insert "), 1u) << traced_;
  EXPECT_EQ(pc_->line_noise(2)->counts(LineDirection::kToPc).inserts, 1u);
  EXPECT_FALSE(uart().ReadPort(uart::kLsr) & uart::kLsrOverrun);
}

TEST_F(NoisyLineTest, InsertedBytesTowardsTheFarEndFollowTheirByte) {
  Start("insert:1/1,dir:out");
  PcSends({0x10, 0x20});
  const std::vector<std::uint8_t> heard = Heard();
  ASSERT_EQ(heard.size(), 4u);
  // Heard are 0x10, a drawn byte, 0x20 and another drawn byte, so the sent ones stand at 0 and 2.
  EXPECT_EQ(heard[0], 0x10);
  EXPECT_EQ(heard[2], 0x20);
  EXPECT_EQ(TraceCount(" COM2 noise PC> insert "), 2u) << traced_;
}

TEST(NoisyLineConfigTest, ThePcReadsTkwLineNoise) {
  station::ConfigError error;
  const auto config = station::ReadPcConfig(
      [](const char* name) -> const char* {
        // The lambda takes the place of the environment: null for any other name, as getenv gives
        // for a variable that is not set.
        return std::string(name) == "TKW_LINE_NOISE" ? "flip:1/64,seed:5" : nullptr;
      },
      &error);
  ASSERT_TRUE(config) << station::Describe(error, "tkw");
  ASSERT_TRUE(config->line_noise);
  EXPECT_EQ(config->line_noise->flip_one_in, 64u);
  EXPECT_EQ(config->line_noise->seed, 5u);

  EXPECT_FALSE(station::ReadPcConfig(
      [](const char* name) -> const char* {
        return std::string(name) == "TKW_LINE_NOISE" ? "flip:64" : nullptr;
      },
      &error));
  const std::string message = station::Describe(error, "tkw");
  // A search with rfind from position 0 can match just at the start, so this checks how the
  // message begins and leaves its end open.
  EXPECT_EQ(message.rfind("tkw: TKW_LINE_NOISE=flip:64 has flip:64, where flip takes", 0), 0u)
      << message;
}

}  // namespace
}  // namespace tkw::test
