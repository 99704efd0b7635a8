// Which firmware tkw flashes: the one built in, or a firmware package
// chosen at run time (--firmware, TKW_FIRMWARE), read and checked in full
// before the emulated PC is built, and then handed to the downloader in
// place of the built-in tables.
#ifndef TKW_PROGRAMS_CHOSEN_FIRMWARE_H
#define TKW_PROGRAMS_CHOSEN_FIRMWARE_H

#include <memory>
#include <string>

#include "station/firmware/firmware_note.h"
#include "station/firmware/firmware_package.h"

namespace tkw::cli {

// The variable that --firmware stands for.
inline constexpr char kFirmwareVariable[] = "TKW_FIRMWARE";

class ChosenFirmware {
 public:
  // The package at `path`, read and checked; nullptr with `error` set to
  // tkw's one line about the fault (file, line, what) when it cannot be.
  static std::unique_ptr<ChosenFirmware> Read(const std::string& path, std::string* error);

  const station::FirmwareNote& note() const { return note_; }
  // tkw's one line for a package whose code image does not match its
  // manifest's CRC, naming both CRCs and ending with the line a run prints
  // for it ("ERROR(30) Modem code is corrupted"); empty when it matches.
  // A run ends with status 30 then, before the port is touched.
  std::string CodeMismatch() const;
  // For RunFirmware: valid as long as this object lives.
  const FirmwareImages& images() const { return images_->images(); }

 private:
  ChosenFirmware() = default;
  payload::FirmwarePackage package_;
  std::unique_ptr<payload::PackageImages> images_;
  station::FirmwareNote note_;
};

}  // namespace tkw::cli

#endif  // TKW_PROGRAMS_CHOSEN_FIRMWARE_H
