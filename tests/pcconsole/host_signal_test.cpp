// The stop a signal asks for is the process's own way out: a signal that its
// host already handles (a fuzzer's timer, a harness's handler) would not
// have ended the process, and must reach that handler, not end the run.
#include <gtest/gtest.h>

#include <signal.h>

#include "emulator/terminal.h"

namespace tkw::test {
namespace {

namespace host_terminal = emu::host_terminal;

volatile sig_atomic_t g_host_handled = 0;

TEST(HostSignalTest, ASignalTheHostHandlesReachesItAndAsksNoStop) {
  struct sigaction own = {};
  own.sa_handler = [](int) { g_host_handled = 1; };
  sigemptyset(&own.sa_mask);
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGALRM, &own, &before), 0);

  host_terminal::InstallSignalHandlers();
  host_terminal::DeferStops(true);
  raise(SIGALRM);
  EXPECT_EQ(g_host_handled, 1);
  EXPECT_EQ(host_terminal::PendingStop(), 0);
  host_terminal::DeferStops(false);
  host_terminal::RemoveSignalHandlers();
  sigaction(SIGALRM, &before, nullptr);
}

TEST(HostSignalTest, ASignalThatWouldEndTheProcessAsksTheRunToEnd) {
  struct sigaction before;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &fallback, &before), 0);

  host_terminal::InstallSignalHandlers();
  host_terminal::DeferStops(true);
  raise(SIGUSR2);
  EXPECT_EQ(host_terminal::PendingStop(), SIGUSR2);
  // The run would now end in order and die of it; here the test takes the
  // request back before letting go, so the process lives on.
  host_terminal::detail::g_pending_stop = 0;
  host_terminal::DeferStops(false);
  host_terminal::RemoveSignalHandlers();
  sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
}  // namespace tkw::test
