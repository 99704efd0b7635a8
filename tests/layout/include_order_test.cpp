// Every folder of the tree is a room on a floor, and a source may include
// only its own room and the rooms it stands on. An include that runs back up
// (the core reaching into the emulated PC, the boundary into the program
// that calls it) ties every change in the upper room to the lower one, and a
// cycle ties both ways. The check walks every folder and subfolder; a folder
// it has no rule for is a fault of its own, so a new room must say where it
// stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tkw::test {
namespace {

namespace fs = std::filesystem;

using Rooms = std::set<std::string>;

// The downloader, highest first: each folder stands on those after it, and
// platform/ (the boundary, an interface alone) is under all of them.
const std::vector<std::string> kCore = {"program", "protocol", "driver", "control",
                                        "console", "payload",  "platform"};

Rooms CoreFrom(const std::string& top) {
  const auto first = std::find(kCore.begin(), kCore.end(), top);
  return Rooms(first, kCore.end());
}

Rooms Join(Rooms rooms, const Rooms& more) {
  rooms.insert(more.begin(), more.end());
  return rooms;
}

// What each room may include besides itself. A folder takes the rule of its
// nearest listed ancestor.
std::map<std::string, Rooms> Rules() {
  std::map<std::string, Rooms> rules;
  for (const std::string& folder : kCore) {
    Rooms below = CoreFrom(folder);
    below.erase(folder);
    rules[folder] = below;
  }
  const Rooms core = CoreFrom("program");
  // The host side stands on the core: what both ends of a line share and the
  // host's serial devices, then the emulated PC and the simulated modem side
  // by side (neither knows the other), then the station that wires a PC.
  rules["wire"] = core;
  rules["hostio"] = Join(core, {"wire"});
  rules["emulator"] = Join(core, {"wire", "hostio"});
  rules["modem"] = Join(core, {"wire", "hostio"});
  rules["station"] = Join(core, {"wire", "hostio", "emulator", "modem"});
  // The host's reading of firmware files, below the station that names the
  // firmware in its events and beside the emulated PC: the build's
  // converter compiles it with nothing of the host side but the modem's
  // flash.
  rules["station/firmware"] = Join(core, {"wire", "hostio", "modem"});
  // What stands behind the boundary and starts a program: above the program
  // it runs, each target apart from the others.
  rules["targets"] = {};
  // What DOS and the boot disk share on a real PC, below both.
  rules["targets/pc"] = core;
  rules["targets/dos"] = Join(core, {"targets/pc"});
  rules["targets/boot"] = Join(core, {"targets/pc"});
  rules["targets/null"] = core;
  rules["targets/emulated"] = rules["station"];
  rules["targets/emulated"].insert("station");
  // The host programs and the build's generators, each on the host side and
  // neither on the other; then what measures and tries them. tools/ holds
  // no source: a C++ file put there has no place.
  rules["programs"] = rules["targets/emulated"];
  rules["generators"] = rules["targets/emulated"];
  rules["bench"] = Join(rules["programs"], {"programs", "tests/support"});
  rules["fuzz"] = Join(rules["programs"], {"programs", "tests/support"});
  rules["tests"] = Join(rules["programs"], {"programs", "generators", "targets"});
  return rules;
}

bool Within(const std::string& folder, const std::string& room) {
  return folder == room || (folder.size() > room.size() && folder.compare(0, room.size(), room) == 0 &&
                            folder[room.size()] == '/');
}

// The rule of `folder`'s nearest listed ancestor, or nullptr.
const std::string* RuleOf(const std::map<std::string, Rooms>& rules, const std::string& folder) {
  const std::string* best = nullptr;
  for (const auto& [room, allowed] : rules) {
    if (Within(folder, room) && (best == nullptr || room.size() > best->size())) best = &room;
  }
  return best;
}

bool IsSource(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".S" || ext == ".c";
}

// The folder (from the root) of the file that `include` names from `from`:
// beside the includer, from the root, or from tests/ (the test programs'
// include path). A header made by the build belongs to the includer.
std::string FolderOfInclude(const fs::path& root, const fs::path& from, const std::string& include) {
  for (const fs::path& base : {from.parent_path(), root, root / "tests"}) {
    const fs::path candidate = (base / include).lexically_normal();
    if (fs::exists(candidate)) return candidate.parent_path().lexically_relative(root).generic_string();
  }
  const fs::path named = fs::path(include).parent_path();
  return named.empty() ? from.parent_path().lexically_relative(root).generic_string()
                       : named.generic_string();
}

struct Survey {
  std::vector<std::string> faults;
  std::size_t files = 0;
  std::size_t includes = 0;
  std::set<std::string> folders;
};

Survey Check(const fs::path& root) {
  const auto rules = Rules();
  Survey survey;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !IsSource(it->path())) continue;
    const std::string folder = it->path().parent_path().lexically_relative(root).generic_string();
    const std::string file = it->path().lexically_relative(root).generic_string();
    ++survey.files;
    survey.folders.insert(folder);
    const std::string* room = RuleOf(rules, folder);
    if (room == nullptr) {
      survey.faults.push_back(file + " is in " + folder + "/, a folder with no place among the layers");
      continue;
    }
    std::ifstream text(it->path());
    std::string line;
    const std::string directive = "#include \"";
    while (std::getline(text, line)) {
      if (line.compare(0, directive.size(), directive) != 0) continue;
      const std::string include =
          line.substr(directive.size(), line.find('"', directive.size()) - directive.size());
      ++survey.includes;
      const std::string target = FolderOfInclude(root, it->path(), include);
      if (Within(target, *room)) continue;
      const Rooms& allowed = rules.at(*room);
      const bool below = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const std::string& r) { return Within(target, r); });
      if (!below) survey.faults.push_back(file + " includes " + include + ", above or beside " + *room + "/");
    }
  }
  return survey;
}

std::string Lines(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults) text += "  " + fault + "\n";
  return text;
}

TEST(IncludeOrderTest, EveryFolderIncludesOnlyTheFoldersItStandsOn) {
  const Survey survey = Check(TKW_SOURCE_DIR);
  EXPECT_TRUE(survey.faults.empty()) << Lines(survey.faults);
  // Nothing found would pass for nothing wrong: the walk must reach the
  // core, the host side, the targets and the tests' subfolders.
  EXPECT_GT(survey.files, 150u);
  EXPECT_GT(survey.includes, 400u);
  for (const char* folder : {"program", "platform", "emulator", "station", "targets/dos",
                             "targets/boot", "targets/pc", "targets/emulated", "targets/null",
                             "tests/support", "programs", "generators", "station/firmware"}) {
    EXPECT_TRUE(survey.folders.count(folder)) << folder << "/ was not walked";
  }
}

// A folder that holds a quarter of the sources holds more than one role.
// Each folder of the root, with its subfolders, stays under that share of
// the lines of C++, assembly and Python outside tests/ (which mirrors the
// whole tree and is counted apart).
TEST(FolderShareTest, NoFolderHoldsAQuarterOfTheSourceLines) {
  const fs::path root = TKW_SOURCE_DIR;
  std::map<std::string, std::size_t> lines;
  std::size_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    const fs::path relative = it->path().lexically_relative(root);
    if (it->is_directory() &&
        (name == "build" || name[0] == '.' || relative.generic_string() == "tests")) {
      it.disable_recursion_pending();
      continue;
    }
    const bool source = IsSource(it->path()) || it->path().extension() == ".py";
    if (!it->is_regular_file() || !source) continue;
    std::ifstream text(it->path());
    const auto count = static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>(), '\n'));
    const std::string top = relative.begin()->generic_string();
    if (top == relative.generic_string()) continue;  // a file of the root itself
    lines[top] += count;
    total += count;
  }
  ASSERT_GT(total, 10'000u) << "the sources were not found";
  for (const auto& [folder, count] : lines) {
    EXPECT_LE(count * 4, total) << folder << "/ holds " << count << " of " << total
                                << " source lines";
  }
}

class PlantedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tkw_layout_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    for (const char* header : {"program/program.h", "driver/uart_regs.h", "platform/platform.h",
                               "emulator/pc.h", "modem/modem.h", "station/station.h",
                               "targets/emulated/boundary.h", "targets/pc/pc.h",
                               "targets/dos/dos.h", "targets/boot/boot.h",
                               "programs/tkw_options.h"}) {
      Plant(header, "");
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  void Plant(const std::string& file, const std::string& include) {
    fs::create_directories((root_ / file).parent_path());
    std::ofstream(root_ / file) << (include.empty() ? "" : "#include \"" + include + "\"\n");
  }
  fs::path root_;
};

struct Planted {
  const char* file;
  const char* include;
};

TEST_F(PlantedTree, AnIncludeThatRunsBackUpIsFound) {
  const Planted upward[] = {
      {"platform/shared.h", "driver/uart_regs.h"},        // the boundary on the core
      {"driver/serial.cpp", "program/program.h"},         // a core layer on a higher one
      {"payload/payload.h", "targets/emulated/boundary.h"},  // the core on a target
      {"emulator/uart.cpp", "modem/modem.h"},             // side by side
      {"modem/modem.cpp", "emulator/pc.h"},
      {"station/station.cpp", "programs/tkw_options.h"},  // host side on a program
      {"station/firmware/package.cpp", "station/station.h"},  // the firmware on its user
      {"generators/gen.cpp", "programs/tkw_options.h"},  // a generator on a program
      {"targets/dos/boundary.cpp", "targets/emulated/boundary.h"},  // one target on another
      {"targets/boot/boundary.cpp", "targets/dos/dos.h"},
      {"targets/pc/pc.h", "targets/boot/boot.h"},  // the shared part on a target
      {"driver/deep/nested/x.cpp", "station/station.h"},  // a subfolder keeps its folder's rule
      {"programs/tkw.cpp", "targets/emulated/boundary.h"},
  };
  for (const Planted& plant : upward) {
    SCOPED_TRACE(std::string(plant.file) + " -> " + plant.include);
    Plant(plant.file, plant.include);
    const Survey survey = Check(root_);
    ASSERT_EQ(survey.faults.size(), 1u) << Lines(survey.faults);
    EXPECT_NE(survey.faults[0].find(plant.file), std::string::npos) << survey.faults[0];
    fs::remove(root_ / plant.file);
  }
}

TEST_F(PlantedTree, DownwardIncludesPassAndAnUnknownFolderDoesNot) {
  const Planted downward[] = {
      {"program/program.cpp", "driver/uart_regs.h"},
      {"targets/emulated/boundary.cpp", "emulator/pc.h"},
      {"targets/null/null.cpp", "program/program.h"},
      {"targets/boot/boundary.cpp", "targets/pc/pc.h"},
      {"targets/dos/start.S", "targets/pc/handler_slots.h"},
      {"station/station.cpp", "modem/modem.h"},
      {"station/station.cpp", "station/firmware/firmware_package.h"},
      {"station/firmware/carried.cpp", "modem/flash.h"},
      {"tests/any/any_test.cpp", "targets/emulated/boundary.h"},
      {"driver/sub/x.cpp", "driver/uart_regs.h"},
  };
  for (const Planted& plant : downward) Plant(plant.file, plant.include);
  EXPECT_TRUE(Check(root_).faults.empty()) << Lines(Check(root_).faults);

  for (const char* stray : {"newroom/x.cpp", "tools/x.cpp"}) {
    SCOPED_TRACE(stray);
    Plant(stray, "platform/platform.h");
    const Survey survey = Check(root_);
    ASSERT_EQ(survey.faults.size(), 1u) << Lines(survey.faults);
    EXPECT_NE(survey.faults[0].find(stray), std::string::npos);
    fs::remove(root_ / stray);
  }
}

}  // namespace
}  // namespace tkw::test
