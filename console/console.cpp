#include "console/console.h"

namespace {

constexpr uint8_t kCarriageReturn = '\r';
constexpr uint8_t kLineFeed = '\n';

// Cursor scan lines of a colour text mode; a start line with bit 5 set
// switches the cursor off.
constexpr uint8_t kCursorNormalStart = 6;
constexpr uint8_t kCursorNormalEnd = 7;
constexpr uint8_t kCursorOffStart = 0x20;
constexpr uint8_t kCursorOffEnd = 0;

// Attribute byte: bits 4 to 6 the background, bit 7 blink or bright
// background, which a background change leaves alone.
constexpr uint8_t kBackgroundShift = 4;
constexpr uint8_t kBackgroundMask = 0x70;
constexpr uint8_t kColourMask = 0x07;

// What the screen looks like before ConsoleInit has looked: a colour text
// mode in light grey on black.
constexpr uint8_t kDefaultTextMode = 3;
constexpr uint8_t kDefaultAttribute = 0x07;

// Standard output. Whether it is the console is asked once, on first use, as
// a C runtime does; ConsoleInit asks again.
uint8_t StreamBuffer[kStreamBlockSize];
uint16_t StreamCount;
bool StreamReady;
bool StreamUnbuffered;
// A break handler may run while a block is being written (DOS tests for a
// break on console output) and use the key services, which flush: the
// nested flush must not write the same block a second time.
bool StreamWriting;

uint8_t StartMode = kDefaultTextMode;
uint8_t StartAttribute = kDefaultAttribute;
uint8_t TextAttribute = kDefaultAttribute;

void StreamPrepare() {
  if (!StreamReady) {
    StreamUnbuffered = DosIsCharacterDevice(kDosStdout);
    StreamReady = true;
  }
}

void StreamWriteOut() {
  if (StreamWriting || StreamCount == 0) return;
  StreamWriting = true;
  // A short write (a full disk) loses the rest of the block, as the C
  // runtime's stream does; there is no one to report it to.
  (void)DosWrite(kDosStdout, StreamBuffer, StreamCount);
  StreamCount = 0;
  StreamWriting = false;
}

void StreamPutByte(uint8_t byte) {
  if (StreamCount == kStreamBlockSize) StreamWriteOut();
  // Only reachable when a break handler writes while a block is going out:
  // the byte is dropped rather than written past the buffer.
  if (StreamCount == kStreamBlockSize) return;
  StreamBuffer[StreamCount++] = byte;
}

void StreamPut(uint8_t byte) {
  if (byte == kLineFeed) StreamPutByte(kCarriageReturn);
  StreamPutByte(byte);
}

void StreamPutText(const char* text) {
  while (*text != '\0') StreamPut(static_cast<uint8_t>(*text++));
}

// The end of every call that writes to the stream: on the console the text
// must be on the screen before the call returns.
void StreamEndCall() {
  if (StreamUnbuffered) StreamWriteOut();
}

void PutFormatted(char character, void* /*context*/) {
  StreamPut(static_cast<uint8_t>(character));
}

}  // namespace

void ConsoleInit() {
  StartMode = VideoGetMode();
  StartAttribute = VideoReadAttribute();
  TextAttribute = StartAttribute;
  StreamCount = 0;
  StreamWriting = false;
  StreamReady = false;
  StreamPrepare();
}

void ConsoleFlush() { StreamWriteOut(); }

void ConsolePutLine(const char* text) {
  StreamPrepare();
  StreamPutText(text);
  StreamPut(kLineFeed);
  StreamEndCall();
}

void ConsolePrintf(const char* format, ...) {
  StreamPrepare();
  va_list args;
  va_start(args, format);
  ConsoleFormat(PutFormatted, nullptr, format, args);
  va_end(args);
  StreamEndCall();
}

void ConsolePutText(const char* text) {
  StreamPrepare();
  StreamPutText(text);
  StreamEndCall();
}

void ConsolePutChar(uint8_t byte) {
  StreamPrepare();
  StreamPut(byte);
  StreamEndCall();
}

void ConsoleRawChar(uint8_t byte) { DosDirectOutput(byte); }

void ConsoleEchoChar(uint8_t character) { VideoTeletype(character); }

uint8_t ConsoleReadKey() {
  // Whatever was written before a wait is out before the program stops to
  // wait: if the run ends there (no key ever comes) nothing is lost.
  StreamWriteOut();
  return DosReadKey();
}

uint16_t ConsoleKeyPressed() {
  StreamWriteOut();
  return DosKeyWaiting() ? 1 : 0;
}

uint16_t ConsoleReadWholeKey() {
  constexpr uint8_t kExtendedPrefix = 0x00;
  constexpr uint8_t kEnhancedPrefix = 0xE0;
  const uint8_t first = ConsoleReadKey();
  if (first != kExtendedPrefix && first != kEnhancedPrefix) return first;
  // DOS owes the scan code at once; nothing waiting means the byte was a
  // character of its own (E0h typed on the keypad), or a break took the
  // rest, and waiting would eat the next key.
  if (ConsoleKeyPressed() == 0) return first;
  return static_cast<uint16_t>(kConsoleExtendedKey | ConsoleReadKey());
}

void ConsoleClear() {
  VideoClear(TextAttribute);
  VideoSetCursorPosition(0, 0);
}

void ConsoleGotoXY(uint8_t column, uint8_t row) {
  // Outside the screen the cursor is left where it is, so that a bad
  // position can never put the BIOS cursor off the page.
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) {
    return;
  }
  VideoSetCursorPosition(static_cast<uint8_t>(row - 1),
                         static_cast<uint8_t>(column - 1));
}

void ConsoleSetAttribute(uint8_t attribute) { TextAttribute = attribute; }

void ConsoleSetBackground(uint8_t colour) {
  TextAttribute = static_cast<uint8_t>(
      (TextAttribute & ~kBackgroundMask) |
      ((colour & kColourMask) << kBackgroundShift));
}

void ConsoleWrite(const char* text) {
  uint8_t row = 0;
  uint8_t column = 0;
  VideoGetCursorPosition(&row, &column);
  for (; *text != '\0'; ++text) {
    VideoWriteCharAttribute(static_cast<uint8_t>(*text), TextAttribute);
    // The page never scrolls: text that runs past the last cell of the
    // screen overwrites that cell.
    if (column + 1 < kScreenColumns) {
      ++column;
    } else if (row + 1 < kScreenRows) {
      column = 0;
      ++row;
    }
    VideoSetCursorPosition(row, column);
  }
}

void ConsoleRestoreMode() {
  VideoSetMode(StartMode);
  TextAttribute = StartAttribute;
}

void ConsoleSetCursor(ConsoleCursor shape) {
  if (shape == kCursorHidden) {
    VideoSetCursorShape(kCursorOffStart, kCursorOffEnd);
  } else {
    VideoSetCursorShape(kCursorNormalStart, kCursorNormalEnd);
  }
}

void BreakCheckSet(bool on) { DosSetBreakCheck(on); }

void BreakHandlerSet(BreakHandlerFunction handler) {
  DosSetBreakHandler(handler);
}
