// Reading a DOS text file line by line, as a C library's text mode does:
// every carriage return is dropped, and a Ctrl-Z ends the file.
#ifndef TKW_PROTOCOL_TEXT_FILE_H
#define TKW_PROTOCOL_TEXT_FILE_H

#include <stdint.h>

constexpr uint8_t kTextCarriageReturn = 0x0D;
constexpr uint8_t kTextLineFeed = 0x0A;
constexpr uint8_t kTextEndOfFile = 0x1A;  // Ctrl-Z

struct TextFile {
  int32_t Handle;        // -1 when not open
  uint16_t BlockLength;  // bytes in Block
  uint16_t BlockPosition;
  bool Ended;            // end of file, Ctrl-Z or a read error seen
  uint8_t Block[128];
};

// False when the file cannot be opened.
bool TextFileOpen(TextFile& file, const char* name);
// Reads at most size - 1 characters, up to and including the next line feed,
// and ends them with a NUL. False when nothing could be read any more.
bool TextFileReadLine(TextFile& file, char* buffer, uint16_t size);
// Takes the next character when it is a line feed (a carriage return before
// it is dropped as always); anything else stays for the next read. True when
// a line feed was taken.
bool TextFileTakeLineFeed(TextFile& file);
void TextFileClose(TextFile& file);

#endif  // TKW_PROTOCOL_TEXT_FILE_H
