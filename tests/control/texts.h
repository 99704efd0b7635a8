// The program's own texts as they arrive in a DOS file (CR LF line ends),
// written out here independently of the code that prints them.
#ifndef TKW_TESTS_CONTROL_TEXTS_H
#define TKW_TESTS_CONTROL_TEXTS_H

#include <string>

namespace tkw::test {

// Supplies the expected output as constants that the tests join in the order a run prints them.
// Being inline, they can be included by several test sources and remain one object each. The
// pieces carry their own line ends, except the prompt and the settings screen that finishes with
// it, where the caller adds what follows.
inline const std::string kUsage =
    "Usage :\r\n\r\n"
    " tkw [/c=n] [/i=n] [/a=n] [/b=n] [/?]\r\n"
    "      /c=n : Com Port where n = 1,2,3,4\r\n"
    "      /i=n : IRQ Number where n = 2,3,4,5,7\r\n"
    "      /a=n : Port Base Addr where n = Hex Address of Port\r\n"
    "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200\r\n"
    "      /q   : Quiet switch for use with batch files\r\n"
    "      /?   : This message\r\n\r\n"
    "EXAMPLES   : The command to set TKW to com port 1 with a bit rate of 19200 :\r\n"
    "                  tkw /c=1 /b=19200 <cr>\r\n\r\n"
    "             The command to set a custom port at com port 3 address but an\r\n"
    "             IRQ at 2 :\r\n"
    "                  tkw /c=3 /i=2 <cr>\r\n\r\n";

inline const std::string kOk = " OK\r\n";

inline const std::string kBanner =
    "\r\nOrvane Modem Software Downloader\r\n"
    "Copyright (C) Orvane. All rights reserved.\r\n"
    "\r\nValidation sequence started...\r\n";

inline const std::string kValidationPassed = "Validation sequence passed!\r\n";

// No line end here: ExpectedOutput appends the CR LF that follows the answer.
inline const std::string kPrompt = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";

// Ends in three dots, unlike the message of status 23, so the two are not interchangeable.
inline const std::string kLookingForModem = "  Looking for modem...\r\n";

inline const std::string kHandshakeFailed = "  ERROR(15) Handshake failed\r\n";

inline const std::string kAborted = "Download Aborted by User\r\n";

// The settings screen up to and including the prompt.
inline std::string SettingsScreen(const std::string& port, const std::string& irq,
                                  const std::string& base, const std::string& rate) {
  // port and irq must bring their own leading space, as in " 2" or " CUSTOM", while base and rate
  // follow a space already in the text.
  return "\r\n\r\nCurrent Settings :\r\n\r\n"
         "  COM Port   :" + port + "\r\n"
         "  IRQ Number :" + irq + "\r\n"
         "  Base Addr  : 0x" + base + "\r\n"
         "  Bit Rate   : " + rate + " bps\r\n\r\n" + kPrompt;
}

}  // namespace tkw::test

#endif  // TKW_TESTS_CONTROL_TEXTS_H
