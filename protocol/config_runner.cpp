#include "protocol/config_runner.h"

#include "console/console.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "protocol/text_file.h"

namespace {
constexpr char kConfigFileName[] = "orv.cfg";

// The runner's time limits, in ticks.
constexpr uint16_t kOverallTicks = 252;
constexpr uint16_t kStartDelayTicks = 72;  // the modem restarts meanwhile
constexpr uint16_t kReplyStartTicks = 9;
constexpr uint16_t kReplySilenceTicks = 18;
constexpr uint16_t kNextLineTicks = 180;

// One read takes at most 79 characters; the 80th place is kept for the
// carriage return a line without a line feed gets.
constexpr uint16_t kLineBufferSize = 80;
constexpr uint16_t kReadSize = kLineBufferSize - 1;
constexpr char kCommandEnd = '\r';
constexpr char kLineEnd = '\n';

TextFile ConfigFile;
char LineBuffer[kLineBufferSize];

uint16_t Length(const char* text) {
  uint16_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Queues the line's characters, each once and in order, while the overall
// limit lasts; past it the rest is dropped.
void SendLine(uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    while (SerialTxPending() > kTxPendingLimit) {
      if (TimeoutCountdown == 0) return;
      SerialStartTransmit();
    }
    if (TimeoutCountdown == 0) return;
    (void)SerialPutByte(static_cast<uint8_t>(LineBuffer[i]));
  }
}

// Echoes the modem's reply until it has been silent long enough; each reply
// byte renews the overall limit.
void EchoReply() {
  uint8_t byte = 0;
  QuietCountdown = kReplyStartTicks;
  while (TimeoutCountdown != 0) {
    // A line whose tail waits behind an XOFF must still reach the modem once
    // the XON has come: only the main flow restarts the transmitter.
    SerialStartTransmit();
    while (QuietCountdown != 0 && SerialGetByte(byte)) {
      ConsolePutChar(byte);
      QuietCountdown = kReplySilenceTicks;
      TimeoutCountdown = kNextLineTicks;
    }
    if (QuietCountdown == 0) {
      TimeoutCountdown = kNextLineTicks;
      return;
    }
  }
}
}  // namespace

void RunConfigFile() {
  if (!TextFileOpen(ConfigFile, kConfigFileName)) return;
  ConsolePutLine("\nWAITING FOR MODEM TO RESET...");
  TimeoutCountdown = kOverallTicks;
  DelayCountdown = kStartDelayTicks;
  while (DelayCountdown != 0) {
  }
  ConsolePutLine("Now running configuration file...\n");

  while (TimeoutCountdown != 0) {
    if (!TextFileReadLine(ConfigFile, LineBuffer, kLineBufferSize)) break;
    // Only a line feed becomes the command's carriage return: a last line
    // without one, or a piece of a line too long for one read, gets the
    // carriage return after its last character, so the modem receives every
    // character of the file. A line that starts with a NUL sends nothing.
    uint16_t length = Length(LineBuffer);
    if (length >= 1) {
      if (LineBuffer[length - 1] == kLineEnd) {
        LineBuffer[length - 1] = kCommandEnd;
      } else {
        // A line exactly as long as one read: its line feed is the
        // command's end, not an empty command of its own.
        if (length == kReadSize) (void)TextFileTakeLineFeed(ConfigFile);
        LineBuffer[length++] = kCommandEnd;
      }
    }
    SendLine(length);
    EchoReply();
  }
  TextFileClose(ConfigFile);
}
