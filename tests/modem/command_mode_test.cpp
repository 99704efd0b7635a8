#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/command_mode.h"
#include "modem/flash.h"
#include "payload/firmware_layout.h"

namespace tkw::modem {
namespace {

constexpr char kId[] = "ORVANE MODEM FIRMWARE V2.31";
constexpr char kDate[] = "1998-06-12";

FlashMemory FlashWithHeader() {
  FlashMemory flash;
  std::string id_field(kId);
  id_field.resize(firmware::kIdFieldBytes, '\0');
  for (std::size_t i = 0; i < id_field.size(); ++i) {
    flash.Program(firmware::kCodeIdAddress + static_cast<std::uint32_t>(i),
                  static_cast<std::uint8_t>(id_field[i]));
  }
  std::string date_field(kDate);
  date_field.resize(firmware::kDateFieldBytes, '\0');
  for (std::size_t i = 0; i < date_field.size(); ++i) {
    flash.Program(firmware::kCodeDateAddress + static_cast<std::uint32_t>(i),
                  static_cast<std::uint8_t>(date_field[i]));
  }
  return flash;
}

std::string Feed(CommandInterpreter& interpreter, const std::string& text) {
  std::string reply;
  for (char c : text) reply += interpreter.Take(static_cast<std::uint8_t>(c));
  return reply;
}

struct Exchange {
  std::string sent;
  std::string answered;
};

struct ConversationCase {
  const char* name;
  std::vector<Exchange> exchanges;
};

class ConversationTest : public ::testing::TestWithParam<ConversationCase> {};

TEST_P(ConversationTest, AnswersLikeAHayesModem) {
  const FlashMemory flash = FlashWithHeader();
  CommandInterpreter interpreter(flash);
  for (const Exchange& exchange : GetParam().exchanges) {
    EXPECT_EQ(Feed(interpreter, exchange.sent), exchange.answered)
        << "after sending \"" << exchange.sent << "\"";
  }
}

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, ConversationTest,
    ::testing::Values(
        ConversationCase{"At", {{"AT\r", "AT\r" + kOk}, {"at\r", "at\r" + kOk}}},
        ConversationCase{"Identification",
                         {{"ATI\r", "ATI\r\r\n" + std::string(kId) + "\r\n" + kOk},
                          {"ATI0\r", "ATI0\r\r\n" + std::string(kId) + "\r\n" + kOk},
                          {"ATI1\r", "ATI1\r\r\n" + std::string(kDate) + "\r\n" + kOk},
                          {"ATI9\r", "ATI9\r" + kError}}},
        ConversationCase{"EchoOffAndBack",
                         {{"ATE0\r", "ATE0\r" + kOk},
                          {"AT\r", kOk},
                          {"ATE1\r", kOk},
                          {"AT\r", "AT\r" + kOk}}},
        ConversationCase{"ResetRestoresEcho",
                         {{"ATE0\r", "ATE0\r" + kOk}, {"ATZ\r", kOk}, {"AT\r", "AT\r" + kOk}}},
        ConversationCase{"FactoryDefaultsRestoreRegisters",
                         {{"ATS0=2\r", "ATS0=2\r" + kOk},
                          {"ATS0?\r", "ATS0?\r\r\n002\r\n" + kOk},
                          {"AT&F\r", "AT&F\r" + kOk},
                          {"ATS0?\r", "ATS0?\r\r\n000\r\n" + kOk}}},
        ConversationCase{"Registers",
                         {{"ATS7?\r", "ATS7?\r\r\n050\r\n" + kOk},
                          {"ATS7=255\r", "ATS7=255\r" + kOk},
                          {"ATS7=256\r", "ATS7=256\r" + kError},
                          {"ATS28=1\r", "ATS28=1\r" + kError},
                          {"ATS7\r", "ATS7\r" + kError},
                          {"ATS7?\r", "ATS7?\r\r\n255\r\n" + kOk}}},
        ConversationCase{"SeveralCommandsInOneLine",
                         {{"AT E0 S0=1 L2 M1 X4\r", "AT E0 S0=1 L2 M1 X4\r" + kOk},
                          {"ATS0?\r", "\r\n001\r\n" + kOk}}},
        ConversationCase{"Errors",
                         {{"ATD5551234\r", "ATD5551234\r" + kError},
                          {"ATL9\r", "ATL9\r" + kError},
                          {"HELLO\r", "HELLO\r" + kError},
                          {"AT&Q\r", "AT&Q\r" + kError},
                          {"AT\r", "AT\r" + kOk}}},
        ConversationCase{"EmptyLineGetsNoReply", {{"\r", "\r"}, {"  \r", "  \r"}}},
        ConversationCase{"BackspaceAndLineFeeds",
                         {{"ATX\bI\r\n", "ATX\bI\r\r\n" + std::string(kId) + "\r\n" + kOk + "\n"}}},
        ConversationCase{"LineTooLong",
                         {{"AT" + std::string(39, 'E') + "\r", "AT" + std::string(39, 'E') + "\r" + kError},
                          {"AT\r", "AT\r" + kOk}}},
        ConversationCase{"NumericAndQuietResults",
                         {{"ATV0\r", "ATV0\r0\r"},
                          {"ATI\r", "ATI\r" + std::string(kId) + "\r\n0\r"},
                          {"ATX\r", "ATX\r0\r"},
                          {"ATQ\r", "ATQ\r0\r"},
                          {"ATV1Q1\r", "ATV1Q1\r"},
                          {"ATE7\r", "ATE7\r"},
                          {"ATQ0\r", "ATQ0\r" + kOk}}}),
    [](const auto& info) { return info.param.name; });

TEST(CommandModeTest, KeepsEveryLineItWasGiven) {
  const FlashMemory flash = FlashWithHeader();
  CommandInterpreter interpreter(flash);
  Feed(interpreter, "ATZ\rAT&F\r\rATI\r");
  EXPECT_EQ(interpreter.lines(), (std::vector<std::string>{"ATZ", "AT&F", "", "ATI"}));
}

TEST(CommandModeTest, IdentificationStopsAtTheEndOfTheField) {
  // A name that fills its field has no terminator; the next cell is not
  // part of it.
  FlashMemory flash;
  for (std::uint32_t i = 0; i < firmware::kIdFieldBytes + 4; ++i) {
    flash.Program(firmware::kCodeIdAddress + i, 'A');
  }
  CommandInterpreter interpreter(flash);
  EXPECT_EQ(Feed(interpreter, "ATI\r"),
            "ATI\r\r\n" + std::string(firmware::kIdFieldBytes, 'A') + "\r\n" + kOk);
}

TEST(FlashTest, ProgrammingOnlyClearsBits) {
  FlashMemory flash;
  EXPECT_TRUE(flash.Program(0x12345, 0xF0));
  EXPECT_TRUE(flash.Program(0x12345, 0x30));
  EXPECT_FALSE(flash.Program(0x12345, 0x0F));
  EXPECT_EQ(flash.Read(0x12345), 0x00);
  flash.Erase(0x12000, 0x13000);
  EXPECT_EQ(flash.Read(0x12345), FlashMemory::kErased);
  // Addresses wrap at 1 MiB, as a real-mode address past the top does.
  EXPECT_TRUE(flash.Program(FlashMemory::kSize + 5, 0x42));
  EXPECT_EQ(flash.Read(5), 0x42);
}

}  // namespace
}  // namespace tkw::modem
