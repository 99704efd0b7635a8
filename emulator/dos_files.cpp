#include "emulator/dos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info {};
  // A directory or a device is not a file DOS could open for reading here.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  open_[handle] = fd;
  return handle;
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
