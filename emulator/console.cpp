// STAND-IN: standard output straight to the host, a screen model without the
// terminal mirror.
#include "emulator/console.h"

#include <unistd.h>

namespace tkw::emu {

Console::Console(Machine& machine, const ConsoleOptions& options)
    : machine_(machine), options_(options) {}

Console::~Console() = default;

std::int32_t Console::DosWrite(std::uint16_t handle, const void* data,
                               std::uint16_t count) {
  machine_.InterruptPoint(true);
  int fd = handle == 2 ? options_.error_fd : options_.output_fd;
  if (handle > 2) return -1;
  ssize_t written = write(fd, data, count);
  return written < 0 ? -1 : static_cast<std::int32_t>(written);
}

bool Console::DosIsCharacterDevice(std::uint16_t handle) {
  machine_.InterruptPoint(false);
  return isatty(handle == 2 ? options_.error_fd : options_.output_fd);
}

void Console::DosDirectOutput(std::uint8_t character) { DosWrite(1, &character, 1); }

void Console::SetCursorShape(std::uint8_t start_line, std::uint8_t end_line) {
  machine_.InterruptPoint(true);
  cursor_start_ = start_line;
  cursor_end_ = end_line;
}
void Console::SetCursorPosition(std::uint8_t row, std::uint8_t column) {
  machine_.InterruptPoint(true);
  cursor_row_ = row;
  cursor_column_ = column;
}
void Console::GetCursorPosition(std::uint8_t* row, std::uint8_t* column) {
  machine_.InterruptPoint(false);
  *row = static_cast<std::uint8_t>(cursor_row_);
  *column = static_cast<std::uint8_t>(cursor_column_);
}
void Console::WriteCharAttribute(std::uint8_t character, std::uint8_t attribute) {
  machine_.InterruptPoint(true);
  cells_[cursor_row_ * kColumns + cursor_column_] = Cell{character, attribute};
}
void Console::Teletype(std::uint8_t character) {
  machine_.InterruptPoint(true);
  cells_[cursor_row_ * kColumns + cursor_column_].character = character;
  if (++cursor_column_ == kColumns) cursor_column_ = 0;
}
void Console::Clear(std::uint8_t attribute) {
  machine_.InterruptPoint(true);
  cells_.fill(Cell{' ', attribute});
}
std::uint8_t Console::ReadAttribute() {
  machine_.InterruptPoint(false);
  return cells_[cursor_row_ * kColumns + cursor_column_].attribute;
}
std::uint8_t Console::GetMode() {
  machine_.InterruptPoint(false);
  return mode_;
}
void Console::SetMode(std::uint8_t mode) {
  machine_.InterruptPoint(true);
  mode_ = mode;
  cells_.fill(Cell{});
  cursor_row_ = cursor_column_ = 0;
}

}  // namespace tkw::emu
