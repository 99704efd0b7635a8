// The lines of a firmware file's text with their numbers, for the readers
// whose messages name "<file>:<line>": a HEX file's records and a package's
// manifest count their lines alike.
#ifndef TKW_STATION_FIRMWARE_NUMBERED_LINES_H
#define TKW_STATION_FIRMWARE_NUMBERED_LINES_H

#include <cstddef>
#include <string_view>

namespace tkw::payload {

class NumberedLines {
 public:
  explicit NumberedLines(std::string_view text) : text_(text) {}

  // The next line, without its LF or CR LF (the last may have neither);
  // false after the last. Empty lines are lines: they are counted.
  bool Next(std::string_view* line) {
    if (position_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++number_;
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }

  // The number of the line Next gave last, from 1; 0 before the first.
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t number_ = 0;
};

}  // namespace tkw::payload

#endif  // TKW_STATION_FIRMWARE_NUMBERED_LINES_H
