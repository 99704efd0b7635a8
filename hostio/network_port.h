// A serial port on the network: a terminal server's port reached over TCP
// with the Telnet COM-PORT-OPTION, named rfc2217://HOST:PORT.
//
// The option is what lets tkw set the far port's rate: the handshake alone
// runs at three rates (the probe goes at 19,200 bit/s, its echo comes at
// 9,600, the identification at the user's rate), so a port whose rate is
// fixed at the server (a raw TCP port) cannot carry a download at all.
//
// The port is 8N1 without flow control of the server's own: XON and XOFF
// are the modem's and the downloader's, as on a local device.
#ifndef TKW_HOSTIO_NETWORK_PORT_H
#define TKW_HOSTIO_NETWORK_PORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostio/telnet.h"

namespace tkw::hostio {

// What begins the name of a network port, in either case.
inline constexpr char kNetworkPortScheme[] = "rfc2217://";

// Whether `name` names a network port (it may still be a malformed one).
bool IsNetworkPortName(const std::string& name);

struct NetworkAddress {
  // A host name, a dotted IPv4 address, or an IPv6 address (given in
  // brackets, kept without them).
  std::string host;
  std::uint16_t port = 0;
};
// rfc2217://HOST:PORT (the scheme in either case), PORT 1 to 65535 in
// decimal; nothing before or after.
// nullopt and `reason` in words for a user when it is not that.
std::optional<NetworkAddress> ParseNetworkPortName(const std::string& name, std::string* reason);

class NetworkPort {
 public:
  // Connecting gives up after this long, and so does waiting for the
  // server's answer to the option and to the port's first settings.
  static constexpr std::chrono::milliseconds kConnectLimit{5'000};
  static constexpr std::chrono::milliseconds kAnswerLimit{5'000};
  // Unacknowledged data for this long ends the connection (a cable pulled
  // between tkw and the server sends no word of its own).
  static constexpr std::chrono::milliseconds kUnacknowledgedLimit{1'500};

  // Connects, has the server take the option, and sets the port to `rate`
  // bit/s, 8N1, no flow control. On failure nullptr and `reason` in words
  // for a user; nothing has gone to the port then.
  static std::unique_ptr<NetworkPort> Open(const std::string& name, std::uint32_t rate,
                                           std::string* reason);
  ~NetworkPort();
  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  int fd() const { return fd_; }
  std::uint32_t rate() const { return rate_; }
  // The quickest answer the server gave to a setting while the port was
  // opened: the link's round trip, the server's own time included.
  std::chrono::microseconds round_trip() const { return round_trip_; }

  // Sent to the server after the bytes written before it, without waiting
  // for its answer: the handshake switches rates a few milliseconds apart.
  bool SetRate(std::uint32_t rate, std::string* reason);
  bool Read(std::vector<std::uint8_t>* bytes, std::string* reason);
  bool Write(const std::uint8_t* data, std::size_t size, std::size_t* written,
             std::string* reason);
  // Until what was written has been taken by the server, for at most
  // `limit`.
  bool Drain(std::chrono::milliseconds limit);
  // Bytes written that the server has not acknowledged yet.
  int OutputQueued() const;
  void Close();

 private:
  explicit NetworkPort(int fd) : fd_(fd) {}
  bool Negotiate(std::uint32_t rate, std::string* reason);
  // Sends what waits in out_, as much as the socket takes now.
  bool Flush(std::string* reason);
  // Reads what the socket has: data to `data`, commands answered or noted.
  // False when the connection is over.
  bool Receive(std::vector<std::uint8_t>* data, std::string* reason);
  void Handle(const telnet::Command& command);
  void SendSetting(std::uint8_t code, const std::vector<std::uint8_t>& value);

  int fd_ = -1;
  std::uint32_t rate_ = 0;
  std::chrono::microseconds round_trip_{0};
  telnet::Reader reader_;
  std::vector<std::uint8_t> out_;
  std::vector<telnet::Command> commands_;
  // The Telnet options each side has on, and those asked for and not yet
  // answered (what the server says to a request is its answer, not a
  // request to be answered in turn).
  bool ours_on_[256] = {};
  bool ours_asked_[256] = {};
  bool theirs_on_[256] = {};
  bool theirs_asked_[256] = {};
  bool com_port_refused_ = false;
  // The settings answered so far, by their answer's code.
  std::vector<std::uint8_t> answered_;
  std::optional<std::uint32_t> answered_rate_;
};

// The longest round trip a link may have at `rate` bit/s for the modem's
// XOFF to stop the PC before `buffer_bytes` of receive buffer fill (the
// modem sends it as it begins to program a block, its buffer then empty).
std::chrono::microseconds RoundTripBudget(std::uint32_t rate, std::size_t buffer_bytes);
// One line for a link whose round trip is beyond the budget at some of the
// rates, "" when it is within it at all of them.
std::string RoundTripWarning(std::chrono::microseconds round_trip, std::size_t buffer_bytes);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_NETWORK_PORT_H
