// tkw's code in this process against a far end the test scripts byte by byte
// on COM2, the emulated PC's standard output on a pipe: the whole program, or
// one of its steps with the driver installed.
#ifndef TKW_TESTS_SUPPORT_SCRIPTED_RUN_H
#define TKW_TESTS_SUPPORT_SCRIPTED_RUN_H

#include <memory>

#include "driver/serial.h"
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

// The serial driver installed on COM2, as a download's steps find it.
class InstalledDriverTest : public ScriptedRunTest {
 protected:
  void SetUp() override {
    ScriptedRunTest::SetUp();
    SerialInstall();
  }
  void TearDown() override {
    SerialRemove();
    ScriptedRunTest::TearDown();
  }
};

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_SCRIPTED_RUN_H
