// payload_convert: turns the firmware's Intel HEX files into the C++ tables
// the downloader is linked with.
//
//   payload_convert [--dos] <loader.hex> <code.hex> <output.cpp> [<reference.hex>]
//   payload_convert [--dos] --package <folder> <output.cpp>
//
// With --package, the tables come from a firmware package: its two files,
// and its manifest's code CRC as ExpectedImageCrc, name and version. A code
// image that does not match that CRC is converted all the same, with a
// warning: the program built from it refuses it at start, as it would at
// run time.
//
// With a reference file, ExpectedImageCrc is that of the reference's code
// stream instead of code.hex's own: a program whose code image was damaged
// after it was built, for the tests of the image check.
//
// With --dos, each block is placed in a section of its own (.payload.loader,
// .payload.chunk1 to .payload.chunk6) that the DOS program's linker script
// gives a segment of its own; the tables are otherwise the same.
//
// A malformed file stops the build with "<file>:<line>: <fault>" on standard
// error and exit status 1; the output is then left as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "station/firmware/firmware_package.h"
#include "station/firmware/hex_payload.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The one reader of firmware files, which refuses what is no such file (a
// folder, a device) and bounds what it reads.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  return tkw::payload::ReadPackageFile(path, path, text, error);
}

// Replaces the output only when its text changes, so that a rebuild with
// unchanged firmware does not recompile the tables.
bool WriteIfChanged(const std::string& path, const std::string& text,
                    std::string* error) {
  std::string old;
  std::string ignored;
  if (ReadFile(path, &old, &ignored) && old == text) return true;
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      *error = temporary + ": cannot write";
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot replace: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Puts each block's array into its own section; the declarations are the
// converter's own, so each occurs exactly once.
bool PlaceBlocksInSections(std::string* source, std::string* error) {
  using tkw::payload::kCodeChunkCount;
  const auto place = [&](const std::string& array, const std::string& section) {
    const std::string declaration = "const uint8_t " + array + "[";
    const auto at = source->find(declaration);
    if (at == std::string::npos) {
      *error = "generated tables have no " + array;
      return false;
    }
    source->insert(at, "__attribute__((section(\"" + section + "\"))) ");
    return true;
  };
  if (!place("kLoaderBytes", ".payload.loader")) return false;
  for (std::size_t i = 1; i <= kCodeChunkCount; ++i) {
    if (!place("kCodeChunk" + std::to_string(i), ".payload.chunk" + std::to_string(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tkw::payload;
  bool dos_sections = false;
  if (argc > 1 && std::string(argv[1]) == "--dos") {
    dos_sections = true;
    --argc;
    ++argv;
  }
  std::string error;
  if (argc == 4 && std::string(argv[1]) == "--package") {
    const std::string folder = argv[2];
    const std::string output_file = argv[3];
    auto package = ReadFirmwarePackage(folder, folder, &error);
    if (!package) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kFailure;
    }
    if (package->code_crc_found != package->manifest.code_crc) {
      std::fprintf(stderr,
                   "warning: %s: the code image's CRC is %s, the manifest states %s: "
                   "the program built from it will refuse it (status 30)\n",
                   folder.c_str(), CrcText(package->code_crc_found).c_str(),
                   CrcText(package->manifest.code_crc).c_str());
    }
    std::string source = EmitTables(package->tables, "the firmware package " + folder);
    if ((dos_sections && !PlaceBlocksInSections(&source, &error)) ||
        !WriteIfChanged(output_file, source, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kFailure;
    }
    return 0;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s [--dos] <loader.hex> <code.hex> <output.cpp> "
                 "[<reference.hex>]\n"
                 "       %s [--dos] --package <folder> <output.cpp>\n",
                 argv[0], argv[0]);
    return kUsage;
  }
  const std::string loader_file = argv[1];
  const std::string code_file = argv[2];
  const std::string output_file = argv[3];

  std::string loader_text;
  std::string code_text;
  if (!ReadFile(loader_file, &loader_text, &error) ||
      !ReadFile(code_file, &code_text, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  auto loader = ParseHexText(loader_text, loader_file, kMaxLoaderBytes, &error);
  if (!loader) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  auto code = ParseHexText(code_text, code_file, kMaxCodeBytes, &error);
  if (!code) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  auto tables = BuildTables(std::move(loader->raw), std::move(code->raw),
                            code_file, &error);
  if (!tables) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  std::string origin = loader_file + " and " + code_file;
  if (argc == 5) {
    const std::string reference_file = argv[4];
    std::string reference_text;
    if (!ReadFile(reference_file, &reference_text, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kFailure;
    }
    const auto reference =
        ParseHexText(reference_text, reference_file, kMaxCodeBytes, &error);
    if (!reference) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kFailure;
    }
    tables->expected_crc =
        Crc16Mcrf4xx(reference->raw.data(), reference->raw.size());
    origin += ", expecting the code image CRC of " + reference_file;
  }
  std::string source = EmitTables(*tables, origin);
  if (dos_sections && !PlaceBlocksInSections(&source, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  if (!WriteIfChanged(output_file, source, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kFailure;
  }
  return 0;
}
