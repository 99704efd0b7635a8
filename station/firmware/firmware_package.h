// A firmware package: a folder holding the modem maker's two Intel HEX
// files as shipped and a manifest, manifest.txt, that states the firmware's
// name, its version, which file is which, and the CRC-16/MCRF4XX of the code
// image as the maker gives it:
//
//   # what the maker says about this firmware
//   name: ORVANE MODEM FIRMWARE
//   version: V2.40
//   loader: LDR107.HEX
//   code: MDM240.HEX
//   code-crc: 0x1A2B
//
// This is the one reader of packages: tkw at run time, the converter at
// build time and tkw-firmware all take a package through it, so that each
// refuses exactly what the others refuse. Reading checks the form of the
// whole package; whether the code image matches the stated CRC is left to
// the downloader's own start-up check.
#ifndef TKW_STATION_FIRMWARE_FIRMWARE_PACKAGE_H
#define TKW_STATION_FIRMWARE_FIRMWARE_PACKAGE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload/payload.h"
#include "station/firmware/crc_text.h"
#include "station/firmware/hex_payload.h"

namespace tkw::payload {

inline constexpr char kManifestName[] = "manifest.txt";
// The manifest's keys, in the order the packer writes them.
inline constexpr char kNameKey[] = "name";
inline constexpr char kVersionKey[] = "version";
inline constexpr char kLoaderKey[] = "loader";
inline constexpr char kCodeKey[] = "code";
inline constexpr char kCodeCrcKey[] = "code-crc";
// Longest name or version: they are shown on one line beside other text.
inline constexpr std::size_t kMaxIdentityLength = 64;

// The largest file of a package that is read (the manifest or an image):
// the Intel HEX text of a whole 1 MiB flash, in records of 16 data bytes
// with CR LF line ends, and the segment address records and closing pair
// it needs: 2,949,426 bytes. The largest image a package may hold is under
// 1 MB as text; the bound keeps what is no such text (a runaway file, a
// link to a device) from being read whole into memory.
inline constexpr std::size_t kFlashBytes = std::size_t{1} << 20;
// As text: ':', two hex digits a byte, CR LF.
inline constexpr std::size_t HexLineBytes(std::size_t record_bytes) {
  return 1 + 2 * record_bytes + 2;
}
inline constexpr std::size_t kSegmentBytes = 0x10000;
inline constexpr std::size_t kMaxPackageFileBytes =
    kFlashBytes / kMaxRecordDataBytes * HexLineBytes(record::kOverheadBytes + kMaxRecordDataBytes) +
    kFlashBytes / kSegmentBytes * HexLineBytes(record::kOverheadBytes + record::kSegmentDataBytes) +
    HexLineBytes(record::kOverheadBytes + record::kStartDataBytes) +
    HexLineBytes(record::kOverheadBytes);
static_assert(kMaxPackageFileBytes == 2'949'426);

struct FirmwareManifest {
  std::string name;
  std::string version;
  // File names inside the package folder.
  std::string loader_file;
  std::string code_file;
  std::uint16_t code_crc = 0;
};

struct FirmwarePackage {
  FirmwareManifest manifest;
  // What the program carries when built from the package: the manifest's
  // CRC is the expected one.
  PayloadTables tables;
  // The CRC the code image has, for the tools that report it; tkw leaves
  // the decision to the downloader.
  std::uint16_t code_crc_found = 0;
  std::size_t loader_records = 0;
  std::size_t code_records = 0;
};

// Reads a file of a package: a regular file (a link to one is fine), at most
// kMaxPackageFileBytes; never a folder, a device, a FIFO or a socket, which
// are refused before anything is read, and a FIFO without waiting for a
// writer. On a fault returns false and sets `error` to "<shown>: <why>".
bool ReadPackageFile(const std::string& path, const std::string& shown, std::string* text,
                     std::string* error);

// Reads and checks the package in folder `path`. Messages name the files as
// `shown_path` + "/" + the file's name, so a caller can show a user's path
// made safe to print. On a fault returns nothing and sets `error` to one
// line, "<file>:<line>: <fault>" where the fault has a line.
std::optional<FirmwarePackage> ReadFirmwarePackage(const std::string& path,
                                                   const std::string& shown_path,
                                                   std::string* error);

// Reads and checks a loader and a code file as a package's (the record
// form, the sizes); fills the tables, the records and code_crc_found of
// `package`, whose expected CRC is then the code image's own. With `texts`,
// the two files' text as read (loader, code), so that a caller can copy
// exactly what was checked.
bool ReadFirmwareImages(const std::string& loader_path, const std::string& loader_shown,
                        const std::string& code_path, const std::string& code_shown,
                        FirmwarePackage* package, std::string* error,
                        std::array<std::string, 2>* texts = nullptr);

// Parses manifest text; `file_name` is for messages.
std::optional<FirmwareManifest> ParseManifest(std::string_view text,
                                              const std::string& file_name,
                                              std::string* error);

// The manifest's text for `manifest`, as the packer writes it.
std::string ManifestText(const FirmwareManifest& manifest);

// Why `value` cannot be a name or version; empty when it can.
std::string IdentityFault(std::string_view value);

// A package's images as the downloader reads the built-in ones: the loader
// as one block, the code through a chunk table of six entries. Points into
// `package`, which must outlive it and stay unchanged.
class PackageImages {
 public:
  explicit PackageImages(const FirmwarePackage& package);
  PackageImages(const PackageImages&) = delete;
  PackageImages& operator=(const PackageImages&) = delete;

  const FirmwareImages& images() const { return images_; }

 private:
  PayloadBlock loader_[LoaderImageBlockCount];
  PayloadBlock chunks_[CodeImageChunkCount];
  FirmwareImages images_;
};

}  // namespace tkw::payload

#endif  // TKW_STATION_FIRMWARE_FIRMWARE_PACKAGE_H
