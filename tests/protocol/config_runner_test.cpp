// The configuration file runner: orv.cfg read as DOS text, each line sent as
// one command, the modem's replies echoed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "control/status.h"
#include "driver/serial.h"
#include "protocol/config_runner.h"
#include "protocol_fixture.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

const std::string kAnnouncements =
    "\r\nWAITING FOR MODEM TO RESET...\r\nNow running configuration file...\r\n\r\n";
constexpr emu::Nanoseconds kReplyDelay = 20 * emu::kMillisecond;

class ConfigRunnerTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    directory_ = MakeTempDirectory();
    ASSERT_EQ(chdir(directory_.c_str()), 0);
    // As after a code transmission.
    XonXoffEnabled = 1;
    CurrentStatus = kStatusSuccess;
  }

  void WriteConfig(const std::string& content) { WriteFile(directory_ + "/orv.cfg", content); }

  // Answers every carriage return with `reply` after a short while.
  void ReplyToEachCommand(const std::string& reply) {
    peer().OnReceive([this, reply](emu::LineByte byte) {
      if (byte.value == '\r') peer().SendAfter(kReplyDelay, reply, kUserRate);
    });
  }

  std::string directory_;
};

struct RunnerCase {
  const char* name;
  std::string file;  // empty name below: no file at all
  bool exists;
  std::string sent;    // what reaches the modem
  std::string output;  // what the screen gets after the announcements
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class RunnerTable : public ConfigRunnerTest, public ::testing::WithParamInterface<RunnerCase> {};

TEST_P(RunnerTable, SendsAndEchoes) {
  const RunnerCase& c = GetParam();
  if (c.exists) WriteConfig(c.file);
  ReplyToEachCommand("OK\r\n");
  RunConfigFile();
  RunFor(100 * emu::kMillisecond);
  EXPECT_EQ(peer().HeardBytes(), c.sent);
  EXPECT_EQ(Output(), c.exists ? kAnnouncements + c.output : "");
  EXPECT_EQ(CurrentStatus, kStatusSuccess) << "the runner never changes the status";
  EXPECT_EQ(pc().files().open_count(), 0u) << "the file is closed";
}

const std::string kLongLine(100, 'A');

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerTable,
    ::testing::Values(
        RunnerCase{"noFile", "", false, "", ""},
        RunnerCase{"emptyFile", "", true, "", ""},
        RunnerCase{"oneCommand", "ATZ\n", true, "ATZ\r", "OK\r\r\n"},
        RunnerCase{"emptyLineSendsACarriageReturn", "\n", true, "\r", "OK\r\r\n"},
        RunnerCase{"crLfLines", "AT\r\nATI\r\n", true, "AT\rATI\r", "OK\r\r\nOK\r\r\n"},
        // No character of the file is lost: only a line feed becomes the
        // carriage return, and a line without one gets it added.
        RunnerCase{"lastLineWithoutLineFeedKeepsItsLastCharacter", "ATZ\r\nATI", true,
                   "ATZ\rATI\r", "OK\r\r\nOK\r\r\n"},
        RunnerCase{"lastLineOfOneCharacter", "AT\nZ", true, "AT\rZ\r", "OK\r\r\nOK\r\r\n"},
        RunnerCase{"longLineInPiecesOf79KeepsEveryCharacter", kLongLine + "\n", true,
                   std::string(79, 'A') + "\r" + std::string(21, 'A') + "\r",
                   "OK\r\r\nOK\r\r\n"},
        RunnerCase{"lineOfExactly79IsOneCommand", std::string(79, 'B') + "\r\nAT\n", true,
                   std::string(79, 'B') + "\rAT\r", "OK\r\r\nOK\r\r\n"},
        RunnerCase{"lineOf80IsTwoCommands", std::string(80, 'C') + "\n", true,
                   std::string(79, 'C') + "\rC\r", "OK\r\r\nOK\r\r\n"},
        RunnerCase{"last79WithoutLineFeed", std::string(79, 'D'), true,
                   std::string(79, 'D') + "\r", "OK\r\r\n"},
        RunnerCase{"nulInsideALineEndsTheCommandThere", std::string("AT\0Z\n", 5), true,
                   "AT\r", "OK\r\r\n"},
        RunnerCase{"lineStartingWithNulSendsNothing", std::string("\0AT\nATZ\n", 8), true,
                   "ATZ\r", "OK\r\r\n"},
        RunnerCase{"ctrlZEndsTheFile", "AT\n\x1a" "ATZ\n", true, "AT\r", "OK\r\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file as it comes from a DOS disk: its name in any letter case.
struct SpellingCase {
  const char* name;
  // Name and content; a name ending in "/" is made a directory.
  std::vector<std::pair<std::string, std::string>> files;
  std::string sent;
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class SpellingTable : public ConfigRunnerTest,
                      public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SpellingTable, FindsTheFileWhateverItsCase) {
  for (const auto& [name, content] : GetParam().files) {
    if (name.back() == '/') {
      ASSERT_EQ(mkdir((directory_ + "/" + name).c_str(), 0755), 0);
    } else {
      WriteFile(directory_ + "/" + name, content);
    }
  }
  ReplyToEachCommand("OK\r\n");
  RunConfigFile();
  RunFor(100 * emu::kMillisecond);
  EXPECT_EQ(peer().HeardBytes(), GetParam().sent);
  EXPECT_EQ(pc().files().open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpellingTable,
    ::testing::Values(
        SpellingCase{"upperCase", {{"ORV.CFG", "AT\n"}}, "AT\r"},
        SpellingCase{"mixedCase", {{"Orv.Cfg", "ATI\n"}}, "ATI\r"},
        SpellingCase{"exactNameFirst",
                     {{"ORV.CFG", "ATI\n"}, {"orv.cfg", "ATZ\n"}, {"Orv.cfg", "AT&F\n"}},
                     "ATZ\r"},
        SpellingCase{"otherwiseFirstInByteOrder",
                     {{"orv.CFG", "ATI\n"}, {"ORV.cfg", "ATZ\n"}},
                     "ATZ\r"},
        SpellingCase{"aDirectoryOfTheExactNameGivesWay",
                     {{"orv.cfg/", ""}, {"ORV.CFG", "ATZ\n"}},
                     "ATZ\r"},
        SpellingCase{"anotherNameIsNotTaken", {{"orv.cfg.bak", "ATZ\n"}, {"xorv.cfg", "AT\n"}},
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigRunnerTest, WaitsForTheModemToRestartFirst) {
  WriteConfig("AT\n");
  const std::uint64_t start = Ticks();
  std::uint64_t first_byte_tick = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (first_byte_tick == 0) first_byte_tick = Ticks();
  });
  RunConfigFile();
  EXPECT_GE(first_byte_tick - start, 71u);
  EXPECT_LE(first_byte_tick - start, 72u);
}

TEST_F(ConfigRunnerTest, AnEmptyFileStillPauses) {
  WriteConfig("");
  const std::uint64_t start = Ticks();
  RunConfigFile();
  EXPECT_GE(Ticks() - start, 71u);
  EXPECT_EQ(Output(), kAnnouncements);
}

TEST_F(ConfigRunnerTest, FlowControlIsObeyedAndNotEchoed) {
  WriteConfig("ATI\n");
  peer().OnReceive([this](emu::LineByte byte) {
    if (byte.value == 'A') {
      // Hold the rest of the command for a while.
      peer().Send(XoffByte, kUserRate);
      peer().SendAfter(200 * emu::kMillisecond, XonByte, kUserRate);
    }
    if (byte.value == '\r') {
      peer().SendAfter(kReplyDelay, std::string("\x13OK\x11\r\n"), kUserRate);
    }
  });
  RunConfigFile();
  RunFor(100 * emu::kMillisecond);
  EXPECT_EQ(peer().HeardBytes(), "ATI\r");
  EXPECT_EQ(Output(), kAnnouncements + "OK\r\r\n");
}

TEST_F(ConfigRunnerTest, ALateReplyIsEchoedWithTheNextLine) {
  WriteConfig("A\nB\n");
  emu::Nanoseconds b_sent = 0;
  emu::Nanoseconds late_sent = 0;
  peer().OnReceive([&](emu::LineByte byte) {
    if (byte.value == 'A') {
      // Past the 9 ticks in which a reply must begin.
      late_sent = Now() + 12 * kTick;
      peer().SendAfter(12 * kTick, std::string("late"), kUserRate);
    }
    if (byte.value == 'B') b_sent = Now();
  });
  RunConfigFile();
  EXPECT_NE(b_sent, 0u);
  EXPECT_LT(b_sent, late_sent) << "the next line went out before the reply came";
  EXPECT_EQ(Output(), kAnnouncements + "late");
}

TEST_F(ConfigRunnerTest, AReplyAfterTheLastLineIsNotEchoed) {
  WriteConfig("A\n");
  peer().OnReceive([&](emu::LineByte byte) {
    if (byte.value == '\r') peer().SendAfter(30 * kTick, std::string("late"), kUserRate);
  });
  RunConfigFile();
  RunFor(40 * kTick);
  EXPECT_EQ(Output(), kAnnouncements);
}

TEST_F(ConfigRunnerTest, AStalledLineEndsTheRunAtTheLimit) {
  // Longer than the queue may hold, so that the sender must wait for it.
  WriteConfig(std::string(40, 'A') + "\nATI\n");
  peer().OnReceive([this](emu::LineByte) {
    if (peer().heard().size() == 1) peer().Send(XoffByte, kUserRate);
  });
  const std::uint64_t start = Ticks();
  RunConfigFile();
  // 252 ticks in all: 72 of start delay, then the rest of the limit.
  EXPECT_GE(Ticks() - start, 251u);
  EXPECT_LE(Ticks() - start, 253u);
  EXPECT_EQ(peer().HeardBytes().substr(0, 1), "A");
  EXPECT_EQ(peer().HeardBytes().find("ATI"), std::string::npos);
  EXPECT_EQ(pc().files().open_count(), 0u);
}

}  // namespace
}  // namespace tkw::test
