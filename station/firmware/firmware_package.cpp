/*
 * Reads a firmware package from disk and turns it into the block tables the downloader consumes.
 * ReadFirmwarePackage checks the folder, has ParseManifest validate the manifest, then gives the
 * two files it names to ReadFirmwareImages, which parses the HEX text and builds the tables. The
 * manifest's CRC and identity go into the tables last, over what the images yielded. A fault ends
 * the work at once, with one message in the caller's error string. PackageImages then presents
 * finished tables as blocks that point into the package.
 */
#include "station/firmware/firmware_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "station/firmware/numbered_lines.h"

namespace tkw::payload {

// PackageImages fills an array of CodeImageChunkCount entries while counting to kCodeChunkCount,
// so unequal counts would overrun it or leave entries unset.
static_assert(kCodeChunkCount == CodeImageChunkCount,
              "the converter and the downloader cut the code image alike");

namespace {

constexpr char kCommentMark = '#';
constexpr char kKeySeparator = ':';
constexpr char kPathSeparator = '/';
constexpr char kCrcPrefix[] = "0x";
constexpr std::size_t kCrcDigits = 4;
// How much of something odd from a file a message shows.
constexpr std::size_t kShownLength = 40;

// ParseManifest uses this list both to recognise a key and to find a missing one. A key added here
// also needs its own branch there, because the last branch takes whatever is left as the CRC.
constexpr const char* kKeys[] = {kNameKey, kVersionKey, kLoaderKey, kCodeKey,
                                 kCodeCrcKey};

// Bytes from 0x80 up fail whether char is signed or not: as negative values they lie below the
// space, as positive ones above '~'.
bool Printable(char c) { return c >= ' ' && c <= '~'; }

// Text from a file, as a message can show it: printable ASCII as it is,
// anything else as \xNN, cut to a short length.
std::string Shown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The limit counts bytes of input, not of output: 40 escaped bytes show as 160 characters. A
    // text of exactly 40 bytes ends the loop first and gets no dots.
    if (i == kShownLength) return out + "...";
    const char c = text[i];
    // A backslash is escaped too, as \x5C, so that a literal "\x41" in a file cannot be mistaken
    // for an escaped byte.
    if (Printable(c) && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      // Without the cast a negative char would be widened with its sign, and byte 0xE9 would print
      // as FFFFFFE9 instead of E9.
      std::snprintf(escaped, sizeof escaped, "\\x%02X",
                    static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint16_t> ParseCrc(std::string_view text) {
  const std::string_view prefix(kCrcPrefix);
  // The exact length leaves four digits, so the value below cannot exceed 16 bits.
  if (text.size() != prefix.size() + kCrcDigits ||
      (text.substr(0, prefix.size()) != prefix && text.substr(0, prefix.size()) != "0X")) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text.substr(prefix.size())) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "1A2B" goes through 0x1, 0x1A and 0x1A2 to
    // 0x1A2B.
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// Why `value` cannot name one of the package's files; empty when it can.
std::string FileNameFault(std::string_view value) {
  if (value.empty()) return "is empty";
  for (char c : value) {
    if (!Printable(c)) return "holds a byte that is not printable ASCII";
    if (c == kPathSeparator) return "is not a plain file name in the package folder";
  }
  // These two hold no separator and so pass the loop, yet they name folders.
  if (value == "." || value == "..") return "is not a plain file name in the package folder";
  return {};
}

// What a file that is not a regular one is, for the message that refuses it.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string NotAFile(const std::string& shown, mode_t mode) {
  return shown + ": is " + KindOf(mode) + ", not a file";
}

std::string TooLarge(const std::string& shown) {
  return shown + ": is larger than " + std::to_string(kMaxPackageFileBytes) +
         " bytes, more than the HEX text of a whole 1 MiB flash";
}

}  // namespace

bool ReadPackageFile(const std::string& path, const std::string& shown, std::string* text,
                     std::string* error) {
  // Looked at before it is opened: opening a device can act on it (a serial
  // port's lines), and a FIFO's open waits for a writer.
  struct stat before {};
  // stat follows links, so a link is judged by what it points to.
  if (stat(path.c_str(), &before) != 0) {
    *error = shown + ": cannot open: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(before.st_mode)) {
    *error = NotAFile(shown, before.st_mode);
    return false;
  }
  // Non-blocking, should it have become a FIFO since.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = shown + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // The path may have come to name something else since the first look, so the kind and size are
  // checked again on the descriptor that will be read.
  struct stat opened {};
  bool good = fstat(fd, &opened) == 0;
  if (!good) {
    *error = shown + ": cannot read: " + std::strerror(errno);
  } else if (!S_ISREG(opened.st_mode)) {
    *error = NotAFile(shown, opened.st_mode);
    good = false;
  } else if (static_cast<std::uintmax_t>(opened.st_size) > kMaxPackageFileBytes) {
    *error = TooLarge(shown);
    good = false;
  }
  text->clear();
  // One byte past the bound tells a file that grew beyond it.
  char buffer[65536];
  // A text of exactly the bound is read once more, to meet either the end or an excess byte. It
  // can overshoot by at most one buffer before the check after the loop refuses it.
  while (good && text->size() <= kMaxPackageFileBytes) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no fault; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = shown + ": cannot read: " + std::strerror(errno);
      good = false;
    } else if (got == 0) {
      break;
    } else {
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (good && text->size() > kMaxPackageFileBytes) {
    *error = TooLarge(shown);
    good = false;
  }
  // No path returns between the open and this point, so this one close serves success and failure
  // alike. A new early return above would leak the descriptor.
  close(fd);
  // A caller does not get part of a file after a failed read.
  if (!good) text->clear();
  return good;
}

namespace {

// The folder's path with one separator before a file's name.
std::string InFolder(std::string folder, const std::string& file) {
  while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
  // One separator is left only for the root: "pkg//" becomes "pkg/manifest.txt", and "/" becomes
  // "/manifest.txt" rather than "//manifest.txt".
  if (folder.empty() || folder.back() != kPathSeparator) folder += kPathSeparator;
  return folder + file;
}

}  // namespace

// The fault is worded to follow the quoted value in a message, as in "version '' is empty".
std::string IdentityFault(std::string_view value) {
  if (value.empty()) return "is empty";
  if (value.size() > kMaxIdentityLength) {
    return "is longer than " + std::to_string(kMaxIdentityLength) + " characters";
  }
  for (char c : value) {
    if (!Printable(c)) return "holds a byte that is not printable ASCII";
  }
  return {};
}

std::optional<FirmwareManifest> ParseManifest(std::string_view text,
                                              const std::string& file_name,
                                              std::string* error) {
  FirmwareManifest manifest;
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, std::size_t, std::less<>> seen;  // key -> its line
  auto fail = [&](std::size_t line, const std::string& fault) {
    *error = file_name + ":" + std::to_string(line) + ": " + fault;
    return std::nullopt;
  };
  NumberedLines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    const std::size_t line_number = lines.number();
    line = Trimmed(line);
    // The mark counts only at the start of a trimmed line; later in a line it belongs to the
    // value.
    if (line.empty() || line.front() == kCommentMark) continue;

    // Only the first separator splits the line, so "name: A: B" has the value "A: B".
    const std::size_t separator = line.find(kKeySeparator);
    if (separator == std::string_view::npos) {
      return fail(line_number, "'" + Shown(line) + "' is not a 'key: value' line");
    }
    const std::string_view key = Trimmed(line.substr(0, separator));
    const std::string_view value = Trimmed(line.substr(separator + 1));
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) {
      return fail(line_number, "unknown key '" + Shown(key) +
                                   "' (the keys are name, version, loader, code, code-crc)");
    }
    // A repeated key is refused even when its value is the same, so no line silently overrides an
    // earlier one.
    if (const auto before = seen.find(key); before != seen.end()) {
      return fail(line_number, "a second '" + std::string(key) + "' line (the first is line " +
                                   std::to_string(before->second) + ")");
    }
    seen.emplace(std::string(key), line_number);

    const std::string what = std::string(key) + " '" + Shown(value) + "' ";
    if (key == kNameKey || key == kVersionKey) {
      if (const std::string fault = IdentityFault(value); !fault.empty()) {
        return fail(line_number, what + fault);
      }
      (key == kNameKey ? manifest.name : manifest.version) = value;
    } else if (key == kLoaderKey || key == kCodeKey) {
      if (const std::string fault = FileNameFault(value); !fault.empty()) {
        return fail(line_number, what + fault);
      }
      (key == kLoaderKey ? manifest.loader_file : manifest.code_file) = value;
    } else {
      // Only code-crc can reach this branch, since unknown keys were refused above.
      const auto crc = ParseCrc(value);
      if (!crc) return fail(line_number, what + "is not 0x and four hex digits (such as 0x1A2B)");
      manifest.code_crc = *crc;
    }
  }
  // Absence shows only once all lines are read, so this fault has no line number. The first
  // missing key in the order of kKeys is the one reported.
  for (const char* key : kKeys) {
    if (seen.find(std::string_view(key)) == seen.end()) {
      *error = file_name + ": no '" + key + "' line";
      return std::nullopt;
    }
  }
  return manifest;
}

// Nothing is validated here: the text parses back through ParseManifest only if the fields already
// meet its rules. The opening lines start with the comment mark and are skipped there.
std::string ManifestText(const FirmwareManifest& manifest) {
  std::string text =
      "# A firmware package for tkw: the modem maker's two Intel HEX files in\n"
      "# this folder, and what the maker states about them. code-crc is the\n"
      "# CRC-16/MCRF4XX of the code image; tkw refuses a code image that does\n"
      "# not match it.\n";
  text += std::string(kNameKey) + ": " + manifest.name + "\n";
  text += std::string(kVersionKey) + ": " + manifest.version + "\n";
  text += std::string(kLoaderKey) + ": " + manifest.loader_file + "\n";
  text += std::string(kCodeKey) + ": " + manifest.code_file + "\n";
  text += std::string(kCodeCrcKey) + ": " + CrcText(manifest.code_crc) + "\n";
  return text;
}

bool ReadFirmwareImages(const std::string& loader_path, const std::string& loader_shown,
                        const std::string& code_path, const std::string& code_shown,
                        FirmwarePackage* package, std::string* error,
                        std::array<std::string, 2>* texts) {
  // In these arrays index 0 is the loader and index 1 the code image; the order must agree among
  // them and with texts.
  std::vector<std::uint8_t> streams[2];
  std::size_t* records[2] = {&package->loader_records, &package->code_records};
  const struct {
    const std::string& path;
    const std::string& shown;
    std::size_t max_bytes;
  } files[2] = {{loader_path, loader_shown, kMaxLoaderBytes},
                {code_path, code_shown, kMaxCodeBytes}};
  for (int i = 0; i < 2; ++i) {
    std::string text;
    if (!ReadPackageFile(files[i].path, files[i].shown, &text, error)) return false;
    auto image =
        ParseHexText(text, files[i].shown, files[i].max_bytes, error, RecordTypeWords::kNamed);
    if (!image) return false;
    // The text is given away only after parsing. If the code file then fails, the loader's text
    // and record count are already set, so the outputs count only when the function returns true.
    if (texts != nullptr) (*texts)[i] = std::move(text);
    streams[i] = std::move(image->raw);
    *records[i] = image->records;
  }
  // The tables' expected CRC at this point is the one found in the code image. It is kept in
  // code_crc_found as well, because ReadFirmwarePackage later replaces the expected one.
  auto tables = BuildTables(std::move(streams[0]), std::move(streams[1]), code_shown, error);
  if (!tables) return false;
  package->code_crc_found = tables->expected_crc;
  package->tables = std::move(*tables);
  return true;
}

std::optional<FirmwarePackage> ReadFirmwarePackage(const std::string& path,
                                                   const std::string& shown_path,
                                                   std::string* error) {
  std::error_code status_error;
  // With an error_code the call does not throw; a status that cannot be determined counts as not
  // existing below.
  const auto status = std::filesystem::status(path, status_error);
  if (!std::filesystem::exists(status)) {
    *error = shown_path + ": no such firmware package (a folder holding " + kManifestName + ")";
    return std::nullopt;
  }
  if (!std::filesystem::is_directory(status)) {
    *error = shown_path + ": not a firmware package (a folder holding " + kManifestName + ")";
    return std::nullopt;
  }

  FirmwarePackage package;
  const std::string shown_manifest = InFolder(shown_path, kManifestName);
  std::string text;
  if (!ReadPackageFile(InFolder(path, kManifestName), shown_manifest, &text, error)) {
    return std::nullopt;
  }
  auto manifest = ParseManifest(text, shown_manifest, error);
  if (!manifest) return std::nullopt;
  package.manifest = std::move(*manifest);

  // The real paths are opened; the shown ones appear only in messages.
  if (!ReadFirmwareImages(InFolder(path, package.manifest.loader_file),
                          InFolder(shown_path, package.manifest.loader_file),
                          InFolder(path, package.manifest.code_file),
                          InFolder(shown_path, package.manifest.code_file), &package, error)) {
    return std::nullopt;
  }
  package.tables.expected_crc = package.manifest.code_crc;
  package.tables.name = package.manifest.name;
  package.tables.version = package.manifest.version;
  // The stated and the found CRC may differ here, and that is not reported as a fault.
  return package;
}

// The images point to this object's own block arrays, and those point into the package's tables. A
// copied object would still refer to the arrays of the first, hence the deleted copy operations.
PackageImages::PackageImages(const FirmwarePackage& package) {
  const PayloadTables& tables = package.tables;
  // Block counts have 16 bits, so the loader and each chunk must be at most 65535 bytes long.
  loader_[0] = {tables.loader.data(), static_cast<std::uint16_t>(tables.loader.size())};
  std::size_t start = 0;
  for (std::size_t i = 0; i < kCodeChunkCount; ++i) {
    chunks_[i] = {tables.code.data() + start, static_cast<std::uint16_t>(tables.chunks[i])};
    // The chunks lie end to end in the code bytes: sizes 100 and 50 put the first three at offsets
    // 0, 100 and 150.
    start += tables.chunks[i];
  }
  images_ = {{loader_, LoaderImageBlockCount},
             {chunks_, CodeImageChunkCount},
             tables.expected_crc,
             tables.progress_block};
}

}  // namespace tkw::payload
