// The display side of the emulated PC: the 80x25 text screen driven by the
// BIOS video services and by DOS console output, and DOS standard output as
// console or as file.
#ifndef TKW_EMULATOR_CONSOLE_H
#define TKW_EMULATOR_CONSOLE_H

#include <array>
#include <cstdint>

#include "emulator/machine.h"

namespace tkw::emu {

struct ConsoleOptions {
  int output_fd = 1;  // host standard output
  int error_fd = 2;   // host standard error
};

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;
};

class Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  Console(Machine& machine, const ConsoleOptions& options);
  ~Console();

  // DOS.
  std::int32_t DosWrite(std::uint16_t handle, const void* data, std::uint16_t count);
  bool DosIsCharacterDevice(std::uint16_t handle);
  void DosDirectOutput(std::uint8_t character);

  // BIOS video.
  void SetCursorShape(std::uint8_t start_line, std::uint8_t end_line);
  void SetCursorPosition(std::uint8_t row, std::uint8_t column);
  void GetCursorPosition(std::uint8_t* row, std::uint8_t* column);
  void WriteCharAttribute(std::uint8_t character, std::uint8_t attribute);
  void Teletype(std::uint8_t character);
  void Clear(std::uint8_t attribute);
  std::uint8_t ReadAttribute();
  std::uint8_t GetMode();
  void SetMode(std::uint8_t mode);

  // The screen model, for tests.
  const Cell& At(int row, int column) const { return cells_[row * kColumns + column]; }
  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  std::uint8_t cursor_start() const { return cursor_start_; }
  std::uint8_t cursor_end() const { return cursor_end_; }

 private:
  Machine& machine_;
  ConsoleOptions options_;
  std::array<Cell, kColumns * kRows> cells_{};
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  std::uint8_t cursor_start_ = 6;
  std::uint8_t cursor_end_ = 7;
  std::uint8_t mode_ = 3;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_CONSOLE_H
