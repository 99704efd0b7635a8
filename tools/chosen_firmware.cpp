#include "tools/chosen_firmware.h"

#include "hostio/quoted.h"
#include "tools/tkw_options.h"

namespace tkw::cli {

namespace {
constexpr char kProgram[] = "tkw";
}  // namespace

station::FirmwareNote BuiltInFirmwareNote() {
  station::FirmwareNote note;
  note.name = BuiltInFirmwareName;
  note.version = BuiltInFirmwareVersion;
  if (note.name.empty()) {
    const std::string id = CarriedFirmwareName();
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
  chosen->images_ = std::make_unique<payload::PackageImages>(chosen->package_);
  chosen->note_ = {chosen->package_.manifest.name, chosen->package_.manifest.version,
                   chosen->package_.manifest.code_crc, path};
  return chosen;
}

}  // namespace tkw::cli
