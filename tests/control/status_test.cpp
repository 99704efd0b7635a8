// The message of every status code, byte for byte.
#include <string>
#include <vector>

#include "program/program.h"
#include "support/pc_fixture.h"
#include "texts.h"

namespace tkw::test {
namespace {

// Pins down what a status code turns into: the text PrintStatus writes and the exit code
// ProgramExitCode returns. One table pairs codes with their exact text, and a fixture test walks
// it, printing each code and comparing the captured output. The exit codes have a table of their
// own and need no fixture. Codes without a message share kDefault, which shows 31 whichever code
// was passed.
const std::string kDefault = "  ERROR(31) Unknown message encountered\r\n\r\n";

struct MessageCase {
  StatusCode code;
  std::string output;
};

// Built at startup from kAborted and kUsage, so texts.h must be included above it for those
// strings to be ready. Within 1 to 30, codes 2, 17 and 19 are expected to print the default.
const std::vector<MessageCase> kMessageCases = {
    {1, kAborted + kUsage},
    {2, kDefault},
    {3, " OK\r\n"},
    {4, "  ERROR(04) Unknown parameter in command line\r\n"},
    {5, "  ERROR(05) Non Hexidecimal number\r\n"},
    {6, "  ERROR(06) Syntax error in /A\r\n"},
    {7, "  ERROR(07) Unsupported bit rate\r\n"},
    {8, "  ERROR(08) Syntax error in /B\r\n"},
    {9, "  ERROR(09) Unsupported COM port\r\n"},
    {10, "  ERROR(10) Syntax error in /C\r\n"},
    {11, "  ERROR(11) Unsupported IRQ number\r\n"},
    {12, "  ERROR(12) Syntax error in /I\r\n"},
    {13, "  ERROR(13) Modem not responding\r\n"},
    {14, "  Handshake complete\r\n"},
    {15, "  ERROR(15) Handshake failed\r\n"},
    {16, "  ERROR(16) Modem platform not compatible with TKW\r\n"},
    {17, kDefault},
    {18, "  ERROR(18) Modem target country not compatible with TKW\r\n"},
    {19, kDefault},
    {20, "  Modem reports successful download!\r\n"},
    {21, "  Erasing *FLASH* memory\r\n"},
    {22, "  Erasure complete!\r\n"},
    {23, "  Looking for modem\r\n"},
    {24, "  ERROR(24) Modem reports bad line checksum\r\n"},
    {25, "  ERROR(25) Modem reports bad CRC\r\n"},
    {26, "  ERROR(26) Modem reports inter-gap timeout\r\n"},
    {27, "  ERROR(27) Modem reports block erase error\r\n"},
    {28, "  ERROR(28) Modem reports write error\r\n"},
    {29, "  ERROR(29) Modem reports bad programming voltage\r\n"},
    {30, "  ERROR(30) Modem code is corrupted\r\nProgram terminated\r\n"},
    // Outside the table: the default, with 31 whatever the code.
    {0, kDefault},
    {31, kDefault},
    {32, kDefault},
    {255, kDefault},
    {-1, kDefault},
    {-32768, kDefault},
    {32767, kDefault},
};

using StatusMessageTest = PcTest;

TEST_F(StatusMessageTest, EveryCodePrintsItsMessage) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    PrintStatus(c.code);
    // Nothing else clears the capture between rows, so this relies on Output() giving just the
    // text printed since its last call.
    EXPECT_EQ(Output(), c.output);
  }
}

// Only success ends with 0: a status whose low eight bits are 0 ends with
// 31, the code its message shows.
TEST(ProgramExitCodeTest, SuccessIsZeroAndEveryOtherStatusItsLowEightBits) {
  // 276 is 256 + 20 and ends with 20, not 0, so success is judged on the whole status before the
  // low byte is taken.
  const struct {
    StatusCode status;
    int exit_code;
  } cases[] = {
      {20, 0}, {1, 1}, {3, 3}, {13, 13}, {30, 30}, {32, 32}, {0, 31},
      {-1, 255}, {-20, 236}, {255, 255}, {256, 31}, {276, 20}, {-32768, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramExitCode(c.status), c.exit_code) << "status " << c.status;
  }
}

}  // namespace
}  // namespace tkw::test
