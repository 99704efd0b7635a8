// Runs the tkw binary in a process of its own, as a batch file would: its
// standard output and error on pipes (DOS files, CR LF line ends), its keys
// from a pipe, the machine configured by the environment.
#ifndef TKW_TESTS_SUPPORT_TKW_PROCESS_H
#define TKW_TESTS_SUPPORT_TKW_PROCESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tkw::test {

struct TkwOptions {
  std::vector<std::string> args;
  // Keys typed; standard input ends after them.
  std::string keys;
  // TKW_* variables; TKW_CLOCK defaults to fast. An empty value unsets the
  // variable.
  std::map<std::string, std::string> env;
  // Working directory (where orv.cfg is looked for); empty: the test's own.
  std::string directory;
  std::string binary;  // empty: the tkw under test
  // Standard descriptors (0, 1, 2) the program starts with closed, as a
  // shell's <&- or >&- leaves them.
  std::vector<int> closed;
  // Standard output goes to this file (such as /dev/full) instead of the
  // pipe; empty: the pipe.
  std::string output_file;
  // The reader of standard output goes away after this many bytes, as
  // "| head -c N" does; 0: it reads to the end.
  std::size_t output_reader_stops_after = 0;
  // Standard input comes from this file (such as a terminal) instead of the
  // keys' pipe; empty: the pipe.
  std::string input_file;
  // The program runs in a session of its own with this terminal as its
  // controlling terminal; empty: it has the test's.
  std::string controlling_terminal;
  // The user id the program runs as; -1: the test's own.
  int user = -1;
  // Standard input stays open after the keys, as a terminal nobody types
  // at, until the program has ended.
  bool input_stays_open = false;
  // Called once the program has started, with its process id (to signal it
  // when the test chooses); its output waits in the pipes meanwhile.
  std::function<void(int pid)> while_running;
  // A program still running after this long is killed and the result says
  // so: what must not hang fails instead of hanging the test. 0: no limit.
  std::chrono::seconds give_up_after{0};
};

struct TkwResult {
  std::string output;  // standard output, byte for byte
  std::string errors;  // standard error
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool gave_up = false;  // killed after give_up_after
};

TkwResult RunTkwProcess(const TkwOptions& options);

// A fresh directory for a test's files (orv.cfg, traces).
std::string MakeTempDirectory();
void WriteFile(const std::string& path, const std::string& content);

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_TKW_PROCESS_H
