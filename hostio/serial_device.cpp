#include "hostio/serial_device.h"

#include <errno.h>
#include <fcntl.h>
#include <libserialport.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "hostio/device_checks.h"
#include "hostio/low_latency.h"
#include "hostio/network_port.h"

namespace tkw::hostio {

namespace {

// Before a rate change, bytes still in the device's output buffer get this
// long to leave at the old rate. A device that holds them longer has
// stalled; the change goes ahead rather than stop the machine.
constexpr std::chrono::milliseconds kDrainLimit{100};
constexpr std::chrono::microseconds kDrainStep{200};
constexpr std::size_t kReadChunk = 4096;
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;

struct SpeedName {
  std::uint32_t rate;
  speed_t speed;
};
// The termios speeds a UART divisor (115,200 / n) can land on.
constexpr std::array<SpeedName, 14> kSpeeds = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {150, B150},
    {300, B300},
    {600, B600},
    {1'200, B1200},
    {2'400, B2400},
    {4'800, B4800},
    {9'600, B9600},
    {19'200, B19200},
    {38'400, B38400},
    {57'600, B57600},
    {115'200, B115200},
}};

std::string ErrnoText(int error) { return std::strerror(error); }

// Why an open failed, with the remedy where there is a usual one; `device`
// is the device's status when it is known.
std::string OpenFailure(int error, const struct stat* device = nullptr) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EBUSY:
      return "busy: another program has it open for itself";
    case EACCES:
    case EPERM:
      return device != nullptr ? PermissionProblem(*device) : "permission denied";
    default:
      return "cannot be opened: " + ErrnoText(error);
  }
}

}  // namespace

std::string LibraryError() {
  char* message = sp_last_error_message();
  std::string text = message ? message : "unknown error";
  sp_free_error_message(message);
  return text;
}

unsigned TermiosSpeedForRate(std::uint32_t rate) {
  for (const SpeedName& entry : kSpeeds) {
    if (entry.rate == rate) return entry.speed;
  }
  return 0;
}

std::uint32_t RateForTermiosSpeed(unsigned speed) {
  for (const SpeedName& entry : kSpeeds) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

// ---- device ---------------------------------------------------------------------

std::unique_ptr<HostSerialDevice> HostSerialDevice::Open(const std::string& path,
                                                         std::uint32_t rate,
                                                         std::string* reason) {
  if (IsNetworkPortName(path)) {
    std::unique_ptr<NetworkPort> network = NetworkPort::Open(path, rate, reason);
    if (!network) return nullptr;
    std::unique_ptr<HostSerialDevice> device(
        new HostSerialDevice(path, network->fd(), nullptr, rate));
    device->network_ = std::move(network);
    return device;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *reason = errno == ENOENT ? "no such device" : OpenFailure(errno);
    return nullptr;
  }
  if (!S_ISCHR(status.st_mode)) {
    *reason = "not a serial device (not a character device)";
    return nullptr;
  }
  if (std::string problem = OwnTerminalProblem(status); !problem.empty()) {
    *reason = problem;
    return nullptr;
  }
  // libserialport looks ports up by their /dev name; a stable alias such as
  // /dev/serial/by-id/... is a link to one.
  char resolved[PATH_MAX];
  const std::string real = realpath(path.c_str(), resolved) ? resolved : path;

  sp_port* port = nullptr;
  int fd = -1;
  if (sp_get_port_by_name(real.c_str(), &port) == SP_OK) {
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      const int error = sp_last_error_code();
      *reason = error != 0 ? OpenFailure(error, &status) : "cannot be opened: " + LibraryError();
      sp_free_port(port);
      return nullptr;
    }
    sp_get_port_handle(port, &fd);
  } else {
    port = nullptr;
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *reason = OpenFailure(errno, &status);
      return nullptr;
    }
    if (!isatty(fd)) {
      close(fd);
      *reason = "not a serial device (not a terminal)";
      return nullptr;
    }
    // libserialport gives its ports back as it found them; so does this path.
    SaveTerminalSettings(fd);
  }
  std::unique_ptr<HostSerialDevice> device(new HostSerialDevice(path, fd, port, 0));

  // Two programs on one line garble each other's bytes. Terminal programs
  // take an advisory lock on the device; so does this one.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *reason = errno == EWOULDBLOCK ? "busy: another program is using it"
                                   : "cannot be locked: " + ErrnoText(errno);
    return nullptr;
  }
  // And keeps out later openers that do not lock (ModemManager's probes
  // among them). Not on a pseudo-terminal: the far end holds it open
  // across runs, and the mark would outlive this process if it were killed.
  if (port != nullptr) ioctl(fd, TIOCEXCL);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  if (!device->Configure(rate, reason)) return nullptr;
  device->low_latency_ = RequestLowLatency(fd, &device->saved_serial_flags_);
  // Whatever arrived before this run (a modem's earlier chatter) is not
  // part of it.
  tcflush(fd, TCIOFLUSH);
  return device;
}

HostSerialDevice::~HostSerialDevice() { Close(); }

void HostSerialDevice::Close() {
  if (fd_ < 0) return;
  if (network_) {
    network_->Close();
    fd_ = -1;
    return;
  }
  if (low_latency_) RestoreSerialFlags(fd_, saved_serial_flags_);
  if (port_ != nullptr) {
    ioctl(fd_, TIOCNXCL);
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  } else {
    RestoreTerminalSettings(fd_);
    close(fd_);
  }
  fd_ = -1;
}

bool HostSerialDevice::Configure(std::uint32_t rate, std::string* reason) {
  const std::string setting = std::to_string(rate) + " bit/s, 8N1";
  if (port_ != nullptr) {
    sp_port_config* config = nullptr;
    if (sp_new_config(&config) != SP_OK) {
      *reason = "cannot be set to " + setting + ": " + LibraryError();
      return false;
    }
    sp_set_config_baudrate(config, static_cast<int>(rate));
    sp_set_config_bits(config, kDataBits);
    sp_set_config_parity(config, SP_PARITY_NONE);
    sp_set_config_stopbits(config, kStopBits);
    sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    const bool set = sp_set_config(port_, config) == SP_OK;
    sp_free_config(config);
    if (!set) {
      *reason = "cannot be set to " + setting + ": " + LibraryError();
      return false;
    }
  }
  // Raw as the downloader needs it, whoever set the rate: libserialport
  // leaves IXANY as it found it, and with it any byte would restart output
  // the far end's XOFF had stopped.
  struct termios mode {};
  if (tcgetattr(fd_, &mode) != 0) {
    *reason = "cannot be set to " + setting + ": " + ErrnoText(errno);
    return false;
  }
  cfmakeraw(&mode);
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Without input checking a byte with a framing error (the far end at
  // another rate) comes through as received, as an 8250 hands it to the
  // program, rather than as a 0 or not at all.
  mode.c_iflag &= ~(INPCK | PARMRK);
  mode.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  mode.c_cflag |= CLOCAL | CREAD | CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (port_ == nullptr) {
    const speed_t speed = TermiosSpeedForRate(rate);
    if (speed == 0) {
      *reason = "cannot be set to " + setting + ": not a rate it knows";
      return false;
    }
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
  }
  if (tcsetattr(fd_, TCSANOW, &mode) != 0) {
    *reason = "cannot be set to " + setting + ": " + ErrnoText(errno);
    return false;
  }
  rate_ = rate;
  return true;
}

int HostSerialDevice::OutputQueued() const {
  if (network_ && fd_ >= 0) return network_->OutputQueued();
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

bool HostSerialDevice::Drain(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  if (network_) return network_->Drain(limit);
  // tcdrain itself has no limit; it runs on a thread of its own, which this
  // one gives up on at the limit. Flushing the output then releases it; a
  // driver that still holds it is left to it rather than hang the exit.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> drained = done->get_future();
  std::thread([fd = fd_, done] { done->set_value(tcdrain(fd) == 0); }).detach();
  if (drained.wait_for(limit) == std::future_status::ready) return drained.get();
  tcflush(fd_, TCOFLUSH);
  drained.wait_for(kDrainLimit);
  return false;
}

void HostSerialDevice::WaitForOutputToLeave() {
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < limit) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    std::this_thread::sleep_for(kDrainStep);
  }
}

bool HostSerialDevice::SetRate(std::uint32_t rate, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  if (rate == rate_) return true;
  if (network_) {
    if (!network_->SetRate(rate, reason)) return false;
    rate_ = rate;
    return true;
  }
  WaitForOutputToLeave();
  if (port_ != nullptr) {
    if (sp_set_baudrate(port_, static_cast<int>(rate)) != SP_OK) {
      *reason = LibraryError();
      return false;
    }
  } else {
    const speed_t speed = TermiosSpeedForRate(rate);
    struct termios mode {};
    if (speed == 0) {
      *reason = "not a rate it knows";
      return false;
    }
    if (tcgetattr(fd_, &mode) != 0 || cfsetispeed(&mode, speed) != 0 ||
        cfsetospeed(&mode, speed) != 0 || tcsetattr(fd_, TCSANOW, &mode) != 0) {
      *reason = ErrnoText(errno);
      return false;
    }
  }
  rate_ = rate;
  return true;
}

bool HostSerialDevice::Read(std::vector<std::uint8_t>* bytes, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  if (network_) return network_->Read(bytes, reason);
  struct pollfd ready = {fd_, POLLIN, 0};
  const int found = poll(&ready, 1, 0);
  if (found < 0) {
    if (errno == EINTR) return true;
    *reason = ErrnoText(errno);
    return false;
  }
  if (found == 0) return true;
  if ((ready.revents & POLLNVAL) != 0) {
    *reason = "the device was closed";
    return false;
  }
  // A hang-up may come with the last bytes; the read takes them first, and
  // the read after it reports the end.
  if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  std::uint8_t chunk[kReadChunk];
  const ssize_t count = read(fd_, chunk, sizeof chunk);
  if (count > 0) {
    bytes->insert(bytes->end(), chunk, chunk + count);
    return true;
  }
  if (count == 0) {
    *reason = "it hung up";
    return false;
  }
  if (errno == EAGAIN || errno == EINTR) {
    if ((ready.revents & (POLLHUP | POLLERR)) == 0) return true;
    *reason = "it hung up";
    return false;
  }
  *reason = ErrnoText(errno);
  return false;
}

bool HostSerialDevice::Write(const std::uint8_t* data, std::size_t size,
                             std::size_t* written, std::string* reason) {
  *written = 0;
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  if (network_) return network_->Write(data, size, written, reason);
  const ssize_t count = write(fd_, data, size);
  if (count >= 0) {
    *written = static_cast<std::size_t>(count);
    return true;
  }
  if (errno == EAGAIN || errno == EINTR) return true;
  *reason = ErrnoText(errno);
  return false;
}

}  // namespace tkw::hostio
