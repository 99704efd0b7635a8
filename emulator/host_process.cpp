#include "emulator/host_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "emulator/terminal.h"

namespace tkw::emu {

namespace {
constexpr int kStandardDescriptors = 3;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
}  // namespace

bool KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd < kStandardDescriptors; ++fd) {
    if (IsOpen(fd)) continue;
    // The lowest free number is the closed one: open() lands on it.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool moved = dup2(opened, fd) == fd;
      close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

void PrepareHostProcess() { host_terminal::InstallSignalHandlers(); }

}  // namespace tkw::emu
