// tkw-firmware: makes a firmware package from the maker's two Intel HEX
// files, and shows or checks one, through the same reader as tkw.
//
//   tkw-firmware pack LOADER.hex CODE.hex --name=NAME --version=VERSION -o DIR
//   tkw-firmware show PKG
//   tkw-firmware check PKG
//
// The code image's CRC is computed here, once, at the desk where the
// package is made; tkw only compares the image with it.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/status.h"
#include "hostio/quoted.h"
#include "program/program.h"
#include "station/firmware/firmware_package.h"
#include "programs/option_table.h"

namespace {

namespace fs = std::filesystem;
using tkw::cli::Argument;
using tkw::cli::OptionRow;
using tkw::cli::ParsedOptions;
using namespace tkw::payload;

constexpr char kProgram[] = "tkw-firmware";
// A package tkw would refuse, or a command line that makes no sense: what
// tkw's own refusal of a package exits with.
constexpr int kRefused = 2;
// The package could not be written.
constexpr int kWriteFailed = 1;
// What tkw ends with for a code image that does not match its CRC.
constexpr int kCorrupted = ProgramExitCode(kStatusCodeCorrupted);

// kVersionOf is pack's --version, which takes the firmware's version; kVersion is the program's
// own --version, which takes no value. The two share a spelling, so they must stay in separate
// tables.
enum OptionId : int { kName = 0x100, kVersionOf, kOutput, kHelp, kVersion };

const std::vector<OptionRow>& PackRows() {
  // One table for the whole run, so a pointer or reference to a row stays good after this returns.
  static const std::vector<OptionRow> rows = {
      {kName, "name", Argument::kRequired, "NAME", nullptr, "the firmware's name"},
      {kVersionOf, "version", Argument::kRequired, "VERSION", nullptr,
       "the firmware's version"},
      {kOutput, "output", Argument::kRequired, "DIR", nullptr,
       "the package folder to make (new or empty)", "-o DIR", false, 'o'},
  };
  return rows;
}

const std::vector<OptionRow>& ProgramRows() {
  static const std::vector<OptionRow> rows = {
      {kHelp, "help", Argument::kNone, nullptr, nullptr, "this text", nullptr, false, 'h'},
      {kVersion, "version", Argument::kNone, nullptr, nullptr, "tkw-firmware's version"},
  };
  return rows;
}

// The option lines come from the same tables the parsers use, so a new row shows up here by
// itself. The exit codes in the prose are typed out and must be kept in step with kRefused and
// kCorrupted.
std::string HelpText() {
  return std::string(
             "usage: tkw-firmware pack LOADER.hex CODE.hex --name=NAME --version=VERSION -o DIR\n"
             "       tkw-firmware show PKG\n"
             "       tkw-firmware check PKG\n"
             "Makes a firmware package for tkw --firmware from the modem maker's two\n"
             "Intel HEX files, and shows or checks one as tkw reads it.\n"
             "\n"
             "pack copies the two files as they are into DIR and writes its manifest,\n"
             "with the CRC-16/MCRF4XX of the code image computed once, here.\n") +
         tkw::cli::OptionLines(PackRows()) +
         "\n"
         "show prints what the package holds; check says in one line whether tkw\n"
         "would flash it: exit 0, 2 (a fault tkw refuses, named as tkw names it),\n"
         "or 30 (the code image does not match its CRC; tkw ends with status 30).\n"
         "\n" +
         tkw::cli::OptionLines(ProgramRows());
}

int Refuse(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  return kRefused;
}

int Usage(const std::string& what) {
  return Refuse(what + tkw::cli::HelpPointer(kProgram));
}

std::string Shown(const std::string& path) { return tkw::hostio::QuoteValue(path); }

std::string WithThousands(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // at i = 1 (six left) and at i = 4 (three left), giving 1,234,567. The test on i keeps 123456
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  // Binary mode keeps the line ends as they were read, so the copy in the package has the same
  // bytes as the text that was checked.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The text may still sit in the stream's buffer, so a full disk can first show at the flush. A
  // failed open ends here too, since the stream then stays in its failed state.
  if (!out.flush()) {
    *error = Shown(path) + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Runs in a fixed order: options, names, images, folder, writing, reading back. Faults in the
// input exit with kRefused before the disk is touched; failures to make the folder or write a file
// exit with kWriteFailed. Files already written are left in place after a failure.
int Pack(int argc, char** argv) {
  const ParsedOptions parsed =
      tkw::cli::ParseOptions(argc, argv, PackRows(), /*stop_at_first_operand=*/false);
  if (parsed.problem != ParsedOptions::Problem::kNone) {
    std::fprintf(stderr, "%s\n", tkw::cli::Refusal(parsed, kProgram).c_str());
    return kRefused;
  }
  FirmwareManifest manifest;
  std::string output;
  // An entry later in the list replaces an earlier one with the same id. An option that was left
  // out keeps its string empty and is caught by the checks below.
  for (const ParsedOptions::Taken& taken : parsed.taken) {
    if (taken.row->id == kName) manifest.name = taken.value;
    if (taken.row->id == kVersionOf) manifest.version = taken.value;
    if (taken.row->id == kOutput) output = taken.value;
  }
  if (parsed.operands.size() != 2) {
    return Usage("pack takes two files, the loader's and the code's");
  }
  for (const auto& [what, value] :
       {std::pair<const char*, const std::string&>{"--name", manifest.name},
        {"--version", manifest.version}}) {
    if (const std::string fault = IdentityFault(value); !fault.empty()) {
      return Usage(std::string(what) + " '" + tkw::hostio::QuoteValue(value) + "' " + fault);
    }
  }
  if (output.empty()) return Usage("pack needs the package folder to make: -o DIR");

  const std::string loader_path = parsed.operands[0];
  const std::string code_path = parsed.operands[1];
  // The manifest records bare file names, since the copies lie beside it in the folder:
  // in/loader.hex becomes loader.hex.
  manifest.loader_file = fs::path(loader_path).filename().string();
  manifest.code_file = fs::path(code_path).filename().string();
  // The manifest as tkw will read it: names it could not take are refused
  // before anything is written.
  std::string error;
  // The CRC is not known yet, so this trial manifest still carries the field's initial value; what
  // is tried here is the names. The final text is written after code_crc is set.
  if (!ParseManifest(ManifestText(manifest), kManifestName, &error)) return Refuse(error);
  // a/fw.hex and b/fw.hex would both become fw.hex in the folder, and writing the second would
  // overwrite the first.
  if (manifest.loader_file == manifest.code_file) {
    return Refuse("both files are named " + Shown(manifest.loader_file) +
                  ": a package keeps each under its own name");
  }
  // Refused here exactly as tkw would refuse them from the package; the
  // text checked is the text copied.
  FirmwarePackage checked;
  // Filled with the loader's text first and the code's second, the order in which they are written
  // out below.
  std::array<std::string, 2> texts;
  if (!ReadFirmwareImages(loader_path, Shown(loader_path), code_path, Shown(code_path),
                          &checked, &error, &texts)) {
    return Refuse(error);
  }
  // The CRC found in the image becomes the one stated, so a new package agrees with itself.
  manifest.code_crc = checked.code_crc_found;

  std::error_code fs_error;
  // A missing folder and an empty one both pass. A folder that cannot be listed makes is_empty
  // return false, so it is refused like a full one.
  if (fs::exists(output, fs_error) &&
      (!fs::is_directory(output, fs_error) || !fs::is_empty(output, fs_error))) {
    return Refuse(Shown(output) + ": exists and is not an empty folder");
  }
  // Succeeds without change when the folder is already there, and clears any error left in
  // fs_error by the checks above.
  fs::create_directories(output, fs_error);
  if (fs_error) {
    std::fprintf(stderr, "%s: %s: cannot make the folder: %s\n", kProgram,
                 Shown(output).c_str(), fs_error.message().c_str());
    return kWriteFailed;
  }
  const fs::path folder(output);
  // The manifest goes last, and the chain stops at the first failure, so a manifest is not written
  // unless both images were, and error names the file that failed.
  if (!WriteText((folder / manifest.loader_file).string(), texts[0], &error) ||
      !WriteText((folder / manifest.code_file).string(), texts[1], &error) ||
      !WriteText((folder / kManifestName).string(), ManifestText(manifest), &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return kWriteFailed;
  }
  // Read back as tkw will read it.
  if (!ReadFirmwarePackage(output, Shown(output), &error)) return Refuse(error);
  std::printf("%s: %s %s, code CRC %s\n", Shown(output).c_str(), manifest.name.c_str(),
              manifest.version.c_str(), CrcText(manifest.code_crc).c_str());
  return 0;
}

// The one package operand of show and check.
std::optional<FirmwarePackage> ReadOperand(int argc, char** argv, const char* command,
                                           std::string* path, int* exit_code) {
  // The command itself stands as argv[0], so a count of 2 means exactly one operand.
  if (argc != 2) {
    *exit_code = Usage(std::string(command) + " takes one package folder");
    return std::nullopt;
  }
  *path = argv[1];
  std::string error;
  auto package = ReadFirmwarePackage(*path, Shown(*path), &error);
  // Set on failure alone; on success the caller's 0 stays as it was.
  if (!package) *exit_code = Refuse(error);
  return package;
}

// A CRC mismatch is printed as part of the listing and still exits 0; check is the command whose
// exit code tells of it.
int Show(int argc, char** argv) {
  std::string path;
  int exit_code = 0;
  const auto package = ReadOperand(argc, argv, "show", &path, &exit_code);
  if (!package) return exit_code;
  const FirmwareManifest& manifest = package->manifest;
  std::string chunks;
  for (std::size_t count : package->tables.chunks) {
    if (!chunks.empty()) chunks += ' ';
    chunks += WithThousands(count);
  }
  std::printf("package:  %s\n", Shown(path).c_str());
  std::printf("name:     %s\n", manifest.name.c_str());
  std::printf("version:  %s\n", manifest.version.c_str());
  std::printf("loader:   %s, %s bytes in %s records\n", manifest.loader_file.c_str(),
              WithThousands(package->tables.loader.size()).c_str(),
              WithThousands(package->loader_records).c_str());
  std::printf("code:     %s, %s bytes in %s records; chunks %s\n", manifest.code_file.c_str(),
              WithThousands(package->tables.code.size()).c_str(),
              WithThousands(package->code_records).c_str(), chunks.c_str());
  std::printf("code CRC: %s stated, %s found%s\n", CrcText(manifest.code_crc).c_str(),
              CrcText(package->code_crc_found).c_str(),
              manifest.code_crc == package->code_crc_found ? "" : ": tkw refuses it (30)");
  return 0;
}

// Tells its three outcomes apart by exit code: an unreadable package gives the code ReadOperand
// set, a CRC mismatch gives kCorrupted with its line on stderr, and a match gives 0 with its line
// on stdout.
int Check(int argc, char** argv) {
  std::string path;
  int exit_code = 0;
  const auto package = ReadOperand(argc, argv, "check", &path, &exit_code);
  if (!package) return exit_code;
  const FirmwareManifest& manifest = package->manifest;
  if (package->code_crc_found != manifest.code_crc) {
    std::fprintf(stderr,
                 "%s: %s: the code image's CRC is %s, the manifest states %s: tkw ends "
                 "with status 30 (Modem code is corrupted)\n",
                 kProgram, Shown(path).c_str(), CrcText(package->code_crc_found).c_str(),
                 CrcText(manifest.code_crc).c_str());
    return kCorrupted;
  }
  std::printf("%s: %s %s, code CRC %s: tkw flashes it\n", Shown(path).c_str(),
              manifest.name.c_str(), manifest.version.c_str(),
              CrcText(manifest.code_crc).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Needed before argv[1] is made into a string, as argv[1] is null when no argument was given.
  if (argc < 2) return Usage("a command is needed: pack, show or check");
  const std::string command = argv[1];
  // The command's own arguments, the command standing as their argv[0].
  if (command == "pack") return Pack(argc - 1, argv + 1);
  if (command == "show") return Show(argc - 1, argv + 1);
  if (command == "check") return Check(argc - 1, argv + 1);
  // Reached when the first argument is not a command, so it is an option or an unknown word.
  // Stopping at the first operand leaves an unknown command, and what follows it, for the last
  // line to refuse.
  const ParsedOptions parsed =
      tkw::cli::ParseOptions(argc, argv, ProgramRows(), /*stop_at_first_operand=*/true);
  // Options taken are answered before the parser's problem is looked at, and the first help or
  // version request ends the program.
  for (const ParsedOptions::Taken& taken : parsed.taken) {
    if (taken.row->id == kHelp) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
    if (taken.row->id == kVersion) {
      std::fputs(tkw::cli::VersionLine(kProgram).c_str(), stdout);
      return 0;
    }
  }
  if (parsed.problem != ParsedOptions::Problem::kNone) {
    std::fprintf(stderr, "%s\n", tkw::cli::Refusal(parsed, kProgram).c_str());
    return kRefused;
  }
  return Usage("unknown command '" + tkw::hostio::QuoteValue(command) +
               "' (pack, show or check)");
}
