// Console and keyboard services: the program's view of standard output, the
// screen, the keys and the break key.
//
// Standard output is a text stream: every newline goes out as carriage
// return and line feed, also for single bytes written with ConsolePutChar.
// It is unbuffered when standard output is a character device (the console),
// so that every write is on the screen when its call returns; otherwise (a
// file or a pipe) it is collected and written in whole 512-byte blocks, and
// whatever is left goes out at exit (ConsoleFlush) or before the program
// waits for a key.
#ifndef TKW_CONSOLE_CONSOLE_H
#define TKW_CONSOLE_CONSOLE_H

#include <stdarg.h>
#include <stdint.h>

#include "platform/platform.h"

// Text screen geometry and colours.
constexpr uint8_t kScreenColumns = 80;
constexpr uint8_t kScreenRows = 25;
constexpr uint8_t kColourBlack = 0;

// The stream's block size when standard output is not the console.
constexpr uint16_t kStreamBlockSize = 512;

enum ConsoleCursor : uint8_t {
  kCursorHidden = 0,
  kCursorNormal = 1,
};

// Records the text mode and attribute in force (for ConsoleRestoreMode) and
// starts the standard-output stream afresh. Called once, first thing.
void ConsoleInit();
// Writes out whatever the stream holds.
void ConsoleFlush();

// ---- standard output (through the stream) --------------------------------
// The text, then a newline.
void ConsolePutLine(const char* text);
// Formatted text. Forms: %d %u %X %x %c %s %%, with an optional "0" flag, a
// width, and "l" for a long argument (%ld, %lu, %lX). Pass a long for every
// "l" form: on DOS it is 32 bits, on the host it may be wider.
void ConsolePrintf(const char* format, ...);
void ConsolePutText(const char* text);
void ConsolePutChar(uint8_t byte);

// ---- past the stream --------------------------------------------------------
// One byte to the standard output device at once (DOS function 06h), ahead of
// anything the stream still holds; no break test.
void ConsoleRawChar(uint8_t byte);
// One character on the screen at the cursor (BIOS teletype), also when
// standard output is redirected.
void ConsoleEchoChar(uint8_t character);

// ---- keys -------------------------------------------------------------------
// Waits for a key; no echo, no break test (DOS function 07h).
uint8_t ConsoleReadKey();
// Nonzero while a key waits (DOS function 0Bh).
uint16_t ConsoleKeyPressed();
// Waits for one whole key: a character (below 100h), or a key without one
// (a function key, a grey cursor key), which DOS hands over as a prefix
// byte (0, or E0h on some systems) and then its scan code. Both bytes are
// taken, and such a key reads as kConsoleExtendedKey plus its scan code, so
// it can never pass for the character its scan code happens to equal.
constexpr uint16_t kConsoleExtendedKey = 0x100;
uint16_t ConsoleReadWholeKey();

// ---- full-screen page -------------------------------------------------------
// Clears the screen to the current attribute; the cursor goes home.
void ConsoleClear();
// Column and row counted from 1.
void ConsoleGotoXY(uint8_t column, uint8_t row);
void ConsoleSetAttribute(uint8_t attribute);
// Colour 0 to 7 as the background of the current attribute.
void ConsoleSetBackground(uint8_t colour);
// The text at the cursor in the current attribute; the cursor moves on.
void ConsoleWrite(const char* text);
// Back to the text mode and attribute recorded by ConsoleInit.
void ConsoleRestoreMode();
void ConsoleSetCursor(ConsoleCursor shape);

// ---- break ----------------------------------------------------------------
void BreakCheckSet(bool on);
void BreakHandlerSet(BreakHandlerFunction handler);

// ---- the formatter ----------------------------------------------------------
typedef void (*ConsoleSink)(char character, void* context);
void ConsoleFormat(ConsoleSink sink, void* context, const char* format,
                   va_list args);
// Formats into `buffer` (always NUL-terminated, cut at capacity - 1
// characters); returns the length written.
uint16_t ConsoleFormatText(char* buffer, uint16_t capacity, const char* format,
                           ...);

#endif  // TKW_CONSOLE_CONSOLE_H
