// Whole downloads on a noisy line: what the flash holds afterwards, the same
// trace for the same seed, the campaign and its replay, and TKW_LINE_NOISE as
// tkw reads it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "modem/faults.h"
#include "support/tkw_process.h"
#include "programs/campaign.h"
#include "programs/download_run.h"

namespace tkw::test {
namespace {

using tools::CampaignPlan;
using tools::DownloadSetup;
using tools::RunDownload;

// Where make_firmware.py puts the images' name and version.
constexpr std::uint32_t kLoaderIdAddress = 0xF8010;
constexpr std::uint32_t kCodeIdAddress = 0x10010;

// The text ends at a 0 or at 0xFF, which is what an erased flash byte reads as. The loop does not
// look at the size of the vector, so one of the two has to follow the address.
std::string FlashText(const std::vector<std::uint8_t>& flash, std::uint32_t address) {
  std::string text;
  while (flash[address] != 0 && flash[address] != 0xFF) text.push_back(static_cast<char>(flash[address++]));
  return text;
}

// A file that cannot be opened gives an empty text and no error. A test that compares two files
// therefore also has to check that one of them holds something.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DownloadRunTest, ACleanLineFillsTheFlashWithBothImages) {
  const std::vector<std::uint8_t>& expected = tools::ExpectedFlash();
  EXPECT_EQ(FlashText(expected, kLoaderIdAddress), "ORVANE FLASH LOADER V1.07");
  EXPECT_EQ(FlashText(expected, kCodeIdAddress), "ORVANE MODEM FIRMWARE V2.31");

  const tools::DownloadOutcome outcome = RunDownload({});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.status, kStatusSuccess);
  EXPECT_TRUE(outcome.flash_matches);
  EXPECT_EQ(outcome.noise_from_pc.bytes, 0u) << "no noise asked for";
}

TEST(DownloadRunTest, AFailedWriteLeavesTheFlashShortOfTheImages) {
  DownloadSetup setup;
  // The counterpart of the test above: flash_matches must be able to turn false, or its being true
  // would prove nothing.
  setup.fault = modem::ModemFault::kWriteError;
  const tools::DownloadOutcome outcome = RunDownload(setup);
  EXPECT_EQ(outcome.status, kStatusWriteError);
  EXPECT_FALSE(outcome.flash_matches);
}

// Each run in a process of its own state: a download that ended in the
// middle of anything leaves the next one nothing.
TEST(DownloadRunTest, RunsOneAfterAnotherInOneProcess) {
  DownloadSetup stall;
  stall.fault = modem::ModemFault::kXoffStall;
  EXPECT_EQ(RunDownload(stall).status, kStatusModemNotResponding);
  const tools::DownloadOutcome after = RunDownload({});
  EXPECT_EQ(after.status, kStatusSuccess);
  EXPECT_TRUE(after.flash_matches);
}

struct Traced {
  tools::CampaignDownload download;
  std::string trace;
};

Traced RunTraced(const CampaignPlan& plan, std::uint32_t rate, std::uint64_t seed) {
  Traced traced;
  // The callback holds a reference to the local traced, so the trace is complete only when
  // RunCampaignDownload has returned.
  traced.download = tools::RunCampaignDownload(plan, rate, seed, true,
                                               [&traced](std::string_view line) { traced.trace += line; });
  return traced;
}

TEST(NoisyDownloadTest, TheSameSeedGivesTheSameTraceByteForByte) {
  const CampaignPlan plan;
  bool noise_seen = false;
  std::string previous;
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Traced first = RunTraced(plan, 256, seed);
    const Traced second = RunTraced(plan, 256, seed);
    EXPECT_EQ(first.trace, second.trace);
    EXPECT_EQ(first.download.fingerprint, second.download.fingerprint);
    EXPECT_EQ(first.download.outcome.status, second.download.outcome.status);
    EXPECT_EQ(first.download.outcome.virtual_time, second.download.outcome.virtual_time);
    // On the first pass previous is empty, so this asks no more than that there is a trace; from
    // then on it compares with the seed before.
    EXPECT_NE(first.trace, previous) << "another seed, other faults";
    // " noise PC" is found in the lines of both directions, PC> and PC<. One seed with a fault is
    // enough, since equal traces without noise would say nothing about the draws.
    noise_seen = noise_seen || first.trace.find(" noise PC") != std::string::npos;
    previous = first.trace;
  }
  EXPECT_TRUE(noise_seen);
}

TEST(NoisyDownloadTest, TheCampaignReportsNoFalseSuccessAndReplaysItsSeeds) {
  CampaignPlan plan;
  plan.downloads = 6;
  plan.rates = {64, 4096};
  std::vector<tools::CampaignDownload> downloads;
  // Two rates with six downloads each make twelve calls. Each download is copied, as the replay
  // below needs its rate, seed and results after the campaign has ended.
  const auto rows = tools::RunCampaign(plan, true, [&](const tools::CampaignDownload& d) {
    downloads.push_back(d);
  });
  ASSERT_EQ(rows.size(), 2u);
  std::uint32_t successes = 0;
  for (const tools::CampaignRow& row : rows) {
    EXPECT_EQ(row.downloads, 6u);
    EXPECT_EQ(row.false_success, 0u);
    EXPECT_EQ(row.success_without_20, 0u);
    successes += row.reported_success;
  }
  // The rows stand in the order of plan.rates, so this is 1/64. The chance that 1,024 bytes all
  // stay whole at that rate is (63/64)^1024, about one in ten million.
  EXPECT_EQ(rows[0].reported_success, 0u) << "1/64 over 1,024 bytes leaves nothing whole";
  // With none at 1/64, the successes have to come from 1/4096. Without any, the zeros for false
  // success above would prove little.
  EXPECT_GT(successes, 0u);

  const std::string table = tools::FormatTable(plan, rows);
  EXPECT_NE(table.find("6 downloads per rate (seeds 1 to 6), faults flip+drop+insert"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("ok but flash differs"), std::string::npos) << table;
  EXPECT_NE(table.find("\n1/64 "), std::string::npos) << table;

  // Any download replays to the same outcome and trace.
  for (const tools::CampaignDownload& d : downloads) {
    // Downloads that reported success are passed over. The six at 1/64 are sure to be replayed,
    // given the check on rows[0].
    if (d.reported_success()) continue;
    const tools::CampaignDownload again = tools::RunCampaignDownload(plan, d.rate, d.seed, true);
    EXPECT_EQ(again.outcome.status, d.outcome.status) << "seed " << d.seed;
    // No trace callback is passed for the replay, so the fingerprints are what compares the two
    // traces.
    EXPECT_EQ(again.fingerprint, d.fingerprint) << "seed " << d.seed;
  }
}

TEST(NoisyDownloadTest, TheKindsShareTheRate) {
  CampaignPlan plan;
  const emu::LineNoiseConfig all = tools::NoiseFor(plan, 64, 9);
  // Three kinds at 1/192 together make 3/192, which is the 1/64 asked for. A kind that is alone
  // keeps the whole rate, as flips does below, and one that is turned off gets 0.
  EXPECT_EQ(all.flip_one_in, 192u);
  EXPECT_EQ(all.drop_one_in, 192u);
  EXPECT_EQ(all.insert_one_in, 192u);
  EXPECT_EQ(all.seed, 9u);
  plan.drop = false;
  plan.insert = false;
  const emu::LineNoiseConfig flips = tools::NoiseFor(plan, 64, 9);
  EXPECT_EQ(flips.flip_one_in, 64u);
  EXPECT_EQ(flips.drop_one_in, 0u);
  EXPECT_EQ(flips.insert_one_in, 0u);
}

// ---- through the programs ------------------------------------------------------

TEST(LineNoiseVariableTest, ABadValueEndsTheRunBeforeItStarts) {
  TkwOptions options;
  options.args = {"/q"};
  options.env["TKW_LINE_NOISE"] = "flip:1/64,dir:sideways";
  const TkwResult run = RunTkwProcess(options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "tkw: TKW_LINE_NOISE=flip:1/64,dir:sideways has dir:sideways, where dir takes out, in "
            "or both\n");
}

TEST(LineNoiseVariableTest, TheSameNoiseGivesTheSameRunAndTrace) {
  const std::string directory = MakeTempDirectory();
  TkwResult runs[2];
  for (int i = 0; i < 2; ++i) {
    TkwOptions options;
    options.args = {"/q"};
    options.directory = directory;
    // The three kinds at 1/300 together hit about 1 byte in 100. The range holds 2,001 bytes in
    // each direction, so a run that got through it would meet about 20 faults each way.
    options.env["TKW_LINE_NOISE"] = "flip:1/300,drop:1/300,insert:1/300,range:0-2000,seed:11";
    // The runs share the directory, so each needs a trace file of its own; otherwise the
    // comparison at the end would read one file twice.
    options.env["TKW_TRACE"] = directory + "/trace" + std::to_string(i);
    runs[i] = RunTkwProcess(options);
  }
  EXPECT_NE(runs[0].exit_code, 0) << "faults in the first 2,000 bytes stop the download";
  EXPECT_EQ(runs[0].exit_code, runs[1].exit_code);
  EXPECT_EQ(runs[0].output, runs[1].output);
  const std::string trace = ReadFile(directory + "/trace0");
  EXPECT_NE(trace.find(" COM2 noise PC"), std::string::npos);
  // Noise was found in trace0 just above, so two missing or empty files cannot pass as equal.
  EXPECT_EQ(trace, ReadFile(directory + "/trace1"));
}

#ifdef TKW_CAMPAIGN_BINARY
// The arguments go to the shell as one text, so they are split at spaces. 2>&1 puts the program's
// error messages into the output as well, where the last check of the test below looks for one.
std::string RunCampaignProgram(const std::string& arguments, int* exit_code) {
  const std::string command = std::string(TKW_CAMPAIGN_BINARY) + " " + arguments + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  // The pipe is read to its end before pclose waits for the program; one that still had output to
  // write could otherwise not finish normally.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // This is a wait status and not yet the exit code. A program ended by a signal has no exit code
  // and is given as -1.
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(CampaignProgramTest, PrintsItsTableAndReplaysASeed) {
  int exit_code = -1;
  const std::string table = RunCampaignProgram("--downloads 3 --rates 1/64,1/128 --dir in", &exit_code);
  EXPECT_EQ(exit_code, 0) << table;
  EXPECT_NE(table.find("direction in (modem to PC)"), std::string::npos) << table;
  EXPECT_NE(table.find("\n1/128 "), std::string::npos) << table;

  const std::string trace = MakeTempDirectory() + "/replay";
  const std::string replay =
      RunCampaignProgram("--dir in --replay 2 --rate 1/64 --trace " + trace, &exit_code);
  EXPECT_EQ(exit_code, 0) << replay;
  EXPECT_NE(replay.find("seed 2 at 1/64: status "), std::string::npos) << replay;
  EXPECT_NE(replay.find("trace fingerprint "), std::string::npos) << replay;
  EXPECT_NE(ReadFile(trace).find(" COM2 PC> 57600 A5 -\n"), std::string::npos);
  // It ends as tkw's trace does, so that tkw-trace reads the replay as a whole run.
  const std::string written = ReadFile(trace);
  ASSERT_GT(written.size(), 2u);
  // The search starts before the newline that ends the file and so finds the one before the last
  // line: in "a\nb\n" it starts at 2, finds 1, and the line begins at 2. If there is no other
  // newline, npos + 1 is 0, the start of the file. The ASSERT above keeps size() - 2 from wrapping
  // round.
  const std::size_t last = written.rfind('\n', written.size() - 2) + 1;
  // ": status " has 9 characters, so the text begins at the number, and the find for a comma below
  // cuts it there: from "status 13, ..." it leaves "13".
  const std::string seed_status = replay.substr(replay.find(": status ") + 9);
  // Both searches must give the same place: the first space of the line is the one that begins " -
  // end status", so a single word stands before it.
  EXPECT_EQ(written.substr(last).find(" - end status " + seed_status.substr(0, seed_status.find(','))),
            written.substr(last).find(' '))
      << written.substr(last);

  // A rate has to be written as 1/N, so a bare 64 is refused with exit code 2, the code tkw itself
  // ends with for a bad TKW_LINE_NOISE.
  EXPECT_NE(RunCampaignProgram("--rates 64", &exit_code).find("--rates 64 is not understood"), std::string::npos);
  EXPECT_EQ(exit_code, 2);
}
#endif

}  // namespace
}  // namespace tkw::test
