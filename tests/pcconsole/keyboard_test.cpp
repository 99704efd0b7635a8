/*
 * Checks the emulated keyboard at each level, from scan codes to the key calls of DOS. Keys enter
 * as bytes or raw code lists, pass through the 8042 and interrupt 9 into the BIOS buffer, and
 * leave it through DosReadKey or DosKeyWaiting, which differ in how they treat Ctrl-C.
 * KeyboardTest starts a PC whose standard input has already ended, so its keys come from the test
 * itself, while StreamKeysTest starts one with bytes on a pipe. The break tests share a global
 * call counter and handler result, which KeyboardTest's SetUp resets. Waiting is measured on the
 * machine's virtual clock.
 */
#include <signal.h>
#include <sys/ioctl.h>

#include <vector>

#include "driver/bios_keyboard_data.h"
#include "pc_harness.h"
#include "platform/platform.h"

namespace tkw::test {
namespace {

using emu::Keyboard;
using emu::Keyboard8042;
using emu::kMillisecond;
using emu::kSecond;

constexpr std::uint8_t kCtrlC = 0x03;

// ---- scan codes -------------------------------------------------------------------

struct ScanCase {
  std::uint8_t byte;
  std::vector<std::uint8_t> codes;
};

// A release is the press code with bit 7 set: 1Eh down, 9Eh up. Shift or Ctrl encloses the key's
// own pair, so 'A' is 2A 1E 9E AA, and no modifier is left down after a byte.
TEST(ScanCodes, ABytesKeysAreTheOnesThatTypeIt) {
  const ScanCase cases[] = {
      {'a', {0x1E, 0x9E}},
      {'A', {0x2A, 0x1E, 0x9E, 0xAA}},
      {'1', {0x02, 0x82}},
      {'!', {0x2A, 0x02, 0x82, 0xAA}},
      {' ', {0x39, 0xB9}},
      {'\r', {0x1C, 0x9C}},
      {'\b', {0x0E, 0x8E}},
      {0x1B, {0x01, 0x81}},
      {kCtrlC, {0x1D, 0x2E, 0xAE, 0x9D}},
      {'\n', {0x1D, 0x1C, 0x9C, 0x9D}},  // Ctrl-Enter
      {0x7F, {0x1D, 0x0E, 0x8E, 0x9D}},  // Ctrl-Backspace
      {0x00, {0x1D, 0x03, 0x83, 0x9D}},  // Ctrl-2
      // No key: Alt and the value on the keypad (2, 1, 9).
      {0xDB, {0x38, 0x50, 0xD0, 0x4F, 0xCF, 0x49, 0xC9, 0xB8}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(emu::ScanCodesForByte(c.byte), c.codes);
  }
  // The Break key itself is E0 46 down and E0 C6 up, sent while Ctrl (1D to 9D) is held.
  EXPECT_EQ(emu::CtrlBreakScanCodes(),
            (std::vector<std::uint8_t>{0x1D, 0xE0, 0x46, 0xE0, 0xC6, 0x9D}));
}

// ---- the 8042 ------------------------------------------------------------------------

class ControllerTest : public ::testing::Test {
 protected:
  // irq_ follows the level of the controller's interrupt line, so a test sees it rise when a code
  // arrives and fall when the code is read.
  ControllerTest() {
    controller_.SetInterruptOutput([this](bool high) { irq_ = high; });
  }
  // Asks the status port, which leaves the waiting code in place; reading the data port would take
  // it out.
  bool Full() {
    return (controller_.Read(emu::kbc::kStatusPort) & emu::kbc::kStatusOutputFull) != 0;
  }
  // Has to stay above controller_, which is built on it: members are constructed in the order of
  // declaration and destroyed in reverse.
  emu::Clock clock_;
  Keyboard8042 controller_{clock_};
  bool irq_ = false;
};

TEST_F(ControllerTest, OneCodeAtATimeEachATransferAfterTheLastWasRead) {
  controller_.Send({0x1E, 0x9E});
  EXPECT_FALSE(Full());
  // One tick short and then one tick more pins the arrival to exactly one transfer time.
  clock_.Advance(Keyboard8042::kScanCodeTime - 1);
  EXPECT_FALSE(Full()) << "the first code is still on the keyboard's link";
  clock_.Advance(1);
  EXPECT_TRUE(Full());
  EXPECT_TRUE(irq_);
  // Left unread, the buffer keeps its code and the next one waits.
  clock_.Advance(10 * Keyboard8042::kScanCodeTime);
  EXPECT_EQ(controller_.Read(emu::kbc::kDataPort), 0x1E);
  EXPECT_FALSE(Full());
  EXPECT_FALSE(irq_);
  // The second transfer is timed from the read and not from the first arrival: though ten transfer
  // times went by unread, a full one must still pass.
  clock_.Advance(Keyboard8042::kScanCodeTime - 1);
  EXPECT_FALSE(Full());
  clock_.Advance(1);
  EXPECT_TRUE(irq_);
  EXPECT_EQ(controller_.Read(emu::kbc::kDataPort), 0x9E);
  EXPECT_TRUE(controller_.Idle());
  clock_.Advance(10 * Keyboard8042::kScanCodeTime);
  EXPECT_FALSE(irq_) << "nothing more to send";
}

// ---- BIOS and DOS ----------------------------------------------------------------------

// The program's interrupt 23h handler.
int g_break_calls = 0;
// What the handler tells DOS: 1 lets the program go on after the break, 0 ends the run.
int g_break_result = 1;
int CountingBreakHandler() {
  ++g_break_calls;
  return g_break_result;
}

class KeyboardTest : public PcHarness {
 protected:
  void SetUp() override {
    g_break_calls = 0;
    g_break_result = 1;
    Start();
  }
  void Type(std::string_view keys) {
    for (char key : keys) keyboard().Type(static_cast<std::uint8_t>(key));
  }
};

TEST_F(KeyboardTest, EveryByteComesBackThroughTheBios) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    keyboard().Type(static_cast<std::uint8_t>(byte));
    // 07h, which takes Ctrl-C as a key like any other.
    EXPECT_EQ(DosReadKey(), byte);
    // An extended key: 07h gives 0, then the key's scan code.
    if (byte == 0) {
      EXPECT_EQ(DosReadKey(), 0x03);
    }
    // An empty buffer shows that the byte made a single key. A key left over would be read in
    // place of the next byte and spoil every comparison after it.
    EXPECT_TRUE(keyboard().bios_buffer().empty());
  }
}

// Shift, Ctrl and Alt as the BIOS keeps them at 0040:0017, 0018 and 0096,
// and what the keys typed with them leave in the buffer.
TEST_F(KeyboardTest, ModifierKeysLiveInTheBiosDataAreaAndShapeTheKeys) {
  using Codes = std::vector<std::uint8_t>;
  // A buffer word has the scan code in its high byte and the character in its low one: Shift-Y is
  // 1559h, 15h for the key and 59h for 'Y', and F1 is 3B00h because it has no character. The flags
  // tell Shift left (02h) from right (01h), but Ctrl (04h) and Alt (08h) stand for either side;
  // the left ones also show in flags2, the right ones in status3. After 1D E0 1D 9D the flags keep
  // 04h, since right Ctrl is still down.
  const struct {
    const char* name;
    Codes codes;
    std::uint8_t flags, flags2, status3;
    std::vector<std::uint16_t> buffer;
  } cases[] = {
      {"left Shift held", {0x2A}, 0x02, 0, 0, {}},
      {"left Shift let go", {0x2A, 0xAA}, 0, 0, 0, {}},
      {"right Shift held", {0x36}, 0x01, 0, 0, {}},
      {"both Shifts, the left let go", {0x2A, 0x36, 0xAA}, 0x01, 0, 0, {}},
      {"left Ctrl", {0x1D}, 0x04, 0x01, 0, {}},
      {"right Ctrl", {0xE0, 0x1D}, 0x04, 0, 0x04, {}},
      {"both Ctrls, the left let go", {0x1D, 0xE0, 0x1D, 0x9D}, 0x04, 0, 0x04, {}},
      {"both Ctrls let go", {0x1D, 0xE0, 0x1D, 0x9D, 0xE0, 0x9D}, 0, 0, 0, {}},
      {"left Alt", {0x38}, 0x08, 0x02, 0, {}},
      {"right Alt", {0xE0, 0x38}, 0x08, 0, 0x08, {}},
      {"right Alt let go", {0xE0, 0x38, 0xE0, 0xB8}, 0, 0, 0, {}},
      {"a grey key's fake shifts are no Shift", {0xE0, 0x2A, 0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0xAA},
       0, 0, 0, {0x48E0}},
      {"Pause's Ctrl code is no Ctrl", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, 0, 0, 0, {}},
      {"Shift-Y", {0x2A, 0x15, 0x95, 0xAA}, 0, 0, 0, {0x1559}},
      {"right Shift-Y while held", {0x36, 0x15, 0x95}, 0x01, 0, 0, {0x1559}},
      {"Ctrl-C", {0x1D, 0x2E, 0xAE, 0x9D}, 0, 0, 0, {0x2E03}},
      {"right Ctrl-C", {0xE0, 0x1D, 0x2E, 0xAE, 0xE0, 0x9D}, 0, 0, 0, {0x2E03}},
      {"F1", {0x3B, 0xBB}, 0, 0, 0, {0x3B00}},
      {"Shift-F6", {0x2A, 0x40, 0xC0, 0xAA}, 0, 0, 0, {0x5900}},
      {"Ctrl-F1", {0x1D, 0x3B, 0xBB, 0x9D}, 0, 0, 0, {0x5E00}},
      {"Alt-F7", {0x38, 0x41, 0xC1, 0xB8}, 0, 0, 0, {0x6E00}},
      {"right Alt-F10", {0xE0, 0x38, 0x44, 0xC4, 0xE0, 0xB8}, 0, 0, 0, {0x7100}},
      {"Up, grey", {0xE0, 0x48, 0xE0, 0xC8}, 0, 0, 0, {0x48E0}},
      {"Alt-2-2-4 on the keypad", {0x38, 0x50, 0xD0, 0x50, 0xD0, 0x4B, 0xCB, 0xB8}, 0, 0, 0,
       {0x00E0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard().Press(c.codes);
    EXPECT_EQ(machine().ReadBiosData(bios_data::kShiftFlags), c.flags);
    EXPECT_EQ(machine().ReadBiosData(bios_data::kShiftFlags2), c.flags2);
    // The table lists only the modifier bits of this byte; the mark of the enhanced keyboard must
    // survive every case.
    EXPECT_EQ(machine().ReadBiosData(bios_data::kKeyboardStatus3),
              c.status3 | bios_data::kEnhancedKeyboard);
    EXPECT_EQ(std::vector<std::uint16_t>(keyboard().bios_buffer().begin(),
                                         keyboard().bios_buffer().end()),
              c.buffer);
    while (!keyboard().bios_buffer().empty()) keyboard().bios().Take();
    // Several cases end with a key still held, so the flags are cleared by hand before the next
    // one. Writing the BIOS data is enough, as that is where the modifier state is kept.
    machine().WriteBiosData(bios_data::kShiftFlags, 0);
    machine().WriteBiosData(bios_data::kShiftFlags2, 0);
    machine().WriteBiosData(bios_data::kKeyboardStatus3, bios_data::kEnhancedKeyboard);
  }
}

// A BIOS that found no 101/102-key keyboard (bit 4 of 0040:0096 clear) knows
// no E0h prefix: the code after it is the key itself, and 0040:0096 is not
// the keyboard's.
TEST_F(KeyboardTest, WithoutTheEnhancedKeyboardTheBiosTakesNoNoticeOfThePrefix) {
  using Codes = std::vector<std::uint8_t>;
  // Every bit except bit 4 is set, which makes EFh. With the bits for right Ctrl and right Alt
  // already on, the later comparison shows a clearing as well as a change elsewhere.
  constexpr std::uint8_t kNotTheKeyboards =
      static_cast<std::uint8_t>(~bios_data::kEnhancedKeyboard);
  const struct {
    const char* name;
    Codes codes;
    std::uint8_t flags, flags2;
    std::vector<std::uint16_t> buffer;
  } cases[] = {
      {"right Ctrl is the one Ctrl", {0xE0, 0x1D}, 0x04, 0x01, {}},
      {"right Alt is the one Alt", {0xE0, 0x38}, 0x08, 0x02, {}},
      {"right Ctrl-C", {0xE0, 0x1D, 0x2E, 0xAE, 0xE0, 0x9D}, 0, 0, {0x2E03}},
  };
  // Written once and not restored between cases, because each case must leave it untouched.
  machine().WriteBiosData(bios_data::kKeyboardStatus3, kNotTheKeyboards);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard().Press(c.codes);
    EXPECT_EQ(machine().ReadBiosData(bios_data::kShiftFlags), c.flags);
    EXPECT_EQ(machine().ReadBiosData(bios_data::kShiftFlags2), c.flags2);
    EXPECT_EQ(machine().ReadBiosData(bios_data::kKeyboardStatus3), kNotTheKeyboards);
    EXPECT_EQ(std::vector<std::uint16_t>(keyboard().bios_buffer().begin(),
                                         keyboard().bios_buffer().end()),
              c.buffer);
    while (!keyboard().bios_buffer().empty()) keyboard().bios().Take();
    machine().WriteBiosData(bios_data::kShiftFlags, 0);
    machine().WriteBiosData(bios_data::kShiftFlags2, 0);
  }
}

TEST_F(KeyboardTest, ModifierFlagsWrittenByAProgramAreTheOnesTheBiosTranslatesWith) {
  // A program that keeps the flags for keys it swallowed: the BIOS reads
  // them afresh for every key.
  machine().WriteBiosData(bios_data::kShiftFlags, bios_data::kLeftShiftDown);
  Type("d");
  machine().WriteBiosData(bios_data::kShiftFlags, 0);
  Type("d");
  // The flag was already cleared when this key is read, yet it is a capital: the character is
  // fixed when the key arrives, not when the program takes it.
  EXPECT_EQ(DosReadKey(), 'D');
  EXPECT_EQ(DosReadKey(), 'd');
}

TEST_F(KeyboardTest, KeysWithoutACharacterReadAsAPrefixByteAndThenTheirScanCode) {
  keyboard().Press({0x2A, 0x40, 0xC0, 0xAA});  // Shift-F6
  keyboard().Press({0xE0, 0x48, 0xE0, 0xC8});  // grey Up
  keyboard().Press({0x38, 0x50, 0xD0, 0x50, 0xD0, 0x4B, 0xCB, 0xB8});  // Alt-224
  Type("a");
  // Shift-F6 waits as 5900h and reads as 00 59; grey Up waits as 48E0h and reads as E0 48. Alt-224
  // is 00E0h, the same character without a scan code, so it gives E0 alone and the next read is
  // already 'a'.
  const std::uint8_t expected[] = {0x00, 0x59, 0xE0, 0x48, 0xE0, 'a'};
  for (std::uint8_t byte : expected) {
    ASSERT_TRUE(DosKeyWaiting());
    EXPECT_EQ(DosReadKey(), byte);
  }
  EXPECT_FALSE(DosKeyWaiting());
}

TEST_F(KeyboardTest, ADosWhoseKeyTestIgnoresCtrlCHandsItOnAsAKey) {
  DosSetBreakHandler(CountingBreakHandler);
  // With this off, the 0Bh test reports a Ctrl-C at the front as a waiting key and calls no
  // handler. With it on, the same call would take the key out and break.
  keyboard().dos().SetStatusTestsBreak(false);
  keyboard().Type(kCtrlC);
  EXPECT_TRUE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 0);
  EXPECT_EQ(DosReadKey(), kCtrlC);
}

TEST_F(KeyboardTest, AFullBufferLosesTheKeysAfterItsSixteenth) {
  const std::string typed = "abcdefghijklmnopqrst";
  Type(typed);
  // Keys that find no room are dropped and the older ones stay. With sixteen places for these
  // twenty letters, 'a' to 'p' come back and 'q' to 't' are lost.
  EXPECT_EQ(keyboard().bios_buffer().size(), Keyboard::kBufferKeys);
  std::string read;
  while (DosKeyWaiting()) read.push_back(static_cast<char>(DosReadKey()));
  EXPECT_EQ(read, typed.substr(0, Keyboard::kBufferKeys));
}

TEST_F(KeyboardTest, AHandlerThatReplacesVector9AndNeverChainsLosesEveryKey) {
  std::vector<std::uint8_t> taken;
  // Kept so that the BIOS handler can be put back in the last part of the test.
  const FarPointer bios = machine().ReadVector(emu::kbc::kVector);
  const FarPointer lock = machine().RegisterHandler(emu::segments::kProgram, [&] {
    if (machine().In(emu::kbc::kStatusPort) & emu::kbc::kStatusOutputFull) {
      taken.push_back(machine().In(emu::kbc::kDataPort));
    }
    // Without this end of interrupt the keyboard's request would stay in service and block the
    // codes that follow. The check of isr() below relies on it too.
    machine().Out(emu::pic::kCommandPort, emu::pic::kNonSpecificEoi);
  });
  machine().WriteVector(emu::kbc::kVector, lock);
  Type("a");
  keyboard().Type(kCtrlC);
  keyboard().TypeCtrlBreak();
  // In order: 1E 9E for 'a', 1D 2E AE 9D for Ctrl-C, and the last six for Ctrl-Break.
  EXPECT_EQ(taken, (std::vector<std::uint8_t>{0x1E, 0x9E, 0x1D, 0x2E, 0xAE, 0x9D, 0x1D,
                                              0xE0, 0x46, 0xE0, 0xC6, 0x9D}))
      << "presses and releases alike";
  EXPECT_FALSE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 0);
  EXPECT_FALSE(keyboard().ctrl_break_flag()) << "the BIOS never saw Ctrl-Break";
  EXPECT_EQ(machine().pic().isr(), 0);

  // With the BIOS back, the keys typed from then on arrive.
  machine().WriteVector(emu::kbc::kVector, bios);
  Type("b");
  ASSERT_TRUE(DosKeyWaiting());
  EXPECT_EQ(DosReadKey(), 'b');
}

TEST_F(KeyboardTest, CtrlCIsABreakFor0BhButAKeyFor07h) {
  DosSetBreakHandler(CountingBreakHandler);
  DosSetBreakCheck(false);  // 0Bh tests whatever the setting

  keyboard().Type(kCtrlC);
  EXPECT_EQ(DosReadKey(), kCtrlC);
  EXPECT_EQ(g_break_calls, 0);

  keyboard().Type(kCtrlC);
  EXPECT_FALSE(DosKeyWaiting()) << "the Ctrl-C is taken out";
  EXPECT_EQ(g_break_calls, 1);

  // Only a Ctrl-C at the front of the buffer is seen.
  Type("a");
  keyboard().Type(kCtrlC);
  EXPECT_TRUE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 1);
  EXPECT_EQ(DosReadKey(), 'a');
  // Reading 'a' brought the Ctrl-C to the front, so this test takes it out, calls the handler a
  // second time and finds no key behind it.
  EXPECT_FALSE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 2);
}

TEST_F(KeyboardTest, CtrlBreakEmptiesTheBufferAndIsSeenByTheNextBreakTest) {
  DosSetBreakHandler(CountingBreakHandler);
  Type("ab");
  // Throws away the 'a' and 'b' that were waiting and leaves a flag. The flag outlasts the 'c'
  // typed and read afterwards, until the first call that tests for a break clears it.
  keyboard().TypeCtrlBreak();
  EXPECT_TRUE(keyboard().bios_buffer().empty());
  EXPECT_TRUE(keyboard().ctrl_break_flag());
  Type("c");
  EXPECT_EQ(DosReadKey(), 'c') << "07h does not test";
  EXPECT_EQ(g_break_calls, 0);
  EXPECT_FALSE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 1);
  EXPECT_FALSE(keyboard().ctrl_break_flag());
}

TEST_F(KeyboardTest, ABreakHandlerThatSaysStopEndsTheRunWithCode130) {
  g_break_result = 0;
  DosSetBreakHandler(CountingBreakHandler);
  keyboard().Type(kCtrlC);
  // The statement runs in a child process, so the exit ends only the child and the fixture here
  // can still shut its PC down.
  EXPECT_EXIT(DosKeyWaiting(), ::testing::ExitedWithCode(Keyboard::kBreakExitCode), "");
}

TEST_F(KeyboardTest, WithoutAHandlerABreakEndsTheRunWithCode130) {
  keyboard().TypeCtrlBreak();
  EXPECT_EXIT(DosKeyWaiting(), ::testing::ExitedWithCode(Keyboard::kBreakExitCode), "");
}

TEST_F(KeyboardTest, OutputToAFileTestsForABreakOnlyWithBreakCheckingOn) {
  DosSetBreakHandler(CountingBreakHandler);
  DosSetBreakCheck(false);
  keyboard().Type(kCtrlC);
  EXPECT_EQ(DosWrite(kDosStdout, "x", 1), 1);
  EXPECT_EQ(g_break_calls, 0);
  DosSetBreakCheck(true);
  // The Ctrl-C left waiting by the first write is found now. The handler returns 1, so the write
  // goes on and 'y' still reaches the output.
  EXPECT_EQ(DosWrite(kDosStdout, "y", 1), 1);
  EXPECT_EQ(g_break_calls, 1);
  DosDirectOutput('z');  // 06h never tests
  keyboard().Type(kCtrlC);
  DosDirectOutput('z');
  EXPECT_EQ(g_break_calls, 1);
  EXPECT_EQ(Written(), "xyzz");
}

TEST_F(KeyboardTest, HostSigintIsCtrlBreakWhenStandardInputIsNoTerminal) {
  DosSetBreakHandler(CountingBreakHandler);
  Type("a");
  raise(SIGINT);
  // Gives the machine virtual time to turn the signal into Ctrl-Break and pass it to the BIOS,
  // which then drops the waiting 'a'.
  RunFor(20 * kMillisecond);
  EXPECT_TRUE(keyboard().ctrl_break_flag());
  EXPECT_TRUE(keyboard().bios_buffer().empty());
  EXPECT_FALSE(DosKeyWaiting());
  EXPECT_EQ(g_break_calls, 1);
}

TEST_F(KeyboardTest, ReadKeyWaitsWithInterruptsOnAndGivesTheCallerItsFlagBack) {
  // Only hands the codes to the controller, so the key is still on its way when the read begins.
  // It can arrive only through interrupt 9, so a read that left interrupts off would wait forever.
  keyboard().controller().Send(emu::ScanCodesForByte('q'));
  InterruptsDisable();
  EXPECT_EQ(DosReadKey(), 'q');
  EXPECT_FALSE(machine().interrupt_flag());
  InterruptsEnable();
}

TEST_F(KeyboardTest, A07hWaitAtEndOfInputEndsTheRunWith66) {
  // The pattern is anchored at both ends, so the message must be all that the child writes to
  // standard error.
  EXPECT_EXIT(DosReadKey(), ::testing::ExitedWithCode(Keyboard::kEndOfInputExitCode),
              "^tkw: the program waits for a key, but standard input has ended\n$");
}

TEST_F(KeyboardTest, Polling0BhAtEndOfInputEndsTheRunOnlyAfterAFewSeconds) {
  const emu::Nanoseconds start = machine().clock().Now();
  // Each poll moves the virtual clock forward, which is what ends this loop. It stops a second
  // short of the limit, so the run must still be alive.
  while (machine().clock().Now() - start < Keyboard::kEndOfInputPollLimit - kSecond) {
    ASSERT_FALSE(DosKeyWaiting());
  }
  // A key typed now still counts.
  Type("k");
  EXPECT_TRUE(DosKeyWaiting());
  EXPECT_EQ(DosReadKey(), 'k');
  EXPECT_EXIT(
      {
        for (;;) DosKeyWaiting();
      },
      ::testing::ExitedWithCode(Keyboard::kEndOfInputExitCode), "standard input has ended");
}

// ---- keys from a stream ---------------------------------------------------------------------

class StreamKeysTest : public KeyboardTest {
 protected:
  // Left empty because each test starts the PC itself, with its own bytes on the pipe.
  void SetUp() override {}
  // Counts the bytes the PC has not yet read from its standard input, without taking any.
  int Unread() {
    int count = 0;
    ioctl(input_read(), FIONREAD, &count);
    return count;
  }
};

TEST_F(StreamKeysTest, BytesAreReadOnDemandAndArriveThroughThe8042) {
  // The write end stays open, so an empty pipe means no key yet and not the end of input, until
  // EndInput closes it.
  Start(Output::kPipe, "xyz", /*input_ends=*/false);
  EXPECT_FALSE(DosKeyWaiting()) << "the byte just read is still on its way";
  EXPECT_EQ(Unread(), 2) << "one byte per request";
  RunFor(Keyboard8042::kScanCodeTime);
  EXPECT_TRUE(DosKeyWaiting());
  EXPECT_EQ(Unread(), 2) << "no read while a key waits";
  EXPECT_EQ(DosReadKey(), 'x');
  EXPECT_EQ(DosReadKey(), 'y');
  // Reading 'x' took nothing more from the pipe; the read of 'y' fetched one byte and left 'z'.
  EXPECT_EQ(Unread(), 1);
  EXPECT_EQ(DosReadKey(), 'z');
  EndInput();
  EXPECT_EXIT(DosReadKey(), ::testing::ExitedWithCode(Keyboard::kEndOfInputExitCode), "");
}

TEST_F(StreamKeysTest, TheSameInputGivesTheSameTimes) {
  std::vector<emu::Nanoseconds> times[2];
  for (auto& run : times) {
    Start(Output::kPipe, "Ab\x03", true);
    DosSetBreakHandler(CountingBreakHandler);
    while (run.size() < 2) {
      if (DosKeyWaiting()) {
        DosReadKey();
        run.push_back(machine().clock().Now());
      }
    }
    // Ends this PC and closes its descriptors before the next Start replaces them. The fixture's
    // own call later finds them at -1 and does nothing more.
    TearDown();
  }
  // The times are virtual, so the two runs must agree to the nanosecond, with no tolerance for the
  // host's speed.
  EXPECT_EQ(times[0], times[1]);
}

}  // namespace
}  // namespace tkw::test
