/*
 * Starts a program in a child process and collects what it writes and how it ends. The child
 * redirects its descriptors, then applies the terminal, user, signal, environment and directory
 * settings before it replaces itself with the program; a setup step that is checked and fails ends
 * it with exit code 127. Meanwhile the parent feeds the keys and drains both outputs from one poll
 * loop, so that a full pipe in one direction does not hold up the others, and it reaps the child
 * once both outputs are closed.
 */
#include "support/tkw_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tkw::test {

namespace {
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

TkwResult RunTkwProcess(const TkwOptions& options) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const std::string binary = options.binary.empty() ? TKW_BINARY : options.binary;

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals go once they are duplicated: a child that kept in[1] would hold its own input
    // open and never read end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!options.output_file.empty()) {
      const int file = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0 || dup2(file, 1) != 1) _exit(127);
      close(file);
    }
    if (!options.input_file.empty()) {
      const int file = open(options.input_file.c_str(), O_RDWR | O_NOCTTY);
      if (file < 0 || dup2(file, 0) != 0) _exit(127);
      close(file);
    }
    if (!options.controlling_terminal.empty()) {
      const int terminal = open(options.controlling_terminal.c_str(), O_RDWR | O_NOCTTY);
      if (setsid() < 0 || terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(127);
      close(terminal);
    }
    if (options.user >= 0 && setuid(static_cast<uid_t>(options.user)) != 0) _exit(127);
    // A test that signals the program: what the test runner may have left
    // ignored or blocked (a background job ignores SIGINT) must not decide.
    if (options.while_running) {
      for (int s : {SIGTERM, SIGHUP, SIGINT}) signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // Done after the redirections, which would otherwise fill these descriptors again.
    for (int fd : options.closed) close(fd);
    // A machine configuration the caller did not ask for must not leak in
    // from the environment the tests were started in.
    for (const char* name : {"TKW_CLOCK", "TKW_COM1", "TKW_COM2", "TKW_COM3", "TKW_COM4",
                             "TKW_MODEM_FAULT", "TKW_TRACE", "TKW_LINE_NOISE", "TKW_FIRMWARE"}) {
      unsetenv(name);
    }
    setenv("TKW_CLOCK", "fast", 1);
    for (const auto& [name, value] : options.env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // The file and terminal paths above were opened from the test's directory; a relative binary
    // path is looked up from this one.
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held the child's writing ends, its own reads would never meet end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A write to a program that has stopped reading then returns an error instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  SetNonBlocking(in[1]);

  TkwResult result;
  std::size_t keys_sent = 0;
  // Held open, with nothing more to send, when the input stays open.
  int held_input = -1;
  if (options.keys.empty()) {
    if (options.input_stays_open) held_input = in[1];
    else close(in[1]);
    in[1] = -1;
  }
  // Runs to its end before the loop reads anything, and the time limit starts only after it.
  if (options.while_running) options.while_running(child);
  const auto deadline = std::chrono::steady_clock::now() + options.give_up_after;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (options.give_up_after.count() > 0 && !result.gave_up &&
        std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      result.gave_up = true;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    // Wakes about once a second to check the deadline, so a silent program with a 5 second limit
    // may last almost 6.
    poll(fds, 3, 1000);
    char buffer[65536];
    // Any event counts, hang-up included: read returns what is left, then 0 at the end.
    if (fds[0].revents) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
      else out_open = false;
      const std::size_t limit = options.output_reader_stops_after;
      if (out_open && limit != 0 && result.output.size() >= limit) {
        // One read can overshoot: with a limit of 10 and 14 bytes read, 4 are dropped.
        result.output.resize(limit);
        close(out[0]);
        out[0] = -1;
        out_open = false;
      }
    }
    if (fds[1].revents) {
      const ssize_t n = read(err[0], buffer, sizeof buffer);
      if (n > 0) result.errors.append(buffer, static_cast<std::size_t>(n));
      else err_open = false;
    }
    if (in[1] >= 0 && fds[2].revents) {
      const ssize_t n = write(in[1], options.keys.data() + keys_sent,
                              options.keys.size() - keys_sent);
      if (n > 0) keys_sent += static_cast<std::size_t>(n);
      if (n < 0 || keys_sent == options.keys.size()) {
        if (options.input_stays_open) held_input = in[1];
        else close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (held_input >= 0) close(held_input);
  if (out[0] >= 0) close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A killed program keeps exit_code at -1: one that ran over its limit gives signal 9 and
  // gave_up.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string MakeTempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tkw-test-XXXXXX";
  // mkdtemp puts the chosen name over the XXXXXX in place, so pattern is then the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
}

}  // namespace tkw::test
