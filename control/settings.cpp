#include "control/settings.h"

#include "console/console.h"

SettingsRecord Settings = kDefaultSettings;

const char kRightsNotice[] = "Copyright (C) Orvane. All rights reserved.";

namespace {

constexpr char kSwitchPrefix = '/';
constexpr char kValueMark = '=';
constexpr unsigned kHexDigitBits = 4;
constexpr uint8_t kHexLetterBase = 10;

struct PortPreset {
  char Key;
  uint8_t PortNumber;
  uint8_t IrqNumber;
  uint16_t BasePort;
};

const PortPreset kPortPresets[] = {
    {'1', 1, 4, 0x3F8},
    {'2', 2, 3, 0x2F8},
    {'3', 3, 4, 0x3E8},
    {'4', 4, 3, 0x2E8},
};

// Line 6 is refused: on a PC it is the diskette controller's.
const char kIrqKeys[] = "23457";

const char kCreditsLetters[] = "ORV";
constexpr int kCreditsLength = 3;
constexpr uint16_t kCtrlC = 0x03;

struct CreditsText {
  uint8_t Column;
  uint8_t Row;
  uint8_t Attribute;
  const char* Text;
};

// Light cyan on magenta, bright white on red, bright white, yellow, green,
// light red, bright white (all others on black).
const CreditsText kCreditsPage[] = {
    {20, 1, 0x5B, "Orvane Modem Software Downloader"},
    {33, 2, 0x4F, " Version 1.00 "},
    {8, 4, 0x0F, kRightsNotice},
    {8, 7, 0x0E, "Written for the modem family's serial flash loader."},
    {8, 9, 0x02, "Runs on DOS and on the emulated PC that comes with it."},
    {8, 11, 0x0C, "Thanks to everyone who tested it on real lines."},
    {2, 25, 0x0F, "Hit any key..."},
};

const char* const kUsageText[] = {
    "Usage :\n",
    " tkw [/c=n] [/i=n] [/a=n] [/b=n] [/?]",
    "      /c=n : Com Port where n = 1,2,3,4",
    "      /i=n : IRQ Number where n = 2,3,4,5,7",
    "      /a=n : Port Base Addr where n = Hex Address of Port",
    "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200",
    "      /q   : Quiet switch for use with batch files",
    "      /?   : This message\n",
    "EXAMPLES   : The command to set TKW to com port 1 with a bit rate of 19200 :",
    "                  tkw /c=1 /b=19200 <cr>\n",
    "             The command to set a custom port at com port 3 address but an",
    "             IRQ at 2 :",
    "                  tkw /c=3 /i=2 <cr>\n",
};

char UpperCase(char character) {
  if (character >= 'a' && character <= 'z') {
    return static_cast<char>(character - 'a' + 'A');
  }
  return character;
}

// The digit's value, or -1 when the character is not a hexadecimal digit.
int HexDigit(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  const char upper = UpperCase(character);
  if (upper >= 'A' && upper <= 'F') return upper - 'A' + kHexLetterBase;
  return -1;
}

// `value` points just past the letter.
StatusCode BasePortSwitch(const char* value) {
  if (*value != kValueMark) return kStatusSyntaxA;
  ++value;
  StatusCode result = kStatusGoOn;
  for (const char* p = value; *p != '\0'; ++p) {
    if (HexDigit(*p) < 0) {
      result = kStatusNonHexadecimal;
      break;
    }
  }
  // The number is read in 16 bits, so digits beyond the fourth push the
  // first ones out: a longer number keeps its last four digits.
  bool any_digit = false;
  uint16_t port = 0;
  for (const char* p = value; HexDigit(*p) >= 0; ++p) {
    port = static_cast<uint16_t>((port << kHexDigitBits) | HexDigit(*p));
    any_digit = true;
  }
  if (any_digit) Settings.BasePort = port;
  Settings.PortNumber = kCustomPort;
  return result;
}

StatusCode BitRateSwitch(const char* value) {
  if (*value != kValueMark) return kStatusSyntaxB;
  ++value;
  for (const RatePreset& preset : kRatePresets) {
    bool equal = true;
    for (int i = 0; i < kRateKeyLength && equal; ++i) {
      // A value that ends early compares its NUL with a digit and differs,
      // so nothing past the end of the argument is read.
      equal = value[i] == preset.Key[i];
    }
    if (equal) {
      Settings.RateHundreds = preset.RateHundreds;
      Settings.Divisor = preset.Divisor;
      return kStatusGoOn;
    }
  }
  return kStatusUnsupportedRate;
}

StatusCode ComPortSwitch(const char* value) {
  if (*value != kValueMark) return kStatusSyntaxC;
  for (const PortPreset& preset : kPortPresets) {
    if (value[1] == preset.Key) {
      Settings.PortNumber = preset.PortNumber;
      Settings.IrqNumber = preset.IrqNumber;
      Settings.BasePort = preset.BasePort;
      return kStatusGoOn;
    }
  }
  return kStatusUnsupportedPort;
}

StatusCode IrqSwitch(const char* value) {
  Settings.PortNumber = kCustomPort;
  if (*value != kValueMark) return kStatusSyntaxI;
  const char key = value[1];
  for (const char* p = kIrqKeys; *p != '\0'; ++p) {
    if (key == *p) {
      Settings.IrqNumber = static_cast<uint8_t>(key - '0');
      return kStatusGoOn;
    }
  }
  return kStatusUnsupportedIrq;
}

}  // namespace

StatusCode ParseSwitch(const char* argument) {
  if (argument[0] != kSwitchPrefix) return kStatusUnknownParameter;
  const char* letter = argument + 1;
  switch (UpperCase(*letter)) {
    case '?':
      return ShowUsage();
    case 'A':
      return BasePortSwitch(letter + 1);
    case 'B':
      return BitRateSwitch(letter + 1);
    case 'C':
      return ComPortSwitch(letter + 1);
    case 'I':
      return IrqSwitch(letter + 1);
    case 'O':
      return ShowCredits(letter);
    case 'P':
      Settings.SkipConfirm = 1;
      return kStatusGoOn;
    case 'Q':
      Settings.Verbose = 0;
      return kStatusGoOn;
    default:
      return kStatusUnknownParameter;
  }
}

StatusCode ShowUsage() {
  for (const char* line : kUsageText) ConsolePutLine(line);
  return kStatusShown;
}

StatusCode ShowCredits(const char* fromLetter) {
  for (int i = 0; i < kCreditsLength; ++i) {
    // Stops at the end of the argument: its NUL never equals a letter.
    if (UpperCase(fromLetter[i]) != kCreditsLetters[i]) return kStatusShown;
  }
  ConsoleSetBackground(kColourBlack);
  ConsoleClear();
  for (const CreditsText& text : kCreditsPage) {
    ConsoleGotoXY(text.Column, text.Row);
    ConsoleSetAttribute(text.Attribute);
    ConsoleWrite(text.Text);
  }
  // Any whole key closes the page, but Ctrl-C does not: most DOS versions
  // catch it in the key test and call the break handler, some hand it on as
  // 03h, and the page must behave alike on both.
  for (;;) {
    while (ConsoleKeyPressed() == 0) {
    }
    if (ConsoleReadWholeKey() != kCtrlC) break;
  }
  ConsoleRestoreMode();
  ConsoleClear();
  return kStatusShown;
}

StatusCode ConfirmSettings() {
  ConsolePrintf("\n\nCurrent Settings :\n\n");
  if (Settings.PortNumber == kCustomPort) {
    ConsolePrintf("  COM Port   : CUSTOM\n");
  } else {
    ConsolePrintf("  COM Port   :%2d\n", static_cast<int>(Settings.PortNumber));
  }
  ConsolePrintf("  IRQ Number :%2d\n", static_cast<int>(Settings.IrqNumber));
  ConsolePrintf("  Base Addr  : 0x%3X\n", static_cast<unsigned>(Settings.BasePort));
  ConsolePrintf("  Bit Rate   : %ld bps\n\n",
                static_cast<long>(Settings.RateHundreds) * kBitsPerHundred);
  ConsolePrintf("DOWNLOAD USING THESE SETTINGS? (Y/N) : ");
  for (;;) {
    const uint16_t key = ConsoleReadWholeKey();
    // A function key's scan code may equal a letter (Shift-F6 is 59h, "Y"),
    // but such a key is never an answer.
    if (key >= kConsoleExtendedKey) continue;
    const char answer = UpperCase(static_cast<char>(key));
    if (answer == 'N' || answer == 'Y') {
      ConsoleEchoChar(static_cast<uint8_t>(answer));
      ConsolePutLine("");
      return answer == 'Y' ? kStatusLookingForModem : kStatusAbortedByUser;
    }
  }
}
