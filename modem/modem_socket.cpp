#include "modem/modem_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "wire/line_byte.h"

namespace tkw::modem {

namespace {

// The longest the loop sleeps without looking at the clock.
constexpr wire::Nanoseconds kLongestSleep = 100 * wire::kMillisecond;
constexpr std::size_t kReadChunk = 4096;
// Connect mode: how long and how often to try while the peer is not yet
// listening.
constexpr auto kConnectPatience = std::chrono::seconds(30);
constexpr auto kConnectRetry = std::chrono::milliseconds(100);

std::string ErrnoText() { return std::strerror(errno); }

bool ParseAddress(const std::string& host, std::uint16_t port, sockaddr_in* address,
                  std::string* error) {
  *address = {};
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) {
    *error = host + " is not an IPv4 address";
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes go out as the modem sends them, not gathered by the stack.
void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

ModemOnSocket::ModemOnSocket(const ModemDeviceOptions& options)
    : options_(options), wall_start_(std::chrono::steady_clock::now()) {
  PowerOn();
}

void ModemOnSocket::PowerOn() {
  // The old modem's events go with it; bytes it had on the line belong to
  // the connection before and are dropped by Send's check.
  modem_.reset();
  CatchUp();
  receive_idle_at_ = clock_.Now();
  transmit_idle_at_ = clock_.Now();
  modem_ = std::make_unique<SimulatedModem>(
      clock_, [this](std::uint8_t value, std::uint32_t rate) { Send(value, rate); },
      options_.modem);
}

ModemOnSocket::~ModemOnSocket() {
  modem_.reset();
  if (connection_fd_ >= 0) close(connection_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::unique_ptr<ModemOnSocket> ModemOnSocket::Listen(const std::string& host,
                                                     std::uint16_t port,
                                                     const ModemDeviceOptions& options,
                                                     std::string* error) {
  sockaddr_in address;
  if (!ParseAddress(host, port, &address, error)) return nullptr;
  std::unique_ptr<ModemOnSocket> self(new ModemOnSocket(options));
  self->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) {
    *error = "no socket: " + ErrnoText();
    return nullptr;
  }
  const int on = 1;
  setsockopt(self->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(self->listen_fd_, 1) != 0) {
    *error = host + ":" + std::to_string(port) + ": " + ErrnoText();
    return nullptr;
  }
  socklen_t length = sizeof address;
  getsockname(self->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  self->port_ = ntohs(address.sin_port);
  self->address_ = host + ":" + std::to_string(self->port_);
  SetNonBlocking(self->listen_fd_);
  return self;
}

std::unique_ptr<ModemOnSocket> ModemOnSocket::Connect(const std::string& host,
                                                      std::uint16_t port,
                                                      const ModemDeviceOptions& options,
                                                      std::string* error) {
  sockaddr_in address;
  if (!ParseAddress(host, port, &address, error)) return nullptr;
  std::unique_ptr<ModemOnSocket> self(new ModemOnSocket(options));
  self->port_ = port;
  self->address_ = host + ":" + std::to_string(port);
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "no socket: " + ErrnoText();
      return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      self->connection_fd_ = fd;
      break;
    }
    const int cause = errno;
    close(fd);
    if (cause != ECONNREFUSED || std::chrono::steady_clock::now() >= give_up) {
      *error = self->address_ + ": " + std::strerror(cause);
      return nullptr;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  SetNoDelay(self->connection_fd_);
  SetNonBlocking(self->connection_fd_);
  ++self->connections_;
  return self;
}

wire::Nanoseconds ModemOnSocket::WallNow() const {
  return static_cast<wire::Nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - wall_start_)
          .count());
}

void ModemOnSocket::CatchUp() {
  const wire::Nanoseconds wall = WallNow();
  if (wall > clock_.Now()) clock_.Advance(wall - clock_.Now());
}

void ModemOnSocket::Send(std::uint8_t value, std::uint32_t rate) {
  const wire::Nanoseconds end =
      std::max(clock_.Now(), transmit_idle_at_) + wire::CharacterTimeAtRate(rate);
  transmit_idle_at_ = end;
  clock_.ScheduleAt(end, [this, value, connection = connections_] {
    // With nobody connected the byte is lost on the line, as on a wire.
    if (connection_fd_ >= 0 && connection == connections_) {
      (void)!send(connection_fd_, &value, 1, MSG_NOSIGNAL);
    }
  });
}

void ModemOnSocket::Accept() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  SetNoDelay(fd);
  if (connections_ > 0) PowerOn();
  connection_fd_ = fd;
  ++connections_;
}

void ModemOnSocket::CloseConnection(const std::string& reason) {
  close(connection_fd_);
  connection_fd_ = -1;
  gone_reason_ = reason;
}

void ModemOnSocket::TakeBytes() {
  std::uint8_t chunk[kReadChunk];
  const ssize_t count = read(connection_fd_, chunk, sizeof chunk);
  if (count == 0) {
    CloseConnection("connection closed by the other side");
    return;
  }
  if (count < 0) {
    if (errno != EAGAIN && errno != EINTR) CloseConnection(ErrnoText());
    return;
  }
  const std::uint32_t rate =
      modem_->receiver_rate() != 0 ? modem_->receiver_rate() : options_.listen_rate;
  const wire::Nanoseconds character = wire::CharacterTimeAtRate(rate);
  // As on a device: the bytes came one character apart, the last just now.
  const wire::Nanoseconds wall = WallNow();
  for (ssize_t i = 0; i < count; ++i) {
    const wire::Nanoseconds back = (count - 1 - i) * character;
    const wire::Nanoseconds came = wall > back ? wall - back : 0;
    const wire::Nanoseconds at = std::max({clock_.Now(), came, receive_idle_at_ + character});
    receive_idle_at_ = at;
    const std::uint8_t value = chunk[i];
    clock_.ScheduleAt(at, [this, value, rate] { modem_->Receive(value, rate); });
  }
}

bool ModemOnSocket::RunFor(std::chrono::nanoseconds wall) {
  const wire::Nanoseconds deadline = WallNow() + static_cast<wire::Nanoseconds>(wall.count());
  for (;;) {
    CatchUp();
    if (connection_fd_ < 0 && listen_fd_ < 0) return false;
    const wire::Nanoseconds now = WallNow();
    if (now >= deadline) return true;
    wire::Nanoseconds sleep = std::min(deadline - now, kLongestSleep);
    if (auto next = clock_.NextEventTime()) {
      sleep = *next > clock_.Now() ? std::min(sleep, *next - clock_.Now()) : 0;
    }
    const struct timespec timeout = {static_cast<time_t>(sleep / wire::kSecond),
                                     static_cast<long>(sleep % wire::kSecond)};
    const bool listening = connection_fd_ < 0;
    struct pollfd ready = {listening ? listen_fd_ : connection_fd_, POLLIN, 0};
    const int found = ppoll(&ready, 1, &timeout, nullptr);
    if (found < 0) {
      if (errno == EINTR) return true;
      gone_reason_ = ErrnoText();
      return false;
    }
    if (found > 0) {
      if (listening) {
        Accept();
      } else {
        TakeBytes();
      }
    }
  }
}

}  // namespace tkw::modem
