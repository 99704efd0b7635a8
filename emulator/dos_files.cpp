#include "emulator/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tkw::emu {

namespace {
// DOS names have no directories in them here: the program opens files of the
// current directory by plain name, and nothing else should be reachable.
bool IsPlainName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') return false;
  }
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

// DOS names know no letter case: ORV.CFG copied from a DOS disk is the
// orv.cfg the program asks for. The exact name wins; among other spellings
// the first in byte order, so the choice does not depend on the directory's
// order.
std::vector<std::string> Spellings(const char* name) {
  std::vector<std::string> found;
  std::string others;
  bool exact = false;
  if (DIR* directory = opendir(".")) {
    while (const dirent* entry = readdir(directory)) {
      if (std::strcmp(entry->d_name, name) == 0) {
        exact = true;
      } else if (SameIgnoringCase(entry->d_name, name) &&
                 (others.empty() || others > entry->d_name)) {
        others = entry->d_name;
      }
    }
    closedir(directory);
  }
  // An unreadable directory may still let the exact name be opened.
  if (exact || others.empty()) found.emplace_back(name);
  if (!others.empty()) found.push_back(others);
  return found;
}
}  // namespace

DosFiles::~DosFiles() {
  for (auto& [handle, fd] : open_) close(fd);
}

std::int32_t DosFiles::OpenRead(const char* name) {
  machine_.InterruptPoint(true);
  if (!IsPlainName(name)) return -1;
  std::uint16_t handle = kFirstHandle;
  while (open_.count(handle) != 0) ++handle;
  if (handle >= kMaxHandles) return -1;
  for (const std::string& spelling : Spellings(name)) {
    const int fd = open(spelling.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    // A directory or a device is not a file DOS could open for reading here.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      continue;
    }
    open_[handle] = fd;
    return handle;
  }
  return -1;
}

std::int32_t DosFiles::Read(std::uint16_t handle, void* buffer,
                            std::uint16_t count) {
  machine_.InterruptPoint(true);
  auto found = open_.find(handle);
  if (found == open_.end()) return -1;
  ssize_t got;
  do {
    got = read(found->second, buffer, count);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<std::int32_t>(got);
}

void DosFiles::Close(std::uint16_t handle) {
  machine_.InterruptPoint(true);
  auto found = open_.find(handle);
  if (found == open_.end()) return;
  close(found->second);
  open_.erase(found);
}

}  // namespace tkw::emu
