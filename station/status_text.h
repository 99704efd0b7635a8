// What the program prints for a status code, as text on the host: for the
// catalogue the Python tools read and for tkw's own messages that quote it.
#ifndef TKW_STATION_STATUS_TEXT_H
#define TKW_STATION_STATUS_TEXT_H

#include <cstdio>
#include <string>

#include "control/status.h"
#include "control/status_messages.h"

namespace tkw::station {

// What PrintStatus writes for `code`, byte for byte, with LF line ends (a
// DOS file gets CR LF).
inline std::string PrintedStatus(StatusCode code) {
  struct Text {
    std::string text;
    void Line(const char* line) { text.append(line).push_back('\n'); }
    void Format(const char* format, StatusCode status) {
      char formatted[128];
      std::snprintf(formatted, sizeof formatted, format, static_cast<int>(status));
      text += formatted;
    }
  } out;
  WriteStatus(code, out);
  return out.text;
}

}  // namespace tkw::station

#endif  // TKW_STATION_STATUS_TEXT_H
