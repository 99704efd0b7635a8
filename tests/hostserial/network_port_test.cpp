// A network port against a scripted server on 127.0.0.1: what goes on the
// connection, byte for byte, and what comes back to the line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostio/network_port.h"
#include "hostio/serial_device.h"

namespace tkw::hostio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// Plays the server's end of a real loopback connection and checks what HostSerialDevice puts on it
// and takes from it. ServeOpening answers the negotiation on a thread of its own while Open waits
// for those answers; after the join the test thread drives both ends in turn. Bytes the server
// reads gather in one buffer, which is searched for expected sequences and cleared before an exact
// comparison. Separate tests cover port names and round-trip arithmetic without a connection. The
// time limit here bounds a failure only, since the waits end as soon as their condition holds.
constexpr auto kGenerous = std::chrono::seconds(20);

// A server's side of one connection: a listening socket, then the accepted
// connection, driven by the test.
class ScriptedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for
  // name(). Listening starts here, which lets a client connect before Accept has been called.
  ScriptedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedServer() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  std::string name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  void Accept() { connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Sends `bytes` one at a time, each a segment of its own.
  void SendByBytes(const Bytes& bytes) {
    for (std::uint8_t byte : bytes) {
      send(connection_, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads until what came holds `wanted`; what came is kept.
  bool ReadUntil(const Bytes& wanted) {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::search(received_.begin(), received_.end(), wanted.begin(), wanted.end()) ==
           received_.end()) {
      if (std::chrono::steady_clock::now() > until) return false;
      struct pollfd ready = {connection_, POLLIN, 0};
      // The short wait brings the loop back to its deadline check when the peer stays quiet.
      if (poll(&ready, 1, 50) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t count = recv(connection_, chunk, sizeof chunk, 0);
      if (count <= 0) return false;
      received_.insert(received_.end(), chunk, chunk + count);
    }
    return true;
  }
  void Hangup() {
    close(connection_);
    // Keeps the destructor from closing the same descriptor number a second time.
    connection_ = -1;
  }
  Bytes& received() { return received_; }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  Bytes received_;
};

Bytes Setting(std::uint8_t code, const Bytes& value) {
  // The vector is filled with the code and then overwritten from index 1, so only the first byte
  // keeps it. Setting(1, {0, 0, 0x25, 0x80}) has the payload 01 00 00 25 80, where 0x2580 is
  // 9,600.
  Bytes payload(1 + value.size(), code);
  std::copy(value.begin(), value.end(), payload.begin() + 1);
  Bytes out;
  AppendSubnegotiation(kComPortOption, payload, &out);
  return out;
}

// A server as ser2net is on a pseudo-terminal: it offers echo (refused),
// takes the option, answers each setting, every byte in a segment of its
// own, and never answers SET-CONTROL.
void ServeOpening(ScriptedServer& server) {
  server.Accept();
  server.SendByBytes({kIac, kWill, 1});
  ASSERT_TRUE(server.ReadUntil({kIac, kWill, kComPortOption}));
  server.SendByBytes({kIac, kDo, kComPortOption});
  // An answer carries the request's code plus 100 and repeats its value, as in 1 and 101. Waiting
  // for each request before answering holds the client to this order.
  const std::vector<std::pair<Bytes, Bytes>> settings = {
      {Setting(1, {0, 0, 0x25, 0x80}), Setting(101, {0, 0, 0x25, 0x80})},
      {Setting(2, {8}), Setting(102, {8})},
      {Setting(3, {1}), Setting(103, {1})},
      {Setting(4, {1}), Setting(104, {1})},
  };
  for (const auto& [asked, answer] : settings) {
    ASSERT_TRUE(server.ReadUntil(asked));
    server.SendByBytes(answer);
  }
  // The script ends here without a reply, so opening has to succeed with this request unanswered.
  ASSERT_TRUE(server.ReadUntil(Setting(12, {3})));
}

TEST(NetworkPortTest, CarriesEvery0xFFBothWaysAndEveryRateInOrder) {
  ScriptedServer server;
  // Open and the script wait for each other's bytes, so they need two threads. The join comes
  // before the test touches the server again.
  std::thread serving([&] { ServeOpening(server); });
  std::string reason;
  auto device = HostSerialDevice::Open(server.name(), 9'600, &reason);
  serving.join();
  ASSERT_TRUE(device) << reason;
  ASSERT_NE(device->network(), nullptr);
  EXPECT_GT(device->network()->round_trip().count(), 0);
  // Echo offered is refused; the option asked for.
  EXPECT_TRUE(server.ReadUntil({kIac, kDont, 1}));

  // Drops the negotiation, so that the exact comparison below starts at the image's first byte.
  server.received().clear();
  const Bytes image = {0x3A, 0xFF, 0x00, 0xFF, 0xFF, 0x0D};
  std::size_t written = 0;
  ASSERT_TRUE(device->Write(image.data(), image.size(), &written, &reason)) << reason;
  // The count is in the caller's bytes: 6 here, although 9 go on the connection.
  EXPECT_EQ(written, image.size());
  ASSERT_TRUE(device->SetRate(115'200, &reason)) << reason;
  const Bytes after = {0x13};
  ASSERT_TRUE(device->Write(after.data(), after.size(), &written, &reason)) << reason;
  // Each of the three 0xFF bytes is doubled, since a single one would start a telnet command.
  Bytes expected = {0x3A, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D};
  // 0x0001C200 is 115,200. Its place between the image and 0x13 shows that a rate change keeps its
  // order among the data.
  const Bytes rate = Setting(1, {0, 0x01, 0xC2, 0x00});
  expected.insert(expected.end(), rate.begin(), rate.end());
  expected.push_back(0x13);
  ASSERT_TRUE(server.ReadUntil(expected)) << server.received().size();
  EXPECT_EQ(server.received(), expected);

  // The modem's bytes, split anywhere and with a notice among them.
  server.SendByBytes({0x11, kIac, kIac, kIac, kSb, kComPortOption, 107, 0x30, kIac, kSe, 0x13,
                      kIac, kIac});
  Bytes heard;
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (heard.size() < 4 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(device->Read(&heard, &reason)) << reason;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(heard, (Bytes{0x11, 0xFF, 0x13, 0xFF}));

  server.Hangup();
  bool alive = true;
  // The close may take more than one Read to show. The deadline is the one set before the previous
  // loop, so both loops share it.
  while (alive && std::chrono::steady_clock::now() < until) {
    alive = device->Read(&heard, &reason);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(alive);
  EXPECT_EQ(reason, "the server closed the connection");
}

TEST(NetworkPortTest, NamesAreTheSchemeAHostAndAPort) {
  struct NameCase {
    const char* name;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // An IPv6 host needs brackets, because its own colons would hide where the port begins, and the
  // brackets are not part of the resulting host. A port with a sign or leading zeros is refused,
  // while the scheme is taken in either case.
  const std::vector<NameCase> cases = {
      {"rfc2217://127.0.0.1:4001", "127.0.0.1", 4001},
      {"rfc2217://terminal-server.lab:1", "terminal-server.lab", 1},
      {"rfc2217://[::1]:65535", "::1", 65535},
      {"rfc2217://[fe80::1%eth0]:3001", "fe80::1%eth0", 3001},
      {"rfc2217://host", nullptr, 0},
      {"rfc2217://host:", nullptr, 0},
      {"rfc2217://host:+1", nullptr, 0},
      {"rfc2217://host:004001", nullptr, 0},
      {"rfc2217://host:4001/", nullptr, 0},
      {"rfc2217://a/b:4001", nullptr, 0},
      {"rfc2217://::1:4001", nullptr, 0},
      {"rfc2217://[::1]", nullptr, 0},
      {"RFC2217://host:4001", "host", 4001},
      {"rfc2217:/host:4001", nullptr, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    const auto address = ParseNetworkPortName(c.name, &reason);
    if (c.host == nullptr) {
      EXPECT_FALSE(address);
      EXPECT_EQ(reason.rfind("is not rfc2217://HOST:PORT", 0), 0u) << reason;
      continue;
    }
    ASSERT_TRUE(address) << reason;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(NetworkPortTest, TheRoundTripBudgetFollowsTheRate) {
  // 512 bytes less 3 characters, less 3 ms: 41.2 ms at 115,200 bit/s.
  EXPECT_EQ(RoundTripBudget(115'200, 512).count() / 100, 411);
  EXPECT_EQ(RoundTripBudget(9'600, 512).count() / 1000, 527);
  EXPECT_EQ(RoundTripWarning(std::chrono::microseconds(500), 512), "");
  // At 57,600 bit/s the same sum gives about 85.4 ms, which is why a 60 ms link is told that rate
  // is within its budget.
  EXPECT_EQ(RoundTripWarning(std::chrono::milliseconds(60), 512),
            "the link's round trip is 60.0 ms, beyond what the modem's 512-byte buffer allows "
            "for its XOFF (41.2 ms at 115,200 bit/s): the modem may overrun; 57,600 bit/s is "
            "within it");
}

}  // namespace
}  // namespace tkw::hostio
