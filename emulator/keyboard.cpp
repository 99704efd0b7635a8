// STAND-IN: keys straight from standard input, no 8042 yet.
#include "emulator/keyboard.h"

#include <unistd.h>

namespace tkw::emu {

Keyboard::Keyboard(Machine& machine, const KeyboardOptions& options)
    : machine_(machine), options_(options) {}

Keyboard::~Keyboard() = default;

std::uint8_t Keyboard::DosReadKey() {
  machine_.InterruptPoint(true);
  if (buffer_.empty()) {
    std::uint8_t byte = 0;
    if (read(options_.input_fd, &byte, 1) != 1) {
      machine_.Abort("tkw: the program waits for a key, but standard input has ended", 3);
    }
    return byte;
  }
  std::uint8_t key = buffer_.front();
  buffer_.pop_front();
  return key;
}

bool Keyboard::DosKeyWaiting() {
  machine_.InterruptPoint(false);
  return !buffer_.empty();
}

void Keyboard::DosSetBreakCheck(bool on) {
  machine_.InterruptPoint(true);
  break_check_ = on;
}

void Keyboard::DosSetBreakHandler(BreakHandlerFunction handler) {
  machine_.InterruptPoint(true);
  break_handler_ = handler;
}

void Keyboard::CheckBreak() {}

void Keyboard::Type(std::uint8_t ascii) { buffer_.push_back(ascii); }

}  // namespace tkw::emu
