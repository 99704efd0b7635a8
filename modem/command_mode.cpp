/*
 * Answers AT commands as a modem does, one received character at a time. Take echoes characters
 * and collects them in line_; a carriage return hands the line to Execute, which runs its commands
 * from left to right and returns the text to send back. Echo, quiet, verbose and the registers are
 * shared state: a command changes them at once, for the rest of its own line and for later lines.
 */
#include "modem/command_mode.h"

#include <cctype>
#include <cstdio>

#include "payload/firmware_layout.h"

namespace tkw::modem {

namespace {

constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kLastPrintable = 0x7E;
constexpr unsigned kMaxRegisterValue = 255;

// Power-on register values of a Hayes-compatible modem: rings to answer,
// ring count, escape character, CR, LF, BS, dial and carrier waits, comma
// pause, carrier detect and loss times, tone duration, escape guard time.
constexpr std::array<std::uint8_t, command::kRegisterCount> kDefaultRegisters = {
    0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

// Highest digit each kept-only setting takes.
struct KeptSetting {
  char letter;
  int highest;
};
constexpr KeptSetting kKeptSettings[] = {{'L', 3}, {'M', 3}, {'X', 4}};

constexpr int kInfoName = 0;
constexpr int kInfoDate = 1;

// Reads an optional decimal number at `pos`; -1 when there is none, and a
// value above the largest register value counts as bad.
int ReadNumber(const std::string& text, std::size_t& pos) {
  if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
    return -1;
  }
  unsigned value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    // Pinned at 256, so a long run of digits cannot overflow and still reads as too large: 999
    // goes 9, 99, 256.
    if (value > kMaxRegisterValue) value = kMaxRegisterValue + 1;
    ++pos;
  }
  return static_cast<int>(value);
}

}  // namespace

CommandInterpreter::CommandInterpreter(const FlashMemory& flash) : flash_(flash) {
  Reset();
}

void CommandInterpreter::Reset() {
  line_.clear();
  lines_.clear();
  line_overflowed_ = false;
  RestoreSettings();
}

// Leaves line_ and lines_ alone, so Z and &F can run in the middle of a line; Reset clears those
// as well.
void CommandInterpreter::RestoreSettings() {
  echo_ = true;
  quiet_ = false;
  verbose_ = true;
  registers_ = kDefaultRegisters;
}

std::string CommandInterpreter::Take(std::uint8_t character) {
  std::string reply;
  // Echo is decided before the line runs, so the carriage return that ends ATE0 is still echoed.
  if (echo_) reply.push_back(static_cast<char>(character));
  if (character == command::kCarriageReturn) {
    const std::string line = line_;
    const bool overflowed = line_overflowed_;
    line_.clear();
    line_overflowed_ = false;
    // Lines are recorded as typed, blank ones too. An overflowed line is recorded without the
    // characters that did not fit, and is answered with an error instead of being run.
    lines_.push_back(line);
    if (overflowed) return reply + Result(false);
    return reply + Execute(line);
  }
  if (character == command::kBackspace) {
    if (!line_.empty()) line_.pop_back();
    return reply;
  }
  if (character < kFirstPrintable || character > kLastPrintable) return reply;
  if (line_.size() >= command::kLineLimit) {
    line_overflowed_ = true;
  } else {
    line_.push_back(static_cast<char>(character));
  }
  return reply;
}

// Uses the settings as the line left them: ATQ1 gets no result code, and ATV0 already gets the
// numeric one.
std::string CommandInterpreter::Result(bool ok) const {
  if (quiet_) return "";
  if (verbose_) return ok ? command::kVerboseOk : command::kVerboseError;
  return ok ? command::kNumericOk : command::kNumericError;
}

std::string CommandInterpreter::InformationText(const std::string& text) const {
  return verbose_ ? "\r\n" + text + "\r\n" : text + "\r\n";
}

std::string CommandInterpreter::Execute(const std::string& raw) {
  std::string line;
  for (char c : raw) {
    if (c != ' ') line.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (line.empty()) return "";
  // A line of one character compares unequal here, so pos can start at 2 without passing the end.
  if (line.compare(0, 2, "AT") != 0) return Result(false);

  std::string information;
  std::size_t pos = 2;
  while (pos < line.size()) {
    const char letter = line[pos++];
    switch (letter) {
      case 'E':
      case 'Q':
      case 'V': {
        const int value = ReadNumber(line, pos);
        // A missing number is -1 and counts as off, so ATE does the same as ATE0.
        const bool on = value == 1;
        // An error ends the line at once. Commands before it keep their effect, but information
        // text gathered so far is dropped: ATE0V2 answers with an error and leaves echo off.
        if (value > 1) return Result(false);
        if (letter == 'E') echo_ = on;
        if (letter == 'Q') quiet_ = on;
        if (letter == 'V') verbose_ = on;
        break;
      }
      case 'Z':
        if (ReadNumber(line, pos) > 0) return Result(false);
        RestoreSettings();
        break;
      case '&':
        if (pos >= line.size() || line[pos] != 'F') return Result(false);
        ++pos;
        if (ReadNumber(line, pos) > 0) return Result(false);
        RestoreSettings();
        break;
      case 'I': {
        const int which = ReadNumber(line, pos);
        // Both a missing number and 0 select the name.
        if (which <= kInfoName) {
          information += InformationText(
              flash_.ReadText(firmware::kCodeIdAddress, firmware::kIdFieldBytes));
        } else if (which == kInfoDate) {
          information += InformationText(flash_.ReadText(
              firmware::kCodeDateAddress, firmware::kDateFieldBytes));
        } else {
          return Result(false);
        }
        break;
      }
      case 'S': {
        const int index = ReadNumber(line, pos);
        // The sign is tested before the cast, which would turn -1 into a huge index. The last test
        // keeps the read of the action character inside the line.
        if (index < 0 || static_cast<std::size_t>(index) >= command::kRegisterCount ||
            pos >= line.size()) {
          return Result(false);
        }
        const char action = line[pos++];
        if (action == '?') {
          char digits[8];
          // Padded to three digits: S7? at its default of 50 answers 050.
          std::snprintf(digits, sizeof digits, "%03u",
                        static_cast<unsigned>(registers_[index]));
          information += InformationText(digits);
        } else if (action == '=') {
          const int value = ReadNumber(line, pos);
          if (value < 0 || value > static_cast<int>(kMaxRegisterValue)) {
            return Result(false);
          }
          registers_[index] = static_cast<std::uint8_t>(value);
        } else {
          return Result(false);
        }
        break;
      }
      default: {
        bool known = false;
        for (const KeptSetting& setting : kKeptSettings) {
          if (setting.letter != letter) continue;
          // The number is checked and then forgotten, since nothing here acts on it. ATM and ATM3
          // succeed, ATM4 is an error, and a letter missing from the table leaves known false.
          known = ReadNumber(line, pos) <= setting.highest;
        }
        if (!known) return Result(false);
        break;
      }
    }
  }
  // Quiet mode keeps information text; only result codes go.
  return information + Result(true);
}

}  // namespace tkw::modem
