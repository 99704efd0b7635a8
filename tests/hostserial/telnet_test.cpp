// The Telnet framing of a network port: data and commands come out whole
// wherever the stream is split, and 0xFF survives both ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hostio/telnet.h"

namespace tkw::hostio::telnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Data and commands land in separate lists, so where a command stood among the data bytes is not
// recorded; the tests compare each list on its own.
struct Parsed {
  Bytes data;
  std::vector<Command> commands;
};

// The stream fed in pieces that end at `cuts` (ascending offsets).
Parsed FeedCut(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  // One reader takes all the pieces, because a command or a doubled 0xFF that a cut splits can
  // only be put together from state kept between calls.
  Reader reader;
  Parsed parsed;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // For 9 bytes and cuts {2, 5} the pieces are [0,2), [2,5) and, after the loop, [5,9). The
    // length is unsigned, so a cut below the one before it would wrap to a huge size.
    reader.Feed(stream.data() + from, cut - from, &parsed.data, &parsed.commands);
    from = cut;
  }
  reader.Feed(stream.data() + from, stream.size() - from, &parsed.data, &parsed.commands);
  return parsed;
}

struct StreamCase {
  const char* name;
  Bytes stream;
  Bytes data;
  std::vector<Command> commands;
};

TEST(TelnetReaderTest, TakesEveryCommandOutWholeWhereverTheStreamIsSplit) {
  // Each row gives the bytes on the wire, then what must come out of them. In "doubled 0xFF" six
  // wire bytes make four of data, and a cut after byte 2 falls between the two halves of a pair.
  const std::vector<StreamCase> cases = {
      {"plain data", {1, 2, 3, 0x0D, 0x00, 0x0A}, {1, 2, 3, 0x0D, 0x00, 0x0A}, {}},
      {"doubled 0xFF", {0x41, kIac, kIac, 0x42, kIac, kIac}, {0x41, 0xFF, 0x42, 0xFF}, {}},
      {"negotiations among data",
       {0x10, kIac, kDo, kComPortOption, 0x11, kIac, kWill, kBinary, kIac, kDont, 5},
       {0x10, 0x11},
       {{kDo, kComPortOption, {}}, {kWill, kBinary, {}}, {kDont, 5, {}}}},
      {"a rate's answer with 0xFF in it",
       {0x20, kIac, kSb, kComPortOption, 101, 0x00, 0x01, kIac, kIac, 0x00, kIac, kSe, 0x21},
       {0x20, 0x21},
       {{kSb, kComPortOption, {101, 0x00, 0x01, 0xFF, 0x00}}}},
      {"a line-state notice, then 0xFF data",
       {kIac, kSb, kComPortOption, 106, 0x60, kIac, kSe, kIac, kIac},
       {0xFF},
       {{kSb, kComPortOption, {106, 0x60}}}},
      {"NOP and go-ahead carry nothing", {0x30, kIac, 241, 0x31, kIac, 249}, {0x30, 0x31}, {}},
      {"a subnegotiation without its SE ends at the next command",
       {kIac, kSb, kComPortOption, 105, kIac, kWill, kBinary, 0x40},
       {0x40},
       {{kSb, kComPortOption, {105}}, {kWill, kBinary, {}}}},
      {"data that looks like commands, doubled",
       {kIac, kIac, kSb, kIac, kIac, kSe},
       {0xFF, kSb, 0xFF, kSe},
       {}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncut stream goes first: if it passes and a cut one fails, the fault lies in what is
    // carried from piece to piece.
    const Parsed whole = FeedCut(c.stream, {});
    EXPECT_EQ(whole.data, c.data);
    EXPECT_EQ(whole.commands, c.commands);
    // One cut at every place, and then every byte on its own.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE("cut after byte " + std::to_string(cut));
      const Parsed split = FeedCut(c.stream, {cut});
      EXPECT_EQ(split.data, c.data);
      EXPECT_EQ(split.commands, c.commands);
    }
    std::vector<std::size_t> every;
    // A stream of n bytes gets n - 1 cuts, so every call brings exactly one byte.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) every.push_back(cut);
    const Parsed bytewise = FeedCut(c.stream, every);
    EXPECT_EQ(bytewise.data, c.data);
    EXPECT_EQ(bytewise.commands, c.commands);
  }
}

TEST(TelnetReaderTest, AnOverlongSubnegotiationIsCutAndTheStreamGoesOn) {
  Bytes stream = {kIac, kSb, kComPortOption};
  // The filler holds no 0xFF, so nothing ends the payload early and it runs exactly ten bytes past
  // the limit.
  stream.insert(stream.end(), Reader::kLongestPayload + 10, 0x55);
  stream.insert(stream.end(), {kIac, kSe, 0x66});
  const Parsed parsed = FeedCut(stream, {});
  // Fatal on failure, since the next line indexes the first command.
  ASSERT_EQ(parsed.commands.size(), 1u);
  EXPECT_EQ(parsed.commands[0].payload.size(), Reader::kLongestPayload);
  // Only the byte after the SE is data: the ten bytes over the limit must not spill into it.
  EXPECT_EQ(parsed.data, Bytes{0x66});
}

// Random images (0xFF-rich, as the images are) with random commands among
// them, written as a server writes them and read in random pieces: the
// data comes back byte for byte, the commands in order.
TEST(TelnetReaderTest, RandomStreamsInRandomPiecesComeBackAsWritten) {
  // A fixed seed repeats the same streams on each run with the same standard library, so the round
  // number is enough to find a failure again.
  std::mt19937 random(2217);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes stream;
    Bytes data;
    std::vector<Command> commands;
    const int parts = std::uniform_int_distribution<int>(1, 20)(random);
    for (int part = 0; part < parts; ++part) {
      // A length of 0 is allowed, which puts two commands back to back.
      Bytes chunk(std::uniform_int_distribution<std::size_t>(0, 40)(random));
      for (auto& byte : chunk) {
        // One byte in four 0xFF, the rest anything at all.
        byte = random() % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
      }
      // The stream gets the escaped form and the expected data the plain one.
      AppendData(chunk.data(), chunk.size(), &stream);
      data.insert(data.end(), chunk.begin(), chunk.end());
      if (random() % 2 == 0) {
        const std::uint8_t verbs[] = {kWill, kWont, kDo, kDont};
        // The option can be any byte, 0xFF included, and must still come back as the option.
        const Command command{verbs[random() % 4], static_cast<std::uint8_t>(random()), {}};
        AppendNegotiation(command.verb, command.option, &stream);
        commands.push_back(command);
      } else {
        Command command{kSb, kComPortOption, {}};
        command.payload.resize(std::uniform_int_distribution<std::size_t>(1, 6)(random));
        for (auto& byte : command.payload) {
          byte = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        AppendSubnegotiation(command.option, command.payload, &stream);
        commands.push_back(command);
      }
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < stream.size(); ++at) {
      // About one offset in three becomes a cut, in the ascending order FeedCut needs.
      if (random() % 3 == 0) cuts.push_back(at);
    }
    const Parsed parsed = FeedCut(stream, cuts);
    EXPECT_EQ(parsed.data, data);
    EXPECT_EQ(parsed.commands, commands);
  }
}

TEST(TelnetWriterTest, DoublesEach0xFFOfTheData) {
  const Bytes data = {0x00, 0xFF, 0xFF, 0x0D, 0xFE};
  Bytes out;
  AppendData(data.data(), data.size(), &out);
  // Two 0xFF among five bytes make seven; 0xFE and the carriage return pass unchanged.
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0xFE}));
  out.clear();
  // 0x00FFFF00 bit/s: a rate whose bytes need doubling too.
  AppendSubnegotiation(kComPortOption, {1, 0x00, 0xFF, 0xFF, 0x00}, &out);
  // Only the payload is doubled; the 0xFF that opens the frame and the one before its SE stay
  // single, or the reader would take them for data.
  EXPECT_EQ(out, (Bytes{kIac, kSb, kComPortOption, 1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, kIac,
                        kSe}));
}

}  // namespace
}  // namespace tkw::hostio::telnet
