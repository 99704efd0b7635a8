#include "modem/modem_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "hostio/quoted.h"
#include "hostio/serial_device.h"
#include "wire/line_byte.h"

namespace tkw::modem {

namespace {

constexpr std::size_t kReadChunk = 4096;
// The rate a pseudo-terminal starts at, until the other side sets its own.
constexpr std::uint32_t kInitialRate = 9'600;

std::string ErrnoText() { return std::strerror(errno); }

// A pseudo-terminal: its master, and its terminal side held open so that
// the master never sees a hang-up between two runs of tkw.
class PseudoTerminal : public ByteTransport {
 public:
  PseudoTerminal(bool carries_rate, std::uint32_t listen_rate)
      : carries_rate_(carries_rate), listen_rate_(listen_rate) {}
  ~PseudoTerminal() override {
    if (terminal_fd_ >= 0) close(terminal_fd_);
    if (master_fd_ >= 0) close(master_fd_);
  }

  bool Open(std::string* path, std::string* error) {
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) {
      *error = "no pseudo-terminal to be had: " + ErrnoText();
      return false;
    }
    char name[128];
    if (ptsname_r(master_fd_, name, sizeof name) != 0) {
      *error = "the pseudo-terminal has no name: " + ErrnoText();
      return false;
    }
    *path = name;
    terminal_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_fd_ < 0) {
      *error = *path + " cannot be opened: " + ErrnoText();
      return false;
    }
    // Raw from the start: a terminal's echo would hand the modem its own
    // answers back before tkw has set the line up.
    struct termios mode {};
    tcgetattr(terminal_fd_, &mode);
    cfmakeraw(&mode);
    mode.c_iflag &= ~(IXON | IXOFF | IXANY);
    mode.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&mode, hostio::TermiosSpeedForRate(kInitialRate));
    cfsetospeed(&mode, hostio::TermiosSpeedForRate(kInitialRate));
    if (tcsetattr(terminal_fd_, TCSANOW, &mode) != 0) {
      *error = *path + " cannot be set up: " + ErrnoText();
      return false;
    }
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // On Linux the master reports the terminal side's settings: the rate tkw
  // has set for its COM port.
  std::uint32_t OtherSideRate() const {
    struct termios mode {};
    if (master_fd_ < 0 || tcgetattr(master_fd_, &mode) != 0) return 0;
    return hostio::RateForTermiosSpeed(cfgetospeed(&mode));
  }

  bool open() const override { return master_fd_ >= 0; }

  // Everything waiting, not a chunk of it: the runner takes the transport
  // as empty after a read, and a byte left behind may have come long before.
  Incoming Read(std::vector<std::uint8_t>* bytes, std::string*) override {
    std::uint8_t chunk[kReadChunk];
    for (;;) {
      const ssize_t count = read(master_fd_, chunk, sizeof chunk);
      if (count > 0) {
        bytes->insert(bytes->end(), chunk, chunk + count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      return Incoming::kBytes;
    }
  }

  Put Write(std::uint8_t value, std::uint32_t rate) override {
    const std::uint32_t other_side = carries_rate_ ? OtherSideRate() : 0;
    const bool wrong_rate = other_side != 0 && other_side != rate;
    if (wrong_rate && !RateSwitchTimeIsOver()) return Put::kFull;
    held_since_.reset();
    taken_at_.reset();
    const std::uint8_t out = wrong_rate ? wire::GarbleByte(value, rate, other_side) : value;
    // A full buffer (tkw slow to read, or not running) keeps the byte with
    // the runner: an XOFF dropped here would leave the PC sending freely.
    for (;;) {
      const ssize_t count = write(master_fd_, &out, 1);
      if (count == 1) return Put::kTaken;
      if (count < 0 && errno == EINTR) continue;
      return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Put::kFull : Put::kTaken;
    }
  }

  std::uint32_t IncomingRate(std::uint32_t receiver_rate) const override {
    if (carries_rate_) return OtherSideRate();
    return receiver_rate != 0 ? receiver_rate : listen_rate_;
  }

  // The terminal side's input queue is the other side's: empty once tkw has
  // read all the modem wrote. A byte written to the master reaches that
  // queue only when the kernel's worker has moved it there, later on a busy
  // host; the input count alone reads zero meanwhile, and the PC would seem
  // to have an XOFF it has not yet been given. Polling the terminal side
  // waits for that move first.
  bool TakenByTheOtherSide() const override {
    struct pollfd ready = {terminal_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) return false;
    int unread = 0;
    return ioctl(terminal_fd_, FIONREAD, &unread) != 0 || unread == 0;
  }

  // A byte at another rate than the other side's waits for that side to
  // change its rate (see ModemOnDevice::kRateSwitchGrace).
  bool RateSwitchTimeIsOver() {
    const auto now = std::chrono::steady_clock::now();
    if (!held_since_) held_since_ = now;
    if (now - *held_since_ >= ModemOnDevice::kRateSwitchPatience) return true;
    if (!TakenByTheOtherSide()) {
      taken_at_.reset();
      return false;
    }
    if (!taken_at_) taken_at_ = now;
    return now - *taken_at_ >= ModemOnDevice::kRateSwitchGrace;
  }

 protected:
  int fd() const override { return master_fd_; }

 private:
  bool carries_rate_;
  std::uint32_t listen_rate_;
  int master_fd_ = -1;
  int terminal_fd_ = -1;
  // While a byte waits for the other side's rate: since when, and since
  // when that side has read everything before it.
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  std::optional<std::chrono::steady_clock::time_point> taken_at_;
};

class SerialDevice : public ByteTransport {
 public:
  SerialDevice(std::unique_ptr<hostio::HostSerialDevice> device, std::uint32_t listen_rate)
      : device_(std::move(device)), listen_rate_(listen_rate) {}

  std::uint32_t rate() const { return device_->rate(); }

  bool open() const override { return device_->fd() >= 0; }

  // Everything waiting, as on a pseudo-terminal; bytes before a hang-up
  // are taken first, and the next read reports it.
  Incoming Read(std::vector<std::uint8_t>* bytes, std::string* reason) override {
    for (;;) {
      const std::size_t before = bytes->size();
      if (!device_->Read(bytes, reason)) {
        if (bytes->size() > 0) return Incoming::kBytes;
        device_->Close();
        return Incoming::kGone;
      }
      if (bytes->size() == before) return Incoming::kBytes;
    }
  }

  Put Write(std::uint8_t value, std::uint32_t rate) override {
    std::string reason;
    std::size_t written = 0;
    if (device_->fd() < 0 || !device_->SetRate(rate, &reason)) return Put::kTaken;
    // A device that failed goes at the next read; one that is full takes
    // the byte later.
    if (!device_->Write(&value, 1, &written, &reason)) return Put::kTaken;
    return written == 1 ? Put::kTaken : Put::kFull;
  }

  std::uint32_t IncomingRate(std::uint32_t) const override { return device_->rate(); }

  void FollowReceiver(std::uint32_t receiver_rate) override {
    if (device_->fd() < 0) return;
    std::string reason;
    device_->SetRate(receiver_rate != 0 ? receiver_rate : listen_rate_, &reason);
  }

 protected:
  int fd() const override { return device_->fd(); }

 private:
  std::unique_ptr<hostio::HostSerialDevice> device_;
  std::uint32_t listen_rate_;
};

}  // namespace

ModemOnDevice::ModemOnDevice(const ModemDeviceOptions& options,
                             std::unique_ptr<ByteTransport> transport, std::string path,
                             bool on_pseudo_terminal)
    : ModemHost(options, std::move(transport)),
      path_(std::move(path)),
      on_pseudo_terminal_(on_pseudo_terminal) {}

std::unique_ptr<ModemOnDevice> ModemOnDevice::OnNewPseudoTerminal(
    const ModemDeviceOptions& options, std::string* error) {
  auto terminal = std::make_unique<PseudoTerminal>(options.pty_carries_rate, options.listen_rate);
  std::string path;
  if (!terminal->Open(&path, error)) return nullptr;
  return std::unique_ptr<ModemOnDevice>(
      new ModemOnDevice(options, std::move(terminal), path, true));
}

std::unique_ptr<ModemOnDevice> ModemOnDevice::OnDevice(const std::string& path,
                                                       const ModemDeviceOptions& options,
                                                       std::string* error) {
  std::string reason;
  auto device = hostio::HostSerialDevice::Open(path, options.listen_rate, &reason);
  if (!device) {
    *error = hostio::QuoteValue(path) + ": " + reason;
    return nullptr;
  }
  return std::unique_ptr<ModemOnDevice>(new ModemOnDevice(
      options, std::make_unique<SerialDevice>(std::move(device), options.listen_rate), path,
      false));
}

std::uint32_t ModemOnDevice::line_rate() const {
  if (on_pseudo_terminal_) {
    return static_cast<const PseudoTerminal&>(transport()).OtherSideRate();
  }
  return static_cast<const SerialDevice&>(transport()).rate();
}

}  // namespace tkw::modem
