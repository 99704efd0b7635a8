// The keyboard lock on a whole emulated PC: the BIOS's own handler before
// and after it, so that what the lock swallows shows in what the BIOS does
// with the keys typed once it is gone.
#include <string>
#include <vector>

#include "driver/bios_keyboard_data.h"
#include "driver/ticks.h"
#include "support/pc_fixture.h"

namespace tkw::test {
namespace {

using Codes = std::vector<std::uint8_t>;

class KeyboardLockTest : public PcTest {
 protected:
  std::uint8_t Flags(std::uint16_t offset) { return pc().machine().ReadBiosData(offset); }
  // No modifier held, and 0040:0096 holding `status3`.
  void ClearModifiers(std::uint8_t status3) {
    pc().machine().WriteBiosData(bios_data::kShiftFlags, 0);
    pc().machine().WriteBiosData(bios_data::kShiftFlags2, 0);
    pc().machine().WriteBiosData(bios_data::kKeyboardStatus3, status3);
  }
  std::string ReadAll() {
    std::string text;
    while (ConsoleKeyPressed() != 0) text.push_back(static_cast<char>(ConsoleReadKey()));
    return text;
  }
};

TEST_F(KeyboardLockTest, ModifiersLetGoWhileLockedAreNotHeldAfterwards) {
  const struct {
    const char* name;
    Codes before;  // to the BIOS, then the key it gave is read
    Codes locked;  // swallowed by the lock
    std::uint8_t flags, flags2, status3;
    std::string typed_after;  // "dir /w" comes out as this
  } cases[] = {
      // The prompt answered with Shift-Y, Shift let go once the lock is in.
      {"left Shift", {0x2A, 0x15, 0x95}, {0xAA}, 0, 0, 0, "dir /w"},
      {"right Shift", {0x36, 0x15, 0x95}, {0xB6}, 0, 0, 0, "dir /w"},
      {"left Ctrl", {0x1D}, {0x9D}, 0, 0, 0, "dir /w"},
      {"right Ctrl", {0xE0, 0x1D}, {0xE0, 0x9D}, 0, 0, 0, "dir /w"},
      {"left Alt", {0x38}, {0xB8}, 0, 0, 0, "dir /w"},
      {"right Alt", {0xE0, 0x38}, {0xE0, 0xB8}, 0, 0, 0, "dir /w"},
      {"one Ctrl of two", {0x1D, 0xE0, 0x1D}, {0x9D}, 0x04, 0, 0x04, ""},
      // Held when the lock goes: still held, as the hands are.
      {"Shift pressed while locked", {}, {0x2A}, 0x02, 0, 0, "DIR ?W"},
      {"both Shifts, one let go", {0x2A, 0x36}, {0xAA}, 0x01, 0, 0, "DIR ?W"},
      {"a grey key's fake shifts", {0x2A}, {0xE0, 0xAA, 0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0x2A},
       0x02, 0, 0, "DIR ?W"},
      {"Pause's Ctrl code", {}, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, 0, 0, 0, "dir /w"},
      {"ordinary keys", {}, {0x1E, 0x9E, 0x3B, 0xBB}, 0, 0, 0, "dir /w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc().keyboard().Press(c.before);
    (void)ReadAll();
    KeyboardLockInstall();
    pc().keyboard().Press(c.locked);
    EXPECT_EQ(ConsoleKeyPressed(), 0) << "every keystroke is discarded";
    KeyboardLockRemove();
    EXPECT_EQ(Flags(bios_data::kShiftFlags), c.flags);
    EXPECT_EQ(Flags(bios_data::kShiftFlags2), c.flags2);
    EXPECT_EQ(Flags(bios_data::kKeyboardStatus3), c.status3 | bios_data::kEnhancedKeyboard);
    if (!c.typed_after.empty()) {
      Type("dir /w");
      EXPECT_EQ(ReadAll(), c.typed_after);
    }
    ClearModifiers(bios_data::kEnhancedKeyboard);
  }
}

// A PC whose BIOS found no 101/102-key keyboard: 0040:0096 is not the
// keyboard's, so the lock never writes it nor takes its bits for a right
// Ctrl or Alt. That BIOS takes no notice of E0h and counts the code after it
// as the key itself, and the lock keeps the left-hand flags as it does.
TEST_F(KeyboardLockTest, WithoutTheEnhancedKeyboardTheLockFollowsTheLeftHandFlagsAlone) {
  // Bit 4 clear, every other bit set, among them the right Ctrl's and Alt's.
  constexpr std::uint8_t kNotTheKeyboards =
      static_cast<std::uint8_t>(~bios_data::kEnhancedKeyboard);
  const struct {
    const char* name;
    Codes before;  // to the BIOS, then the key it gave is read
    Codes locked;  // swallowed by the lock
    std::uint8_t flags, flags2;
    std::string typed_after;  // "dir /w" comes out as this
  } cases[] = {
      {"left Ctrl let go", {0x1D}, {0x9D}, 0, 0, "dir /w"},
      {"left Alt let go", {0x38}, {0xB8}, 0, 0, "dir /w"},
      {"a right Ctrl is the one Ctrl", {0xE0, 0x1D}, {0xE0, 0x9D}, 0, 0, "dir /w"},
      {"a right Alt is the one Alt", {0xE0, 0x38}, {0xE0, 0xB8}, 0, 0, "dir /w"},
      {"right Ctrl pressed while locked", {}, {0xE0, 0x1D}, 0x04, 0x01, ""},
      {"right Alt pressed while locked", {}, {0xE0, 0x38}, 0x08, 0x02, ""},
      {"Shift across a grey key's fake shifts", {0x2A}, {0xE0, 0xAA, 0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0x2A},
       0x02, 0, "DIR ?W"},
      {"Shift let go", {0x2A}, {0xAA}, 0, 0, "dir /w"},
      {"ordinary keys", {}, {0x1E, 0x9E, 0x3B, 0xBB}, 0, 0, "dir /w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc().machine().WriteBiosData(bios_data::kKeyboardStatus3, kNotTheKeyboards);
    pc().keyboard().Press(c.before);
    (void)ReadAll();
    KeyboardLockInstall();
    pc().keyboard().Press(c.locked);
    EXPECT_EQ(ConsoleKeyPressed(), 0) << "every keystroke is discarded";
    KeyboardLockRemove();
    EXPECT_EQ(Flags(bios_data::kShiftFlags), c.flags);
    EXPECT_EQ(Flags(bios_data::kShiftFlags2), c.flags2);
    EXPECT_EQ(Flags(bios_data::kKeyboardStatus3), kNotTheKeyboards) << "0040:0096 was written";
    if (!c.typed_after.empty()) {
      Type("dir /w");
      EXPECT_EQ(ReadAll(), c.typed_after);
    }
    ClearModifiers(kNotTheKeyboards);
  }
}

TEST_F(KeyboardLockTest, APrefixSwallowedJustBeforeTheLockGoesDoesNotOutliveIt) {
  // The lock's own record of a prefix starts clear each time it goes in.
  KeyboardLockInstall();
  pc().keyboard().Press({0xE0});
  KeyboardLockRemove();
  pc().keyboard().Press({0x2A});
  KeyboardLockInstall();
  pc().keyboard().Press({0xAA});
  KeyboardLockRemove();
  EXPECT_EQ(Flags(bios_data::kShiftFlags), 0) << "a real Shift release, not a fake one";
}

}  // namespace
}  // namespace tkw::test
