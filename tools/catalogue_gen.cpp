// Writes tkw_catalogue.py, the protocol's facts for the Python programs and
// tests, from the C++ headers that hold them: the status codes and their
// messages, the phases of the event stream, the guard bytes, the modem's
// fault catalogue with the outcome of each fault, the modem's own limit
// on silence in the stream, and the /b= rates. Run by the build
// (cmake/catalogue.cmake); nothing in the module is typed twice.
//
//   tkw_catalogue_gen OUTPUT.py
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "control/settings.h"
#include "control/status.h"
#include "control/status_messages.h"
#include "driver/flow_control.h"
#include "driver/uart_regs.h"
#include "modem/faults.h"
#include "modem/modem.h"
#include "program/program.h"
#include "protocol/guards.h"
#include "station/run_phases.h"

namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

template <typename T>
std::string HexList(const T* values, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += Hex(values[i]);
  }
  return out + "]";
}

template <typename T>
std::string NumberList(const T* values, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// What PrintStatus writes for `code`, byte for byte (LF line ends; a DOS
// file gets CR LF).
std::string Printed(StatusCode code) {
  const StatusMessage* message = StatusMessageOf(code);
  const MessageKind kind = message != nullptr ? message->Kind : kMessageDefault;
  switch (kind) {
    case kMessageLine:
      return std::string(message->Text) + "\n";
    case kMessageFormat: {
      char text[128];
      std::snprintf(text, sizeof text, message->Text, static_cast<int>(code));
      return text;
    }
    case kMessageDefault:
      break;
  }
  return std::string(kDefaultMessage) + "\n";
}

// The message's own words: no indent, no "ERROR(nn) ", no last newline.
std::string Words(const StatusMessage& message) {
  std::string_view text = message.Text;
  if (message.Kind == kMessageFormat) {
    constexpr std::string_view kNumbered = "ERROR(%02d) ";
    text = Trimmed(text);
    if (text.substr(0, kNumbered.size()) == kNumbered) text.remove_prefix(kNumbered.size());
  }
  return std::string(Trimmed(text));
}

void Write(std::ostream& out) {
  out << "\"\"\"The protocol's facts, generated at build time from tkw's C++ headers\n"
         "(tools/catalogue_gen.cpp). Do not edit: change the headers.\"\"\"\n\n";

  out << "# Every status code with a meaning of its own, by its name.\n";
  out << "STATUS = {\n";
#define TKW_STATUS_ENTRY(name, value) out << "    \"" #name "\": " << value << ",\n";
  TKW_STATUS_CODES(TKW_STATUS_ENTRY)
#undef TKW_STATUS_ENTRY
  out << "}\n";
  out << "# The exit code tkw ends with for each of them.\n";
  out << "EXIT_CODES = {\n";
#define TKW_EXIT_CODE_ENTRY(name, value) \
  out << "    " << value << ": " << ProgramExitCode(value) << ",\n";
  TKW_STATUS_CODES(TKW_EXIT_CODE_ENTRY)
#undef TKW_EXIT_CODE_ENTRY
  out << "}\n\n";

  std::vector<StatusCode> numbered;
  out << "# Each code's message in its own words: without the indent, without the\n"
         "# \"ERROR(nn) \" of those in ERROR_CODES, without the last newline.\n";
  out << "MESSAGES = {\n";
  for (StatusCode code = kFirstMessageCode; code <= kLastMessageCode; ++code) {
    const StatusMessage& message = *StatusMessageOf(code);
    if (message.Kind == kMessageDefault) continue;
    if (message.Kind == kMessageFormat) numbered.push_back(code);
    out << "    " << code << ": " << Quoted(Words(message)) << ",\n";
  }
  out << "}\n";
  out << "# The codes printed as \"ERROR(nn) \" and their message.\n";
  out << "ERROR_CODES = frozenset(" << NumberList(numbered.data(), numbered.size()) << ")\n";
  out << "# What every code without a message of its own prints, whatever the code.\n";
  out << "DEFAULT_MESSAGE = " << Quoted(Trimmed(kDefaultMessage)) << "\n";
  out << "# What tkw prints for each code, byte for byte (LF line ends; CR LF in a\n"
         "# DOS file); any code not here prints PRINTED_DEFAULT.\n";
  out << "PRINTED = {\n";
  for (StatusCode code = kFirstMessageCode; code <= kLastMessageCode; ++code) {
    if (StatusMessageOf(code)->Kind == kMessageDefault) continue;
    out << "    " << code << ": " << Quoted(Printed(code)) << ",\n";
  }
  out << "}\n";
  out << "PRINTED_DEFAULT = " << Quoted(Printed(kStatusUnknownMessage)) << "\n\n";

  out << "# The phases of the event stream, in the order they come, and what a\n"
         "# person reads for each.\n";
  out << "PHASES = [";
  bool first = true;
  for (const auto& entry : tkw::station::kRunPhases) {
    if (entry.phase == tkw::station::RunPhase::kIdle) continue;
    out << (first ? "" : ", ") << Quoted(entry.name);
    first = false;
  }
  out << "]\n";
  out << "PHASE_TEXT = {\n";
  for (const auto& entry : tkw::station::kRunPhases) {
    if (entry.phase == tkw::station::RunPhase::kIdle) continue;
    out << "    " << Quoted(entry.name) << ": " << Quoted(entry.text) << ",\n";
  }
  out << "}\n";
  out << "# The phases whose events name their stage, and the stages in order.\n";
  out << "STAGED_PHASES = [";
  first = true;
  for (const auto& entry : tkw::station::kRunPhases) {
    if (!entry.staged) continue;
    out << (first ? "" : ", ") << Quoted(entry.name);
    first = false;
  }
  out << "]\n";
  out << "STAGES = [" << Quoted(tkw::station::kLoaderStageName) << ", "
      << Quoted(tkw::station::kCodeStageName) << "]\n\n";

  out << "# The guard values of the loader's protocol.\n";
  out << "GUARDS = {\n";
  out << "    \"EntrySequence\": " << HexList(EntrySequence, EntrySequenceLength) << ",\n";
  out << "    \"ReadyAnswers\": " << HexList(ReadyAnswers, ReadyAnswerCount) << ",\n";
  out << "    \"ProbeByte\": " << Hex(ProbeByte) << ",\n";
  out << "    \"LoaderConfirm\": " << HexList(LoaderConfirm, ConfirmLength) << ",\n";
  out << "    \"CodeConfirm\": " << HexList(CodeConfirm, ConfirmLength) << ",\n";
  out << "    \"LoaderStageByte\": " << unsigned{LoaderStageByte} << ",\n";
  out << "    \"CodeStageByte\": " << unsigned{CodeStageByte} << ",\n";
  out << "    \"RefusalByte\": " << unsigned{RefusalByte} << ",\n";
  out << "    \"XonByte\": " << Hex(XonByte) << ",\n";
  out << "    \"XoffByte\": " << Hex(XoffByte) << ",\n";
  out << "    \"ProbeSendRate\": " << ProbeSendRate << ",\n";
  out << "    \"ProbeEchoRate\": " << ProbeEchoRate << ",\n";
  out << "    \"PlatformTable\": " << NumberList(PlatformTable, PlatformTableSize) << ",\n";
  out << "}\n";
  out << "# The /b= rates in bit/s, by the two characters tkw compares (a value\n"
         "# selects the first whose key it begins with), and the rate without /b=.\n";
  out << "RATES = {";
  first = true;
  for (const RatePreset& preset : kRatePresets) {
    out << (first ? "" : ", ") << Quoted(std::string_view(preset.Key, kRateKeyLength)) << ": "
        << preset.RateHundreds * kBitsPerHundred;
    first = false;
  }
  out << "}\n";
  out << "DEFAULT_RATE = " << kDefaultSettings.RateHundreds * kBitsPerHundred << "\n";
  out << "# Start bit, eight data bits, stop bit.\n";
  out << "BITS_PER_CHARACTER = " << uart::kBitsPerCharacter << "\n";
  out << "# The divisor latch divides this into the bit rate.\n";
  out << "UART_BASE_RATE = " << uart::kBaseRate << "\n\n";

  using tkw::modem::FaultEntry;
  using tkw::modem::ModemFault;
  const auto outcome = [](const FaultEntry& entry) {
    return "{\"status\": " + std::to_string(entry.status) +
           ", \"exit_code\": " + std::to_string(ProgramExitCode(entry.status)) + "}";
  };
  out << "# Every fault of the simulated modem (TKW_MODEM_FAULT) and what a whole\n"
         "# quiet run of tkw against it ends with: its last status, its exit code.\n";
  out << "FAULTS = {\n";
  for (const FaultEntry& entry : tkw::modem::kFaultCatalogue) {
    if (entry.fault == ModemFault::kNone) continue;
    out << "    " << Quoted(entry.name) << ": " << outcome(entry) << ",\n";
  }
  out << "}\n";
  const FaultEntry& none = tkw::modem::FaultEntryOf(ModemFault::kNone);
  out << "# The name that chooses no fault, and a good run's outcome.\n";
  out << "NO_FAULT = " << Quoted(none.name) << "\n";
  out << "GOOD_RUN = " << outcome(none) << "\n\n";

  out << "# The modem's limit on silence in an image's stream (no byte and no XOFF\n"
         "# of its own for this long, in seconds), and the status its lapse ends the\n"
         "# stage with; MODEM_LIMITS_S maps each such status to its limit.\n";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                static_cast<double>(tkw::modem::kInterGapTimeout) / tkw::wire::kSecond);
  out << "MODEM_INTER_GAP_LIMIT_S = " << seconds << "\n";
  out << "MODEM_INTER_GAP_STATUS = " << unsigned{ModemStatusInterGapTimeout} << "\n";
  out << "MODEM_LIMITS_S = {" << unsigned{ModemStatusInterGapTimeout} << ": " << seconds
      << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tkw_catalogue_gen OUTPUT.py\n";
    return 2;
  }
  const std::string path = argv[1];
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary);
    Write(out);
    out.flush();
    if (!out) {
      std::cerr << "tkw_catalogue_gen: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::perror(("tkw_catalogue_gen: " + path).c_str());
    return 1;
  }
  return 0;
}
