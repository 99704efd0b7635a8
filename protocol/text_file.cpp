#include "protocol/text_file.h"

#include "platform/platform.h"

namespace {
// The next character of the text without taking it, or -1 at its end.
int PeekCharacter(TextFile& file) {
  for (;;) {
    if (file.Ended) return -1;
    if (file.BlockPosition == file.BlockLength) {
      const int32_t got = DosRead(static_cast<uint16_t>(file.Handle), file.Block,
                                  sizeof file.Block);
      // A read error ends the text as the end of the file does.
      if (got <= 0) {
        file.Ended = true;
        return -1;
      }
      file.BlockLength = static_cast<uint16_t>(got);
      file.BlockPosition = 0;
    }
    const uint8_t byte = file.Block[file.BlockPosition];
    if (byte == kTextEndOfFile) {
      file.Ended = true;
      return -1;
    }
    if (byte != kTextCarriageReturn) return byte;
    ++file.BlockPosition;
  }
}

// The next character of the text, or -1 at its end.
int NextCharacter(TextFile& file) {
  const int character = PeekCharacter(file);
  if (character >= 0) ++file.BlockPosition;
  return character;
}
}  // namespace

bool TextFileOpen(TextFile& file, const char* name) {
  file.Handle = DosOpenRead(name);
  file.BlockLength = 0;
  file.BlockPosition = 0;
  file.Ended = false;
  return file.Handle >= 0;
}

bool TextFileReadLine(TextFile& file, char* buffer, uint16_t size) {
  uint16_t length = 0;
  while (length + 1 < size) {
    const int character = NextCharacter(file);
    if (character < 0) break;
    buffer[length++] = static_cast<char>(character);
    if (character == kTextLineFeed) break;
  }
  buffer[length] = '\0';
  return length > 0;
}

bool TextFileTakeLineFeed(TextFile& file) {
  if (PeekCharacter(file) != kTextLineFeed) return false;
  ++file.BlockPosition;
  return true;
}

void TextFileClose(TextFile& file) {
  if (file.Handle >= 0) DosClose(static_cast<uint16_t>(file.Handle));
  file.Handle = -1;
}
