/*
 * Loads a firmware package into an object that owns both it and its image tables, and words tkw's
 * one-line complaints about it. A package that cannot be read gives no object, while one whose
 * code CRC differs from its manifest still loads, so the caller has to ask CodeMismatch before
 * flashing.
 */
#include "programs/chosen_firmware.h"

#include <algorithm>
#include <cstdio>

#include "hostio/quoted.h"
#include "programs/tkw_options.h"
#include "station/status_text.h"

namespace tkw::cli {

namespace {
constexpr char kProgram[] = "tkw";

// The first line the program prints for `status`, without its indent.
std::string StatusLine(StatusCode status) {
  std::string line = station::PrintedStatus(status);
  line = line.substr(0, line.find('\n'));
  // A line of nothing but spaces makes find_first_not_of return npos; min turns that into the
  // length, so substr gives an empty string instead of throwing.
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}
}  // namespace

std::unique_ptr<ChosenFirmware> ChosenFirmware::Read(const std::string& path,
                                                     std::string* error) {
  std::unique_ptr<ChosenFirmware> chosen(new ChosenFirmware);
  auto package = payload::ReadFirmwarePackage(path, hostio::QuoteValue(path), error);
  if (!package) {
    *error = std::string(kProgram) + ": " + *error;
    return nullptr;
  }
  chosen->package_ = std::move(*package);
  // Built from the member, not the local package, whose contents were moved out just above.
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
