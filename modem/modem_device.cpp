#include "modem/modem_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "wire/line_byte.h"

namespace tkw::modem {

namespace {

// The longest the loop sleeps without looking at the clock, so that a
// caller's deadline is kept even with no event pending.
constexpr wire::Nanoseconds kLongestSleep = 100 * wire::kMillisecond;
// Events closer together than this (the flash takes a byte every 40 us)
// are fired in batches: the clock catches up with them all at once, each at
// its own virtual time, and the host is woken a thousand times a second
// rather than at every byte. What the modem sends leaves at most this late.
constexpr wire::Nanoseconds kShortestSleep = wire::kMillisecond;
constexpr std::size_t kReadChunk = 4096;
// The rate a pseudo-terminal starts at, until the other side sets its own.
constexpr std::uint32_t kInitialRate = 9'600;

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

ModemOnDevice::ModemOnDevice(const ModemDeviceOptions& options)
    : options_(options), wall_start_(std::chrono::steady_clock::now()) {
  modem_ = std::make_unique<SimulatedModem>(
      clock_, [this](std::uint8_t value, std::uint32_t rate) { Send(value, rate); },
      options_.modem);
}

ModemOnDevice::~ModemOnDevice() {
  // The modem's events refer to this object; they go with the clock, but
  // the modem must go before the descriptors its sends write to.
  modem_.reset();
  if (terminal_fd_ >= 0) close(terminal_fd_);
  if (master_fd_ >= 0) close(master_fd_);
}

std::unique_ptr<ModemOnDevice> ModemOnDevice::OnNewPseudoTerminal(
    const ModemDeviceOptions& options, std::string* error) {
  std::unique_ptr<ModemOnDevice> self(new ModemOnDevice(options));
  self->master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (self->master_fd_ < 0 || grantpt(self->master_fd_) != 0 ||
      unlockpt(self->master_fd_) != 0) {
    *error = "no pseudo-terminal to be had: " + ErrnoText();
    return nullptr;
  }
  char name[128];
  if (ptsname_r(self->master_fd_, name, sizeof name) != 0) {
    *error = "the pseudo-terminal has no name: " + ErrnoText();
    return nullptr;
  }
  self->path_ = name;
  self->terminal_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (self->terminal_fd_ < 0) {
    *error = self->path_ + " cannot be opened: " + ErrnoText();
    return nullptr;
  }
  // Raw from the start: a terminal's echo would hand the modem its own
  // answers back before tkw has set the line up.
  struct termios mode {};
  tcgetattr(self->terminal_fd_, &mode);
  cfmakeraw(&mode);
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  mode.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&mode, hostio::TermiosSpeedForRate(kInitialRate));
  cfsetospeed(&mode, hostio::TermiosSpeedForRate(kInitialRate));
  if (tcsetattr(self->terminal_fd_, TCSANOW, &mode) != 0) {
    *error = self->path_ + " cannot be set up: " + ErrnoText();
    return nullptr;
  }
  fcntl(self->master_fd_, F_SETFL, fcntl(self->master_fd_, F_GETFL) | O_NONBLOCK);
  return self;
}

std::unique_ptr<ModemOnDevice> ModemOnDevice::OnDevice(const std::string& path,
                                                       const ModemDeviceOptions& options,
                                                       std::string* error) {
  std::unique_ptr<ModemOnDevice> self(new ModemOnDevice(options));
  std::string reason;
  self->device_ = hostio::HostSerialDevice::Open(path, options.listen_rate, &reason);
  if (!self->device_) {
    *error = path + ": " + reason;
    return nullptr;
  }
  self->path_ = path;
  return self;
}

wire::Nanoseconds ModemOnDevice::WallNow() const {
  return static_cast<wire::Nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - wall_start_)
          .count());
}

void ModemOnDevice::CatchUp() {
  const wire::Nanoseconds wall = WallNow();
  if (wall > clock_.Now()) clock_.Advance(wall - clock_.Now());
}

std::uint32_t ModemOnDevice::line_rate() const {
  if (device_) return device_->rate();
  struct termios mode {};
  // On Linux the master reports the terminal side's settings: the rate tkw
  // has set for its COM port.
  if (master_fd_ < 0 || tcgetattr(master_fd_, &mode) != 0) return 0;
  return hostio::RateForTermiosSpeed(cfgetospeed(&mode));
}

void ModemOnDevice::Send(std::uint8_t value, std::uint32_t rate) {
  // The byte is on the line from now (or from the end of the one before)
  // for one character time; the other side has it when its stop bit ends.
  const wire::Nanoseconds end =
      std::max(clock_.Now(), transmit_idle_at_) + wire::CharacterTimeAtRate(rate);
  transmit_idle_at_ = end;
  ++transmits_pending_;
  clock_.ScheduleAt(end, [this, value, rate] {
    --transmits_pending_;
    Transmit(value, rate);
  });
}

void ModemOnDevice::Transmit(std::uint8_t value, std::uint32_t rate) {
  std::uint8_t out = value;
  int fd = master_fd_;
  if (device_) {
    std::string reason;
    if (device_->fd() < 0) return;
    if (!device_->SetRate(rate, &reason)) return;
    fd = device_->fd();
  } else {
    const std::uint32_t other_side = line_rate();
    if (other_side != 0 && other_side != rate) {
      out = wire::GarbleByte(value, rate, other_side);
    }
  }
  // Nobody reading (tkw not running) leaves a full buffer: the byte is lost
  // on the line, as it would be on a wire.
  (void)!write(fd, &out, 1);
}

void ModemOnDevice::FollowReceiver() {
  if (!device_ || device_->fd() < 0 || transmits_pending_ > 0) return;
  const std::uint32_t wanted =
      modem_->receiver_rate() != 0 ? modem_->receiver_rate() : options_.listen_rate;
  std::string reason;
  device_->SetRate(wanted, &reason);
}

void ModemOnDevice::TakeBytes() {
  std::vector<std::uint8_t> bytes;
  if (device_) {
    std::string reason;
    if (!device_->Read(&bytes, &reason)) {
      gone_reason_ = reason;
      device_->Close();
    }
  } else {
    std::uint8_t chunk[kReadChunk];
    const ssize_t count = read(master_fd_, chunk, sizeof chunk);
    if (count > 0) bytes.assign(chunk, chunk + count);
  }
  if (bytes.empty()) return;
  const std::uint32_t rate = line_rate();
  const wire::Nanoseconds character = wire::CharacterTimeAtRate(rate);
  // The bytes came one character apart at the line's pace, the last just
  // now. A modem that slept through their arrival takes each at the moment
  // it came, as far as its clock still allows. Spreading them out from now
  // instead would hold bytes the sender sent long ago in a queue that its
  // flow control cannot reach, and the modem's buffer would overflow behind
  // its XOFF.
  const wire::Nanoseconds wall = WallNow();
  const std::size_t count = bytes.size();
  for (std::size_t i = 0; i < count; ++i) {
    const wire::Nanoseconds back = (count - 1 - i) * character;
    const wire::Nanoseconds came = wall > back ? wall - back : 0;
    const wire::Nanoseconds at =
        std::max({clock_.Now(), came, receive_idle_at_ + character});
    receive_idle_at_ = at;
    const std::uint8_t value = bytes[i];
    clock_.ScheduleAt(at, [this, value, rate] { modem_->Receive(value, rate); });
  }
}

bool ModemOnDevice::RunFor(std::chrono::nanoseconds wall) {
  const wire::Nanoseconds deadline =
      WallNow() + static_cast<wire::Nanoseconds>(wall.count());
  for (;;) {
    CatchUp();
    FollowReceiver();
    const int fd = device_ ? device_->fd() : master_fd_;
    if (fd < 0) return false;
    const wire::Nanoseconds now = WallNow();
    if (now >= deadline) return true;
    wire::Nanoseconds sleep = std::min(deadline - now, kLongestSleep);
    if (auto next = clock_.NextEventTime()) {
      const wire::Nanoseconds until = *next > clock_.Now() ? *next - clock_.Now() : 0;
      sleep = std::min(sleep, std::max(until, kShortestSleep));
    }
    const struct timespec timeout = {static_cast<time_t>(sleep / wire::kSecond),
                                     static_cast<long>(sleep % wire::kSecond)};
    struct pollfd ready = {fd, POLLIN, 0};
    const int found = ppoll(&ready, 1, &timeout, nullptr);
    if (found < 0) {
      if (errno == EINTR) return true;
      gone_reason_ = ErrnoText();
      return false;
    }
    // Before the clock catches up, so that the bytes take their places
    // among the modem's own events.
    if (found > 0) TakeBytes();
  }
}

}  // namespace tkw::modem
