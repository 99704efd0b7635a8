/*
 * Describes firmware as a note of name, version, CRC and origin, either for the built-in image or
 * for a package read from a path. Read fills a ChosenFirmware in one go, or returns null with the
 * program's name put before the error. It does not itself compare the package's two code CRCs:
 * CodeMismatch does, on request, and closes its text with the program's own status line.
 */
#include "tools/chosen_firmware.h"

#include <algorithm>
#include <cstdio>

#include "control/status_messages.h"
#include "hostio/quoted.h"
#include "tools/tkw_options.h"

namespace tkw::cli {

namespace {
constexpr char kProgram[] = "tkw";

// The first line the program prints for `status`, without its indent.
std::string StatusLine(StatusCode status) {
  const StatusMessage* message = StatusMessageOf(status);
  if (message == nullptr || message->Text == nullptr) return {};
  char text[128];
  if (message->Kind == kMessageFormat) {
    std::snprintf(text, sizeof text, message->Text, static_cast<int>(status));
  } else {
    // Through "%s", a percent sign in a plain message prints as it stands.
    std::snprintf(text, sizeof text, "%s", message->Text);
  }
  std::string line = text;
  line = line.substr(0, line.find('\n'));
  // An empty or all-space line gives npos, which min cuts to the size, so substr returns empty
  // instead of throwing.
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}
}  // namespace

station::FirmwareNote BuiltInFirmwareNote() {
  station::FirmwareNote note;
  note.name = BuiltInFirmwareName;
  note.version = BuiltInFirmwareVersion;
  if (note.name.empty()) {
    const std::string id = CarriedFirmwareName();
    // Splits at the last space: "AB CD 1.2" gives name "AB CD" and version "1.2".
    const auto space = id.rfind(' ');
    note.name = space == std::string::npos ? id : id.substr(0, space);
    note.version = space == std::string::npos ? "" : id.substr(space + 1);
  }
  note.crc = BuiltInFirmware.ExpectedCrc;
  note.package = station::kBuiltInPackage;
  return note;
}

std::unique_ptr<ChosenFirmware> ChosenFirmware::Read(const std::string& path,
                                                     std::string* error) {
  std::unique_ptr<ChosenFirmware> chosen(new ChosenFirmware);
  auto package = payload::ReadFirmwarePackage(path, hostio::QuoteValue(path), error);
  if (!package) {
    *error = std::string(kProgram) + ": " + *error;
    return nullptr;
  }
  chosen->package_ = std::move(*package);
  // Built from the member, as the local package has been moved from.
  chosen->images_ = std::make_unique<payload::PackageImages>(chosen->package_);
  chosen->note_ = {chosen->package_.manifest.name, chosen->package_.manifest.version,
                   chosen->package_.manifest.code_crc, path};
  return chosen;
}

std::string ChosenFirmware::CodeMismatch() const {
  if (package_.code_crc_found == package_.manifest.code_crc) return {};
  return std::string(kProgram) + ": " + hostio::QuoteValue(note_.package) +
         ": the code image's CRC is " + payload::CrcText(package_.code_crc_found) +
         ", the manifest states " + payload::CrcText(package_.manifest.code_crc) + ": " +
         StatusLine(kStatusCodeCorrupted);
}

}  // namespace tkw::cli
