// A pseudo-terminal for the tests: its terminal side is the "host device"
// that tkw opens, and the test plays the far end on its master.
#ifndef TKW_TESTS_HOSTSERIAL_PTY_H
#define TKW_TESTS_HOSTSERIAL_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tkw::test {

class Pty {
 public:
  Pty() {
    // Close-on-exec: a tkw started by the test must not hold the master,
    // or closing it here would not hang the line up.
    master_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    path_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // The terminal side's speed, as the master reports it.
  speed_t Speed() const {
    struct termios mode {};
    tcgetattr(master_, &mode);
    return cfgetospeed(&mode);
  }

  void Write(const std::vector<std::uint8_t>& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("pty write");
    }
  }

  // What the far end has received so far, waiting up to `limit` for at
  // least `count` bytes.
  std::vector<std::uint8_t> Read(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(2)) const {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks at least once, even with no time to wait.
    for (bool first = true; bytes.size() < count &&
                            (first || std::chrono::steady_clock::now() < deadline);
         first = false) {
      struct pollfd ready = {master_, POLLIN, 0};
      if (poll(&ready, 1, first ? 0 : 10) <= 0) continue;
      std::uint8_t chunk[256];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Opens a terminal raw at `speed`, as the far end's own port would be.
inline int OpenRawTerminal(const std::string& path, speed_t speed) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("open " + path);
  struct termios mode {};
  tcgetattr(fd, &mode);
  cfmakeraw(&mode);
  cfsetispeed(&mode, speed);
  cfsetospeed(&mode, speed);
  tcsetattr(fd, TCSANOW, &mode);
  return fd;
}

}  // namespace tkw::test

#endif  // TKW_TESTS_HOSTSERIAL_PTY_H
