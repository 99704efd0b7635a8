// Starts a host program for a benchmark: a child with no machine
// configuration of the caller's but `env`, standard input on /dev/null and
// standard output on `output_fd` (or /dev/null when it is negative).
#ifndef TKW_BENCH_SPAWN_H
#define TKW_BENCH_SPAWN_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tkw::bench {

inline pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::string& directory, int output_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const char* name : {"TKW_CLOCK", "TKW_COM1", "TKW_COM2", "TKW_COM3", "TKW_COM4",
                           "TKW_MODEM_FAULT", "TKW_TRACE"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(output_fd >= 0 ? output_fd : null, 1);
  if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace tkw::bench

#endif  // TKW_BENCH_SPAWN_H
