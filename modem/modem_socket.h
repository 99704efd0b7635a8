// The simulated modem behind a TCP connection, for a PC emulator's
// null-modem link (tkw-modem --tcp-listen / --tcp-connect). Its virtual
// clock runs at wall time (modem/modem_host.h).
//
// Such a link carries bytes and nothing of their rate, so the modem follows
// the protocol's rate sequence without checking it: each byte it reads is
// taken at the rate its receiver is set to, or at `listen_rate` while it
// listens for an entry sequence, and it sends every byte as it is. What it
// sends leaves one character time apart at those rates.
#ifndef TKW_MODEM_MODEM_SOCKET_H
#define TKW_MODEM_MODEM_SOCKET_H

#include <cstdint>
#include <memory>
#include <string>

#include "modem/modem_host.h"

namespace tkw::modem {

class ModemOnSocket : public ModemHost {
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

  // "host:port" of the listening socket or of the peer connected to.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  bool connected() const;
  // Connections taken so far; modem() is the one that met the last.
  std::size_t connections() const;

 private:
  ModemOnSocket(const ModemDeviceOptions& options, std::unique_ptr<ByteTransport> transport,
                std::string address, std::uint16_t port);

  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace tkw::modem

#endif  // TKW_MODEM_MODEM_SOCKET_H
