// The message each status code prints: the table PrintStatus reads, in a
// header of its own so that the host tools' catalogue is made from it too
// (generators/catalogue_gen.cpp).
#ifndef TKW_CONTROL_STATUS_MESSAGES_H
#define TKW_CONTROL_STATUS_MESSAGES_H

#include <stdint.h>

#include "control/status.h"

enum MessageKind : uint8_t {
  kMessageDefault,  // no text of its own
  kMessageLine,     // a fixed text, then one newline
  kMessageFormat,   // a format that takes the code and carries its newlines
};

struct StatusMessage {
  MessageKind Kind;
  const char* Text;
};

// The number 31 in this text is part of it: every code without a message of
// its own reads "ERROR(31)", whatever the code was.
inline constexpr char kDefaultMessage[] = "  ERROR(31) Unknown message encountered\n";

// Indexed by code - kFirstMessageCode.
inline constexpr StatusMessage kMessages[kLastMessageCode - kFirstMessageCode + 1] = {
    /* 1 */ {kMessageLine, "Download Aborted by User"},
    /* 2 */ {kMessageDefault, nullptr},
    /* 3 */ {kMessageLine, " OK"},
    /* 4 */ {kMessageFormat, "  ERROR(%02d) Unknown parameter in command line\n"},
    /* 5 */ {kMessageFormat, "  ERROR(%02d) Non Hexidecimal number\n"},
    /* 6 */ {kMessageFormat, "  ERROR(%02d) Syntax error in /A\n"},
    /* 7 */ {kMessageFormat, "  ERROR(%02d) Unsupported bit rate\n"},
    /* 8 */ {kMessageFormat, "  ERROR(%02d) Syntax error in /B\n"},
    /* 9 */ {kMessageFormat, "  ERROR(%02d) Unsupported COM port\n"},
    /* 10 */ {kMessageFormat, "  ERROR(%02d) Syntax error in /C\n"},
    /* 11 */ {kMessageFormat, "  ERROR(%02d) Unsupported IRQ number\n"},
    /* 12 */ {kMessageFormat, "  ERROR(%02d) Syntax error in /I\n"},
    /* 13 */ {kMessageFormat, "  ERROR(%02d) Modem not responding\n"},
    /* 14 */ {kMessageLine, "  Handshake complete"},
    /* 15 */ {kMessageFormat, "  ERROR(%02d) Handshake failed\n"},
    /* 16 */ {kMessageFormat, "  ERROR(%02d) Modem platform not compatible with TKW\n"},
    /* 17 */ {kMessageDefault, nullptr},
    /* 18 */ {kMessageFormat, "  ERROR(%02d) Modem target country not compatible with TKW\n"},
    /* 19 */ {kMessageDefault, nullptr},
    /* 20 */ {kMessageLine, "  Modem reports successful download!"},
    /* 21 */ {kMessageLine, "  Erasing *FLASH* memory"},
    /* 22 */ {kMessageLine, "  Erasure complete!"},
    // Without the dots of the line printed before each handshake.
    /* 23 */ {kMessageLine, "  Looking for modem"},
    /* 24 */ {kMessageFormat, "  ERROR(%02d) Modem reports bad line checksum\n"},
    /* 25 */ {kMessageFormat, "  ERROR(%02d) Modem reports bad CRC\n"},
    /* 26 */ {kMessageFormat, "  ERROR(%02d) Modem reports inter-gap timeout\n"},
    /* 27 */ {kMessageFormat, "  ERROR(%02d) Modem reports block erase error\n"},
    /* 28 */ {kMessageFormat, "  ERROR(%02d) Modem reports write error\n"},
    /* 29 */ {kMessageFormat, "  ERROR(%02d) Modem reports bad programming voltage\n"},
    /* 30 */ {kMessageFormat, "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n"},
};

// The code's entry, or nullptr for a code outside the table.
constexpr const StatusMessage* StatusMessageOf(StatusCode code) {
  return code >= kFirstMessageCode && code <= kLastMessageCode
             ? &kMessages[code - kFirstMessageCode]
             : nullptr;
}

// How the program prints `code`, through `out`: out.Line(text) for a text
// and then one newline, out.Format(format, code) for a format that takes the
// code and carries its newlines. PrintStatus and the host's copies of what
// it prints all go through here, so that they cannot differ.
template <typename Out>
void WriteStatus(StatusCode code, Out& out) {
  const StatusMessage* message = StatusMessageOf(code);
  const MessageKind kind = message != nullptr ? message->Kind : kMessageDefault;
  switch (kind) {
    case kMessageLine:
      out.Line(message->Text);
      break;
    case kMessageFormat:
      out.Format(message->Text, code);
      break;
    case kMessageDefault:
      out.Line(kDefaultMessage);
      break;
  }
}

#endif  // TKW_CONTROL_STATUS_MESSAGES_H
