// Whole downloads against the simulated modem, run as a user would run tkw.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fstream>
#include <sstream>

#include "payload/payload.h"
#include "support/payload_bytes.h"
#include "protocol/guards.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

// Runs whole downloads through RunTkwProcess and judges them by exit code, printed output and, in
// one test, a trace of the serial line. Download turns arguments, environment and directory into
// the options for a run. For the trace test, TKW_TRACE names a file that ReadTrace later parses
// into TracedByte records in file order. That shows which bytes crossed the line and at what rate,
// independently of what the program printed.
constexpr char kSuccess[] = "  Modem reports successful download!\r\n";

TkwResult Download(std::vector<std::string> args,
                   std::map<std::string, std::string> env = {},
                   std::string directory = "") {
  TkwOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  // A caller that wants to read a file back after the run passes its own directory; otherwise each
  // run gets a new one.
  options.directory = directory.empty() ? MakeTempDirectory() : directory;
  return RunTkwProcess(options);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first, since the unsigned subtraction would wrap for a text shorter
  // than the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class EveryRate : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryRate, WholeDownloadSucceeds) {
  const TkwResult run = Download({"/p", std::string("/b=") + GetParam()});
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_TRUE(EndsWith(run.output, kSuccess)) << run.output;
  // The progress bar has 50 cells, so a complete download prints the filled character exactly 50
  // times.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\xDB'), 50);
}

INSTANTIATE_TEST_SUITE_P(Rates, EveryRate,
                         ::testing::Values("9600", "19200", "38400", "57600", "115200"));

struct TracedByte {
  bool from_pc;
  unsigned rate;
  unsigned value;
};

std::vector<TracedByte> ReadTrace(const std::string& path) {
  std::vector<TracedByte> bytes;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string time, com, direction;
    unsigned rate = 0, value = 0;
    fields >> time >> com >> direction;
    // Lines whose third field is not a direction mark carry no byte and are skipped.
    if (direction != "PC>" && direction != "PC<") continue;
    // The rate is decimal and the value hexadecimal: "PC> 38400 1B" becomes from_pc true, rate
    // 38400, value 27. Anything after the value is ignored.
    fields >> std::dec >> rate >> std::hex >> value;
    bytes.push_back({direction == "PC>", rate, value});
  }
  return bytes;
}


TEST(Download, TheTraceShowsTheOpeningAndBothImages) {
  const std::string directory = MakeTempDirectory();
  const std::string trace = directory + "/line.trace";
  const TkwResult run = Download({"/q", "/b=38400"}, {{"TKW_TRACE", trace}}, directory);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::vector<TracedByte> bytes = ReadTrace(trace);
  // Stops the test on a nearly empty trace before the loop below indexes into it.
  ASSERT_GT(bytes.size(), 20u);
  for (int i = 0; i < EntrySequenceLength; ++i) {
    EXPECT_TRUE(bytes[i].from_pc);
    EXPECT_EQ(bytes[i].rate, 38400u);
    EXPECT_EQ(bytes[i].value, EntrySequence[i]);
  }
  std::string sent;
  bool probe_seen = false, echo_seen = false;
  // Collects the PC's bytes into one string for the image search, and looks for the probe going
  // out at 19200 and coming back at 9600. An echo counts only after the probe was seen, so the
  // order matters.
  for (const TracedByte& b : bytes) {
    if (b.from_pc) sent.push_back(static_cast<char>(b.value));
    if (b.from_pc && b.value == ProbeByte && b.rate == 19200) probe_seen = true;
    if (!b.from_pc && probe_seen && b.value == ProbeByte && b.rate == 9600) echo_seen = true;
  }
  EXPECT_TRUE(probe_seen);
  EXPECT_TRUE(echo_seen);
  const std::string loader = ImageBytes(LoaderImageBlocks);
  const std::string code = ImageBytes(CodeImageChunks);
  const std::size_t loader_at = sent.find(loader);
  ASSERT_NE(loader_at, std::string::npos);
  // The search starts where the loader ends, so the code image must follow the loader, not merely
  // appear somewhere.
  EXPECT_NE(sent.find(code, loader_at + loader.size()), std::string::npos);
}

TEST(Download, QuietModePrintsOnlyWhatBatchFilesNeed) {
  const TkwResult run = Download({"/q"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  // Comparing the entire output also catches any extra line. The modem is looked for twice, before
  // and after its reset.
  EXPECT_EQ(run.output,
            "  Looking for modem...\r\n"
            "  Waiting for modem to reset...\r\n"
            "  Looking for modem...\r\n"
            "  Modem reports successful download!\r\n");
}

TEST(Download, VerboseRunShowsEveryStage) {
  const TkwResult run = Download({"/p"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  // The empty bar is a two-space indent and 50 shaded cells, then 50 backspaces that return the
  // cursor to the first cell so that progress can overwrite them.
  std::string bar = "  ";
  bar += std::string(50, '\xB0');
  bar += std::string(50, '\b');
  // Each line is searched for from the start of the output, so this proves presence, not order.
  for (const char* line :
       {"Validation sequence passed!\r\n", "  Looking for modem...\r\n",
        "  Erasing *FLASH* memory\r\n", "  Transmitting Loader...\r\n",
        "  Modem Calculating CRC...\r\n", "  Waiting for modem to reset...\r\n",
        "  Transmitting Modem Code...\r\n", "\r\n  Modem Calculating CRC...\r\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(run.output.find(bar), std::string::npos);
}

// Each modem fault's exit code and last message are checked with the rest of
// its outcome, the real program against the faulty modem, in
// tests/modem/fault_test.cpp.

}  // namespace
}  // namespace tkw::test
