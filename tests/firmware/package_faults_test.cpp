// Firmware packages that tkw must not flash: each fault of form is one line
// naming the file and the line, exit 2, before the emulated PC exists; a
// well-formed package whose code image is one byte off its manifest's CRC
// is the downloader's own status 30, with the port never touched, and
// tkw --version's exit 30. A package's file that is no file (a folder, a
// device, a FIFO, one larger than any package file) is refused alike,
// without reading it or waiting on it. The package tool refuses exactly the
// same, in the same words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/tkw_process.h"
#include "station/firmware/firmware_package.h"

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 2;
constexpr int kCorrupted = 30;
// Records of the shipped size: count, offset, type and checksum around 16
// data bytes, as text.
constexpr std::size_t kMaxCodeStream = 6 * 65'535;
constexpr std::size_t kMaxLoaderStream = 65'535;

std::string Package(const std::string& name) { return std::string(TKW_TEST_PACKAGES) + "/" + name; }

std::string ReadManifestCrc(const std::string& package) {
  std::ifstream in(package + "/manifest.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("code-crc: ", 0) == 0) return line.substr(10);
  }
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Hex2(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

unsigned Byte(const std::string& record, std::size_t index) {
  return static_cast<unsigned>(std::stoul(record.substr(1 + 2 * index, 2), nullptr, 16));
}

std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data) {
  const unsigned at = offset;
  std::vector<unsigned> bytes = {static_cast<unsigned>(data.size()), at >> 8, at & 0xFF, type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string text = ":";
  for (unsigned b : bytes) {
    sum += b;
    text += Hex2(b);
  }
  return text + Hex2(0x100 - (sum & 0xFF));
}

// A data record with one data byte changed and its checksum made good
// again: well-formed, but not the image the CRC belongs to.
std::string WithDataByteChanged(const std::string& record) {
  const unsigned data = Byte(record, 4);
  const unsigned checksum = Byte(record, 4 + Byte(record, 0));
  std::string changed = record;
  changed.replace(9, 2, Hex2(data ^ 0x01));
  changed.replace(changed.size() - 2, 2, Hex2(checksum + ((data & 1) ? 1 : 0xFF)));
  return changed;
}

// A well-formed stream of `records` 16-byte data records that is at least
// `more_than` bytes, and the line where it first becomes larger than that.
std::string OversizedStream(std::size_t more_than, std::size_t* first_line_over) {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  *first_line_over = 0;
  for (std::size_t i = 0; bytes <= more_than + 32; ++i) {
    if (i % 4096 == 0) {
      lines.push_back(Record(0x02, 0, {static_cast<std::uint8_t>(0x10 + i / 4096 * 0x10), 0}));
      bytes += 7;
      if (bytes > more_than && *first_line_over == 0) *first_line_over = lines.size();
    }
    lines.push_back(Record(0x00, static_cast<std::uint16_t>(i % 4096 * 16),
                           std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))));
    bytes += 21;
    if (bytes > more_than && *first_line_over == 0) *first_line_over = lines.size();
  }
  lines.push_back(Record(0x03, 0, {0x10, 0x00, 0x00, 0x40}));
  lines.push_back(Record(0x01, 0, {}));
  return Joined(lines);
}

// A copy of a test package in a fresh folder, to be damaged; the folder
// goes with the test.
class PackageCopy {
 public:
  explicit PackageCopy(const std::string& name)
      : folder_(MakeTempDirectory()), dir_(folder_ + "/" + name) {
    fs::copy(Package(name), dir_, fs::copy_options::recursive);
  }
  ~PackageCopy() { fs::remove_all(folder_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string folder_;
  std::string dir_;
};

// Changes the lines of one file of a package.
void EditLines(const std::string& path,
               const std::function<void(std::vector<std::string>&)>& edit) {
  std::vector<std::string> lines = Lines(ReadFile(path));
  edit(lines);
  WriteFile(path, Joined(lines));
}

// Long enough for any of these on a busy machine; a program that waits
// on a file (a FIFO's open) is stopped there and the test fails.
constexpr std::chrono::seconds kNoHang{120};

TkwResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
  TkwOptions options;
  options.binary = binary;
  options.args = args;
  options.env = env;
  options.give_up_after = kNoHang;
  options.directory = MakeTempDirectory();
  TkwResult result = RunTkwProcess(options);
  fs::remove_all(options.directory);
  return result;
}

struct Fault {
  const char* name;
  // Damages the copy of the small package in `dir`; returns the message
  // after "<dir>/".
  std::function<std::string(const std::string& dir)> damage;
};

const Fault kFaults[] = {
    {"CodeRecordChecksum",
     [](const std::string& dir) {
       std::string message;
       EditLines(dir + "/code.hex", [&](std::vector<std::string>& lines) {
         std::string& line = lines[2];
         const unsigned stored = Byte(line, 4 + Byte(line, 0));
         line.replace(line.size() - 2, 2, Hex2(stored + 1));
         message = "code.hex:3: bad checksum 0x" + Hex2(stored + 1) + ", expected 0x" + Hex2(stored);
       });
       return message;
     }},
    {"LoaderRecordChecksum",
     [](const std::string& dir) {
       std::string message;
       EditLines(dir + "/loader.hex", [&](std::vector<std::string>& lines) {
         std::string& line = lines[9];
         const unsigned stored = Byte(line, 4 + Byte(line, 0));
         line.replace(line.size() - 2, 2, Hex2(stored + 0x10));
         message = "loader.hex:10: bad checksum 0x" + Hex2(stored + 0x10) + ", expected 0x" +
                   Hex2(stored);
       });
       return message;
     }},
    {"ExtendedLinearAddress",
     [](const std::string& dir) {
       EditLines(dir + "/code.hex", [](std::vector<std::string>& lines) {
         lines.insert(lines.begin() + 1, Record(0x04, 0, {0x00, 0x01}));
       });
       return std::string("code.hex:2: extended linear address record (type 04): the modem "
                          "takes only segment addresses, record types 00 to 03");
     }},
    {"StartLinearAddress",
     [](const std::string& dir) {
       std::size_t line_number = 0;
       EditLines(dir + "/loader.hex", [&](std::vector<std::string>& lines) {
         lines[lines.size() - 2] = Record(0x05, 0, {0x00, 0x0F, 0x80, 0x40});
         line_number = lines.size() - 1;
       });
       return "loader.hex:" + std::to_string(line_number) +
              ": start linear address record (type 05): the modem takes only segment "
              "addresses, record types 00 to 03";
     }},
    {"DoesNotOpenWithASegment",
     [](const std::string& dir) {
       EditLines(dir + "/code.hex",
                 [](std::vector<std::string>& lines) { lines.erase(lines.begin()); });
       return std::string("code.hex:1: stream does not start with an extended segment "
                          "address record (found data record)");
     }},
    {"DoesNotEndWithEndOfFile",
     [](const std::string& dir) {
       std::size_t last = 0;
       EditLines(dir + "/code.hex", [&](std::vector<std::string>& lines) {
         lines.pop_back();
         last = lines.size();
       });
       return "code.hex:" + std::to_string(last) +
              ": stream does not end with a start segment address record followed by the "
              "end of file record";
     }},
    {"CodeTooLargeForSixChunks",
     [](const std::string& dir) {
       std::size_t line = 0;
       WriteFile(dir + "/code.hex", OversizedStream(kMaxCodeStream, &line));
       return "code.hex:" + std::to_string(line) +
              ": image too large: more than 393210 bytes do not fit six chunks of at most "
              "65,535 bytes";
     }},
    {"LoaderTooLargeForOneBlock",
     [](const std::string& dir) {
       std::size_t line = 0;
       WriteFile(dir + "/loader.hex", OversizedStream(kMaxLoaderStream, &line));
       return "loader.hex:" + std::to_string(line) + ": image too large: more than 65535 bytes";
     }},
    {"ManifestWithoutCrc",
     [](const std::string& dir) {
       EditLines(dir + "/manifest.txt", [](std::vector<std::string>& lines) {
         std::erase_if(lines, [](const std::string& l) { return l.rfind("code-crc:", 0) == 0; });
       });
       return std::string("manifest.txt: no 'code-crc' line");
     }},
    {"ManifestCrcNotHex",
     [](const std::string& dir) {
       std::size_t line_number = 0;
       EditLines(dir + "/manifest.txt", [&](std::vector<std::string>& lines) {
         for (std::size_t i = 0; i < lines.size(); ++i) {
           if (lines[i].rfind("code-crc:", 0) == 0) {
             lines[i] = "code-crc: 1A2B";
             line_number = i + 1;
           }
         }
       });
       return "manifest.txt:" + std::to_string(line_number) +
              ": code-crc '1A2B' is not 0x and four hex digits (such as 0x1A2B)";
     }},
    {"ManifestNamesAMissingFile",
     [](const std::string& dir) {
       fs::remove(dir + "/code.hex");
       return std::string("code.hex: cannot open: No such file or directory");
     }},
};

class BrokenPackage : public testing::TestWithParam<Fault> {};

TEST_P(BrokenPackage, IsOneLineAndExit2BeforeThePcExists) {
  const PackageCopy copy("small");
  const std::string& dir = copy.dir();
  const std::string fault = GetParam().damage(dir);
  const std::string trace = dir + ".trace";

  const TkwResult tkw = RunProgram("", {"--firmware=" + dir, "/q"}, {{"TKW_TRACE", trace}});
  EXPECT_EQ(tkw.exit_code, kRefused);
  EXPECT_EQ(tkw.errors, "tkw: " + dir + "/" + fault + "\n");
  EXPECT_EQ(tkw.output, "");
  // The trace is written by the PC's lines: no PC was built.
  EXPECT_FALSE(fs::exists(trace));

  const TkwResult check = RunProgram(TKW_FIRMWARE_BINARY, {"check", dir});
  EXPECT_EQ(check.exit_code, kRefused);
  EXPECT_EQ(check.errors, "tkw-firmware: " + dir + "/" + fault + "\n");
}

INSTANTIATE_TEST_SUITE_P(Firmware, BrokenPackage, testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

TEST(BrokenPackage, NamedByTheVariableIsRefusedAlike) {
  const PackageCopy copy("small");
  const std::string& dir = copy.dir();
  const std::string fault = kFaults[0].damage(dir);
  const TkwResult result = RunProgram("", {"/q"}, {{"TKW_FIRMWARE", dir}});
  EXPECT_EQ(result.exit_code, kRefused);
  EXPECT_EQ(result.errors, "tkw: " + dir + "/" + fault + "\n");
}

struct NotAFile {
  const char* name;
  // The file of the copy of the small package it replaces.
  const char* file;
  // Puts it in place of `path`; returns what the refusal says after the
  // file's name.
  std::function<std::string(const std::string& path)> make;
};

// What the largest package file is, and a code.hex of `size` bytes: the
// small package's own records and blank lines, which are no fault, so that
// only its size can be one.
void PadWithBlankLines(const std::string& path, std::size_t size) {
  std::string text = ReadFile(path);
  ASSERT_LT(text.size(), size);
  text.append(size - text.size(), '\n');
  WriteFile(path, text);
}

const NotAFile kNotFiles[] = {
    {"CodeIsAFolder", "code.hex",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
       return std::string(": is a folder, not a file");
     }},
    {"ManifestIsAFolder", "manifest.txt",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
       return std::string(": is a folder, not a file");
     }},
    {"CodeLinksToDevZero", "code.hex",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_symlink("/dev/zero", path);
       return std::string(": is a device, not a file");
     }},
    // Opening it to read would wait for a writer that never comes.
    {"CodeIsAFifo", "code.hex",
     [](const std::string& path) {
       fs::remove(path);
       EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
       return std::string(": is a FIFO, not a file");
     }},
    {"CodeLargerThanAnyPackageFile", "code.hex",
     [](const std::string& path) {
       PadWithBlankLines(path, payload::kMaxPackageFileBytes + 1);
       return ": is larger than " + std::to_string(payload::kMaxPackageFileBytes) +
              " bytes, more than the HEX text of a whole 1 MiB flash";
     }},
};

class PackageFileThatIsNoFile : public testing::TestWithParam<NotAFile> {};

TEST_P(PackageFileThatIsNoFile, IsOneLineAndExit2EverywhereWithoutWaiting) {
  const PackageCopy copy("small");
  const std::string& dir = copy.dir();
  const std::string file = dir + "/" + GetParam().file;
  const std::string line = file + GetParam().make(file) + "\n";

  struct Run {
    const char* what;
    std::string binary;
    std::vector<std::string> args;
    const char* program;
  };
  std::vector<Run> runs = {
      {"run", "", {"--firmware=" + dir, "/q"}, "tkw"},
      {"version", "", {"--firmware=" + dir, "--version"}, "tkw"},
      {"check", TKW_FIRMWARE_BINARY, {"check", dir}, "tkw-firmware"},
      {"show", TKW_FIRMWARE_BINARY, {"show", dir}, "tkw-firmware"},
  };
  // pack takes the two HEX files themselves.
  if (std::string(GetParam().file) == "code.hex") {
    runs.push_back({"pack",
                    TKW_FIRMWARE_BINARY,
                    {"pack", dir + "/loader.hex", file, "--name=N", "--version=V",
                     "-o", dir + ".out"},
                    "tkw-firmware"});
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const TkwResult result = RunProgram(run.binary, run.args);
    ASSERT_FALSE(result.gave_up) << "it waited on the file";
    EXPECT_EQ(result.exit_code, kRefused);
    EXPECT_EQ(result.errors, std::string(run.program) + ": " + line);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_FALSE(fs::exists(dir + ".out"));
}

INSTANTIATE_TEST_SUITE_P(Firmware, PackageFileThatIsNoFile, testing::ValuesIn(kNotFiles),
                         [](const auto& info) { return info.param.name; });

TEST(PackageFileOfTheLargestSize, IsRead) {
  const PackageCopy copy("small");
  PadWithBlankLines(copy.dir() + "/code.hex", payload::kMaxPackageFileBytes);
  const TkwResult check = RunProgram(TKW_FIRMWARE_BINARY, {"check", copy.dir()});
  EXPECT_EQ(check.exit_code, 0) << check.errors;
}

TEST(DosEndOfFileMark, AfterEitherFilesEndIsTaken) {
  // As a DOS editor or COPY /A leaves a text file: Ctrl-Z as its last byte.
  const PackageCopy copy("small");
  for (const char* file : {"loader.hex", "code.hex"}) {
    WriteFile(copy.dir() + "/" + file, ReadFile(copy.dir() + "/" + file) + "\x1A");
  }
  const TkwResult check = RunProgram(TKW_FIRMWARE_BINARY, {"check", copy.dir()});
  EXPECT_EQ(check.exit_code, 0) << check.errors;
  const TkwResult version = RunProgram("", {"--firmware=" + copy.dir(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.errors;
  // The images are those of the package without the marks.
  EXPECT_NE(check.output.find("code CRC " + ReadManifestCrc(copy.dir()) + ": tkw flashes it"),
            std::string::npos)
      << check.output;
}

// Where in the code image the byte is changed: the first data record, and
// the last one before the closing records.
class CodeOneByteOff : public testing::TestWithParam<int> {};

TEST_P(CodeOneByteOff, IsStatus30WithThePortNeverTouched) {
  const PackageCopy copy("small");
  const std::string& dir = copy.dir();
  EditLines(dir + "/code.hex", [](std::vector<std::string>& lines) {
    std::string& record = GetParam() >= 0 ? lines[GetParam()] : lines[lines.size() + GetParam()];
    record = WithDataByteChanged(record);
  });
  const std::string trace = dir + ".trace";
  const TkwResult result = RunProgram("", {"--firmware=" + dir}, {{"TKW_TRACE", trace}});
  EXPECT_EQ(result.exit_code, kCorrupted);
  // As for a built-in image that no longer matches: no settings shown.
  EXPECT_EQ(result.output,
            "\r\nOrvane Modem Software Downloader\r\n"
            "Copyright (C) Orvane. All rights reserved.\r\n"
            "\r\nValidation sequence started...\r\n"
            "  ERROR(30) Modem code is corrupted\r\nProgram terminated\r\n");
  EXPECT_EQ(result.errors, "");
  // The lines as the PC was built, and the end: no rate set, no byte sent.
  const std::vector<std::string> lines = Lines(ReadFile(trace));
  ASSERT_EQ(lines.size(), 5u) << ReadFile(trace);
  for (int com = 1; com <= 4; ++com) {
    EXPECT_EQ(lines[com - 1], "0.000000000 COM" + std::to_string(com) + " rate 9600");
  }
  EXPECT_NE(lines[4].find("end status 30 exit 30"), std::string::npos) << lines[4];

  const TkwResult check = RunProgram(TKW_FIRMWARE_BINARY, {"check", dir});
  EXPECT_EQ(check.exit_code, kCorrupted);

  // The check a fleet makes before any device: the CRCs as check names
  // them, and the line a run prints for it.
  const std::string crcs = ": the code image's CRC is ";
  const std::size_t from = check.errors.find(crcs);
  const std::size_t to = check.errors.find(": tkw ends with status 30");
  ASSERT_NE(from, std::string::npos) << check.errors;
  ASSERT_NE(to, std::string::npos) << check.errors;
  const TkwResult version = RunProgram("", {"--firmware=" + dir, "--version"});
  EXPECT_EQ(version.exit_code, kCorrupted);
  EXPECT_EQ(version.output, "");
  EXPECT_EQ(version.errors, "tkw: " + dir + check.errors.substr(from, to - from) +
                                ": ERROR(30) Modem code is corrupted\n");
}

INSTANTIATE_TEST_SUITE_P(Firmware, CodeOneByteOff, testing::Values(1, -3),
                         [](const auto& info) {
                           return info.param >= 0 ? "FirstDataRecord" : "LastDataRecord";
                         });

}  // namespace
}  // namespace tkw::test
