// The event stream's frame: every run that got as far as its "start" ends
// its stream with "end", whatever ended it (the program, a key wait at the
// end of standard input, a signal), and each start names its run with an id
// of its own. A run refused before its start writes no stream at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tkw_process.h"

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

// Only a hang ends a run after this long; every case here ends in seconds.
constexpr std::chrono::seconds kNoHang{120};
constexpr char kEvents[] = "events.jsonl";

std::vector<nlohmann::json> ReadEvents(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    events.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return events;
}

// Waits until the run's start is in its stream (the program is then at its
// prompt or past it), then sends `signal_number`.
std::function<void(int)> SignalOnceStarted(const std::string& events, int signal_number) {
  return [events, signal_number](int pid) {
    const auto deadline = std::chrono::steady_clock::now() + kNoHang;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(events);
      std::string first;
      if (std::getline(in, first) && first.find("\"start\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, signal_number);
  };
}

struct Ending {
  const char* name;
  std::vector<std::string> args;
  // Typed at the prompt; the input then ends, unless it stays open.
  std::string keys;
  bool input_stays_open = false;
  // Sent once the run has started; 0: none.
  int signal_number = 0;
  int exit_code;
  // Whether the run gets as far as its start.
  bool started = true;
};

const Ending kEndings[] = {
    // The program's own ends: a download, and "N" at its prompt.
    {"Downloaded", {"/q"}, "", false, 0, 0},
    {"AnsweredNo", {}, "n", false, 0, 1},
    // Standard input ends while the program waits at its prompt.
    {"NoAnswerAtThePrompt", {}, "", false, 0, 66},
    {"SigtermAtThePrompt", {}, "", true, SIGTERM, 128 + SIGTERM},
    {"SighupAtThePrompt", {}, "", true, SIGHUP, 128 + SIGHUP},
    {"SigintAtThePrompt", {}, "", true, SIGINT, 128 + SIGINT},
    // Refused before the PC is built: no stream is begun.
    {"DeviceThatCannotBeOpened", {"--port=/dev/tkw-no-such-device", "/q"}, "", false, 0, 2,
     false},
};

class RunThatStarted : public testing::TestWithParam<Ending> {};

TEST_P(RunThatStarted, EndsItsStreamWithEnd) {
  const Ending& ending = GetParam();
  const std::string dir = MakeTempDirectory();
  const std::string events = dir + "/" + kEvents;
  TkwOptions options;
  options.args = {std::string("--events=") + kEvents};
  options.args.insert(options.args.end(), ending.args.begin(), ending.args.end());
  options.keys = ending.keys;
  options.input_stays_open = ending.input_stays_open;
  options.directory = dir;
  options.give_up_after = kNoHang;
  if (ending.signal_number != 0) {
    options.while_running = SignalOnceStarted(events, ending.signal_number);
  }
  const TkwResult result = RunTkwProcess(options);
  const std::vector<nlohmann::json> stream = ReadEvents(events);
  fs::remove_all(dir);

  ASSERT_FALSE(result.gave_up);
  if (ending.signal_number != 0) {
    EXPECT_EQ(result.signal, ending.signal_number) << result.errors;
  } else {
    EXPECT_EQ(result.exit_code, ending.exit_code) << result.errors;
  }
  if (!ending.started) {
    EXPECT_TRUE(stream.empty());
    return;
  }
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream.front()["event"], "start");
  const nlohmann::json& end = stream.back();
  EXPECT_EQ(end["event"], "end") << end;
  EXPECT_EQ(end["exit"], ending.exit_code) << end;
  if (ending.signal_number != 0) {
    EXPECT_EQ(end["signal"], ending.signal_number) << end;
  }
  int ends = 0;
  for (const auto& event : stream) ends += event["event"] == "end" ? 1 : 0;
  EXPECT_EQ(ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Cli, RunThatStarted, testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunId, EachStartNamesItsRunAfresh) {
  // A random (version 4) UUID, lowercase: never two alike, nor one a
  // clock could make again.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  constexpr int kRuns = 3;
  for (int i = 0; i < kRuns; ++i) {
    const std::string dir = MakeTempDirectory();
    TkwOptions options;
    options.args = {std::string("--events=") + kEvents, "/?"};
    options.directory = dir;
    options.give_up_after = kNoHang;
    const TkwResult result = RunTkwProcess(options);
    const std::vector<nlohmann::json> stream = ReadEvents(dir + "/" + kEvents);
    fs::remove_all(dir);
    ASSERT_FALSE(stream.empty()) << result.errors;
    const nlohmann::json& start = stream.front();
    ASSERT_TRUE(start.contains("run")) << start;
    const std::string id = start["run"];
    EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
    ids.insert(id);
    // A field added to the start: readers of version 1 read on.
    EXPECT_EQ(start["version"], 1);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace tkw::test
