#include "modem/modem_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tkw::modem {

namespace {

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

// One connection at a time: accepted from a listening socket (the next one
// awaited when it closes), or made to a listening peer (gone when it
// closes).
class TcpLink : public ByteTransport {
 public:
  TcpLink(int listen_fd, int connection_fd, std::uint32_t listen_rate)
      : listen_fd_(listen_fd), connection_fd_(connection_fd), listen_rate_(listen_rate) {
    if (connection_fd_ >= 0) connections_ = 1;
  }
  ~TcpLink() override {
    if (connection_fd_ >= 0) close(connection_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  bool connected() const { return connection_fd_ >= 0; }
  std::size_t connections() const { return connections_; }

  bool open() const override { return connection_fd_ >= 0 || listen_fd_ >= 0; }

  Incoming Read(std::vector<std::uint8_t>* bytes, std::string* reason) override {
    if (connection_fd_ < 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return Incoming::kBytes;
      SetNoDelay(fd);
      connection_fd_ = fd;
      // The first connection meets the modem as it was powered on.
      return ++connections_ > 1 ? Incoming::kNewPeer : Incoming::kBytes;
    }
    // Everything waiting, not a chunk of it: the runner takes the link as
    // empty after a read. A close behind the bytes is found at the next read.
    std::uint8_t chunk[kReadChunk];
    ssize_t count = 0;
    for (;;) {
      count = read(connection_fd_, chunk, sizeof chunk);
      if (count > 0) {
        bytes->insert(bytes->end(), chunk, chunk + count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      break;
    }
    if (!bytes->empty()) return Incoming::kBytes;
    if (count < 0 && errno == EAGAIN) return Incoming::kBytes;
    *reason = count == 0 ? "connection closed by the other side" : ErrnoText();
    close(connection_fd_);
    connection_fd_ = -1;
    return Incoming::kGone;
  }

  Put Write(std::uint8_t value, std::uint32_t) override {
    // With nobody connected the byte is lost on the line, as on a wire; a
    // full send buffer keeps it with the runner.
    if (connection_fd_ < 0) return Put::kTaken;
    for (;;) {
      if (send(connection_fd_, &value, 1, MSG_NOSIGNAL) == 1) return Put::kTaken;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Put::kFull : Put::kTaken;
    }
  }

  std::uint32_t IncomingRate(std::uint32_t receiver_rate) const override {
    return receiver_rate != 0 ? receiver_rate : listen_rate_;
  }

 protected:
  int fd() const override { return connection_fd_ >= 0 ? connection_fd_ : listen_fd_; }

 private:
  int listen_fd_;
  int connection_fd_;
  std::uint32_t listen_rate_;
  std::size_t connections_ = 0;
};

}  // namespace

ModemOnSocket::ModemOnSocket(const ModemDeviceOptions& options,
                             std::unique_ptr<ByteTransport> transport, std::string address,
                             std::uint16_t port)
    : ModemHost(options, std::move(transport)), address_(std::move(address)), port_(port) {}

bool ModemOnSocket::connected() const {
  return static_cast<const TcpLink&>(transport()).connected();
}

std::size_t ModemOnSocket::connections() const {
  return static_cast<const TcpLink&>(transport())
      .connections();
}

std::unique_ptr<ModemOnSocket> ModemOnSocket::Listen(const std::string& host,
                                                     std::uint16_t port,
                                                     const ModemDeviceOptions& options,
                                                     std::string* error) {
  sockaddr_in address;
  if (!ParseAddress(host, port, &address, error)) return nullptr;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "no socket: " + ErrnoText();
    return nullptr;
  }
  auto link = std::make_unique<TcpLink>(fd, -1, options.listen_rate);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    *error = host + ":" + std::to_string(port) + ": " + ErrnoText();
    return nullptr;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  SetNonBlocking(fd);
  const std::uint16_t bound = ntohs(address.sin_port);
  return std::unique_ptr<ModemOnSocket>(new ModemOnSocket(
      options, std::move(link), host + ":" + std::to_string(bound), bound));
}

std::unique_ptr<ModemOnSocket> ModemOnSocket::Connect(const std::string& host,
                                                      std::uint16_t port,
                                                      const ModemDeviceOptions& options,
                                                      std::string* error) {
  sockaddr_in address;
  if (!ParseAddress(host, port, &address, error)) return nullptr;
  const std::string name = host + ":" + std::to_string(port);
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  int connection = -1;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "no socket: " + ErrnoText();
      return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      connection = fd;
      break;
    }
    const int cause = errno;
    close(fd);
    if (cause != ECONNREFUSED || std::chrono::steady_clock::now() >= give_up) {
      *error = name + ": " + std::strerror(cause);
      return nullptr;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  SetNoDelay(connection);
  SetNonBlocking(connection);
  return std::unique_ptr<ModemOnSocket>(new ModemOnSocket(
      options, std::make_unique<TcpLink>(-1, connection, options.listen_rate), name, port));
}

}  // namespace tkw::modem
