// tkw's code in this process against a far end the test scripts byte by byte
// on COM2, the emulated PC's standard output on a pipe.
#ifndef TKW_TESTS_RELIABILITY_SCRIPTED_RUN_H
#define TKW_TESTS_RELIABILITY_SCRIPTED_RUN_H

#include <memory>

#include "program/program.h"
#include "support/pc_fixture.h"
#include "support/scripted_peer.h"

namespace tkw::test {

// tkw in this process, quiet, against a scripted far end on COM2.
class ScriptedRunTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    peer_ = std::make_unique<ScriptedPeer>(pc(), 2);
  }
  void TearDown() override {
    peer_.reset();
    PcTest::TearDown();
  }
  int RunQuiet() {
    const char* argv[] = {"tkw", "/q"};
    return TkwMain(2, argv);
  }
  ScriptedPeer& peer() { return *peer_; }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_RELIABILITY_SCRIPTED_RUN_H
