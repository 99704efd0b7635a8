// The tkw process in careless or hostile surroundings: standard descriptors
// closed, a reader that goes away, a full disk, a trace that cannot be
// written, values far too long. The download must neither die of its
// surroundings nor fail in silence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostserial/pty.h"
#include "support/tkw_process.h"

namespace tkw::test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A line the trace writes: "<seconds>.<nine digits> COM<n> ...".
bool IsTraceLine(const std::string& line) {
  const std::size_t dot = line.find('.');
  if (dot == std::string::npos || dot == 0 || line.size() < dot + 15) return false;
  for (std::size_t i = 0; i < dot + 10; ++i) {
    if (i != dot && (line[i] < '0' || line[i] > '9')) return false;
  }
  // A line of a COM line, or tkw's end line.
  return line.compare(dot + 10, 4, " COM") == 0 || line.compare(dot + 10, 14, " - end status ") == 0;
}

// The first line of `text` that is not a trace line; empty when all are.
std::string FirstStrayLine(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!IsTraceLine(line)) return line.empty() ? std::string("(an empty line)") : line;
  }
  return "";
}

// ---- closed standard descriptors ---------------------------------------------

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  std::vector<std::string> args;
  int exit_code;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

// The trace is the first file tkw opens: with a standard descriptor closed
// it would take that number and receive the console's text or messages.
TEST_P(ClosedDescriptor, TheTraceGetsNothingButTheTrace) {
  const ClosedCase& c = GetParam();
  const std::string directory = MakeTempDirectory();
  TkwOptions options;
  options.args = c.args;
  options.directory = directory;
  options.env = {{"TKW_TRACE", directory + "/trace.txt"}};
  options.closed = c.closed;
  const TkwResult result = RunTkwProcess(options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.errors;
  const std::string trace = ReadWholeFile(directory + "/trace.txt");
  EXPECT_TRUE(Contains(trace, " COM2 rate "));
  EXPECT_EQ(FirstStrayLine(trace), "");
  std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedDescriptor,
    ::testing::Values(
        // The banner and the progress would go into the trace.
        ClosedCase{"standardOutput", {1}, {"/p"}, 0},
        // The message about the key that never comes would go there.
        ClosedCase{"standardError", {2}, {}, 66},
        ClosedCase{"allThree", {0, 1, 2}, {"/p"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With standard input closed, a serial device opened next would become the
// keyboard: its bytes would answer the confirmation. Standard input must
// behave as an empty one instead: the key never comes.
TEST(ClosedDescriptor, ADeviceNeverBecomesTheKeyboard) {
  Pty device;
  std::atomic<bool> done{false};
  // The far end keeps sending N, which would be a "no" at the prompt.
  std::thread far_end([&] {
    while (!done) {
      (void)!write(device.master(), "n", 1);
      device.Read(256, std::chrono::milliseconds(20));
    }
  });
  TkwOptions options;
  options.directory = MakeTempDirectory();
  options.env = {{"TKW_COM2", device.path()}, {"TKW_CLOCK", "real"}};
  options.closed = {0};
  const TkwResult result = RunTkwProcess(options);
  done = true;
  far_end.join();
  std::filesystem::remove_all(options.directory);
  EXPECT_EQ(result.exit_code, 66) << result.output << result.errors;
  EXPECT_FALSE(Contains(result.output, "Aborted by User"));
  EXPECT_TRUE(Contains(result.errors, "standard input has ended"));
}

// ---- output that cannot be written ----------------------------------------------

struct LostOutputCase {
  const char* name;
  std::string output_file;
  std::size_t reader_stops_after;
  const char* reason;
};

void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class LostOutput : public ::testing::TestWithParam<LostOutputCase> {};

// A DOS program does not die of its console: the download goes on to its
// end and its exit code, and one note at the end says output was lost.
TEST_P(LostOutput, TheDownloadFinishesAndOneNoteSaysSo) {
  const LostOutputCase& c = GetParam();
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  options.output_file = c.output_file;
  options.output_reader_stops_after = c.reader_stops_after;
  const TkwResult result = RunTkwProcess(options);
  std::filesystem::remove_all(options.directory);
  EXPECT_EQ(result.signal, 0) << "killed by a signal";
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_EQ(CountOf(result.errors, "standard output could not be written"), 1u) << result.errors;
  EXPECT_TRUE(Contains(result.errors, c.reason)) << result.errors;
  EXPECT_TRUE(Contains(result.errors, "output was lost")) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostOutput,
    ::testing::Values(LostOutputCase{"readerGoesAway", "", 10, "Broken pipe"},
                      LostOutputCase{"fullDevice", "/dev/full", 0, "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LostOutput, NothingIsSaidWhenAllOutputWasWritten) {
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  const TkwResult result = RunTkwProcess(options);
  std::filesystem::remove_all(options.directory);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.errors, "");
}

// ---- the trace -------------------------------------------------------------------

// Named as the user gave it: by the variable, or by the option as typed.
TEST(Trace, AFailingTraceIsReportedOnceWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string named;
  };
  const Case cases[] = {
      {{"/p"}, {{"TKW_TRACE", "/dev/full"}}, "tkw: TKW_TRACE=/dev/full"},
      {{"--tr=/dev/full", "/p"}, {}, "tkw: --tr=/dev/full"},
  };
  for (const Case& c : cases) {
    TkwOptions options;
    options.args = c.args;
    options.directory = MakeTempDirectory();
    options.env = c.env;
    const TkwResult result = RunTkwProcess(options);
    std::filesystem::remove_all(options.directory);
    EXPECT_EQ(result.exit_code, 0) << "the download itself went well";
    EXPECT_EQ(CountOf(result.errors, "\n"), 1u) << result.errors;
    EXPECT_TRUE(Contains(result.errors, c.named + ": the trace is incomplete")) << result.errors;
    EXPECT_TRUE(Contains(result.errors, "No space left on device")) << result.errors;
  }
}

TEST(Trace, AnUnopenableTraceGivesTheSystemsReason) {
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  options.env = {{"TKW_TRACE", options.directory + "/no-such-directory/trace.txt"}};
  const TkwResult result = RunTkwProcess(options);
  std::filesystem::remove_all(options.directory);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(Contains(result.errors, "cannot be opened for writing: No such file or directory"))
      << result.errors;
}

// ---- values far too long -------------------------------------------------------

struct LongValueCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string quoted;  // how the message quotes it
};

void PrintTo(const LongValueCase& c, std::ostream* os) { *os << c.name; }

class LongValue : public ::testing::TestWithParam<LongValueCase> {};

constexpr std::size_t kHuge = 100'000;
constexpr std::size_t kQuoted = 64;

TEST_P(LongValue, IsQuotedShort) {
  const LongValueCase& c = GetParam();
  TkwOptions options;
  options.args = {"/p"};
  options.directory = MakeTempDirectory();
  options.env = c.env;
  const TkwResult result = RunTkwProcess(options);
  std::filesystem::remove_all(options.directory);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_LT(result.errors.size(), 500u);
  EXPECT_TRUE(Contains(result.errors, c.quoted)) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongValue,
    ::testing::Values(
        LongValueCase{"comWord", {{"TKW_COM2", std::string(kHuge, 'x')}},
                      "TKW_COM2=" + std::string(kQuoted, 'x') + "... is not"},
        LongValueCase{"devicePath",
                      {{"TKW_COM1", "/" + std::string(kHuge, 'd')}, {"TKW_CLOCK", "real"}},
                      "TKW_COM1=/" + std::string(kQuoted - 1, 'd') + "...: "},
        LongValueCase{"devicePathOnTheFastClock", {{"TKW_COM1", "/" + std::string(kHuge, 'd')}},
                      "(TKW_COM1=/" + std::string(kQuoted - 1, 'd') + "...), which"},
        LongValueCase{"clock", {{"TKW_CLOCK", std::string(kHuge, 'c')}},
                      "TKW_CLOCK=" + std::string(kQuoted, 'c') + "... is not"},
        LongValueCase{"modemFault", {{"TKW_MODEM_FAULT", std::string(kHuge, 'f')}},
                      "TKW_MODEM_FAULT=" + std::string(kQuoted, 'f') + "... is not"},
        LongValueCase{"lineNoiseItem", {{"TKW_LINE_NOISE", "seed:" + std::string(kHuge, '9') + "x"}},
                      "has seed:" + std::string(kQuoted - 5, '9') + "..., where seed takes"},
        LongValueCase{"trace", {{"TKW_TRACE", "/" + std::string(kHuge, 't')}},
                      "TKW_TRACE=/" + std::string(kQuoted - 1, 't') + "... cannot be opened"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tkw::test
