// The simulated modem behind a TCP connection, for a PC emulator's
// null-modem link (tkw-modem --tcp-listen / --tcp-connect). Its virtual
// clock runs at wall time.
//
// Such a link carries bytes and nothing of their rate, so the modem follows
// the protocol's rate sequence without checking it: each byte it reads is
// taken at the rate its receiver is set to, or at `listen_rate` while it
// listens for an entry sequence, and it sends every byte as it is. Bytes
// still pass one character time apart at those rates.
#ifndef TKW_MODEM_MODEM_SOCKET_H
#define TKW_MODEM_MODEM_SOCKET_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modem/modem.h"
#include "modem/modem_device.h"
#include "wire/clock.h"

namespace tkw::modem {

class ModemOnSocket {
 public:
  // Listens on `host`:`port` (port 0: one the system picks) and takes one
  // connection at a time; when it closes, the next is awaited. Each
  // connection meets a modem fresh from power-on, as each run of a PC
  // emulator plugs in a new cable: one left mid-session by the run before
  // would not hear the next entry sequence until its step limit passed.
  static std::unique_ptr<ModemOnSocket> Listen(const std::string& host, std::uint16_t port,
                                               const ModemDeviceOptions& options,
                                               std::string* error);
  // Connects to `host`:`port`, trying again while nobody listens there yet.
  // When the connection closes, the modem has gone away (RunFor: false).
  static std::unique_ptr<ModemOnSocket> Connect(const std::string& host, std::uint16_t port,
                                                const ModemDeviceOptions& options,
                                                std::string* error);
  ~ModemOnSocket();
  ModemOnSocket(const ModemOnSocket&) = delete;
  ModemOnSocket& operator=(const ModemOnSocket&) = delete;

  // "host:port" of the listening socket or of the peer connected to.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  bool connected() const { return connection_fd_ >= 0; }
  // Connections taken so far; modem() is the one that met the last.
  std::size_t connections() const { return connections_; }

  // Runs the modem for up to `wall` of wall time. Returns early, false, when
  // the modem can go on no more (its connection closed in connect mode, or
  // the socket failed), and early, true, when a signal arrives.
  bool RunFor(std::chrono::nanoseconds wall);

  SimulatedModem& modem() { return *modem_; }
  const std::string& gone_reason() const { return gone_reason_; }

 private:
  explicit ModemOnSocket(const ModemDeviceOptions& options);
  void CatchUp();
  wire::Nanoseconds WallNow() const;
  void Send(std::uint8_t value, std::uint32_t rate);
  void Accept();
  void TakeBytes();
  void CloseConnection(const std::string& reason);
  void PowerOn();

  ModemDeviceOptions options_;
  wire::Clock clock_{wire::ClockMode::kFast};
  std::chrono::steady_clock::time_point wall_start_;
  std::unique_ptr<SimulatedModem> modem_;
  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int connection_fd_ = -1;
  std::size_t connections_ = 0;
  std::string gone_reason_;
  wire::Nanoseconds receive_idle_at_ = 0;
  wire::Nanoseconds transmit_idle_at_ = 0;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_SOCKET_H
