// The core's folders are layers: a source may include its own folder's
// headers and those of the folders below it, never one above. A cycle
// between them would tie every change in one folder to the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tkw::test {
namespace {

// Highest first; platform/ is the boundary under all of them.
const std::vector<std::string> kLayers = {"program", "protocol", "driver", "control",
                                          "console", "payload",  "platform"};

int LayerOf(const std::string& folder) {
  for (std::size_t i = 0; i < kLayers.size(); ++i) {
    if (kLayers[i] == folder) return static_cast<int>(i);
  }
  return -1;
}

// The folder of every quoted include in `path` ("" for one without a
// folder).
std::vector<std::string> IncludedFolders(const std::filesystem::path& path) {
  std::vector<std::string> folders;
  std::ifstream file(path);
  std::string line;
  const std::string directive = "#include \"";
  while (std::getline(file, line)) {
    if (line.compare(0, directive.size(), directive) != 0) continue;
    const std::string target = line.substr(directive.size(), line.find('"', directive.size()) -
                                                                 directive.size());
    const std::size_t slash = target.find('/');
    folders.push_back(slash == std::string::npos ? "" : target.substr(0, slash));
  }
  return folders;
}

TEST(IncludeOrderTest, TheCoresFoldersIncludeOnlyDownward) {
  const std::filesystem::path root(TKW_SOURCE_DIR);
  std::size_t files = 0;
  std::size_t includes = 0;
  for (std::size_t layer = 0; layer + 1 < kLayers.size(); ++layer) {
    for (const auto& entry : std::filesystem::directory_iterator(root / kLayers[layer])) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      for (const std::string& folder : IncludedFolders(entry.path())) {
        ++includes;
        const int to = LayerOf(folder);
        EXPECT_GE(to, static_cast<int>(layer))
            << entry.path().lexically_relative(root).string() << " includes " << folder
            << "/, " << (to < 0 ? "which is not part of the core" : "a layer above it");
      }
    }
  }
  // Nothing found would pass for nothing wrong.
  EXPECT_GT(files, 20u) << "the core's sources were not found under " << root;
  EXPECT_GT(includes, 40u);
}

}  // namespace
}  // namespace tkw::test
