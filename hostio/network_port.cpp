/*
 * Opens a TCP connection to a Telnet server, turns on the serial-port option and then carries port
 * bytes and port settings in one stream. ParseNetworkPortName splits the name, Open connects and
 * runs Negotiate, and an object reaches the caller only when both succeed. Everything outgoing,
 * whether data, settings or Telnet answers, is appended to out_ and leaves through Flush, so its
 * order there is its order on the wire. Everything incoming passes through Receive, which
 * separates data from commands and gives the commands to Handle. The functions at the end judge
 * whether the measured round trip is short enough for XOFF.
 */
#include "hostio/network_port.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace tkw::hostio {

namespace {

using Clock = std::chrono::steady_clock;
using telnet::kBinary;
using telnet::kComPortOption;
using telnet::kDo;
using telnet::kDont;
using telnet::kSb;
using telnet::kSuppressGoAhead;
using telnet::kWill;
using telnet::kWont;

// The option's commands, as the client sends them; the server answers each
// with its code plus kServerOffset.
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

// The values sent with the settings above. Together the first three make the port 8N1; the two
// flow-control values cover one direction each, so both must be sent.
constexpr std::uint8_t kDataBits = 8;
constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kOneStopBit = 1;
constexpr std::uint8_t kNoFlowControlOutbound = 1;
constexpr std::uint8_t kNoFlowControlInbound = 14;
constexpr std::uint8_t kPurgeBoth = 3;

// Receive also takes a read shorter than this as the sign that the socket is empty.
constexpr std::size_t kReadChunk = 4096;
constexpr unsigned kLargestPort = 65'535;
constexpr std::chrono::microseconds kDrainStep{500};

std::string ErrnoText(int error) { return std::strerror(error); }

// Four bytes, most significant first, as the option carries a rate: 115200 is 0x0001C200 and
// becomes 00 01 C2 00. Handle puts the server's answer together in the same order.
std::vector<std::uint8_t> Rate(std::uint32_t rate) {
  return {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
          static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
}

// The options tkw takes from a server beside the port's own: binary
// transmission, so that no byte of the image is taken for text, and no
// go-ahead, which a line that never turns around has no use for.
bool Wanted(std::uint8_t option) {
  // Asked for both directions; Handle itself leaves out kComPortOption when the server offers it,
  // since that option is turned on for our side alone.
  return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

// Connects `fd` (non-blocking) to `address` within what is left until
// `deadline`; 0 when connected, else the error (ETIMEDOUT when out of time).
int ConnectWithin(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // A non-blocking connect normally reports EINPROGRESS and finishes later; other errors are final
  // for this address.
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    // Worked out anew on each pass, so that a poll cut short by a signal does not start the whole
    // wait again. Less than one millisecond left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd ready = {fd, POLLOUT, 0};
    const int found = poll(&ready, 1, static_cast<int>(left));
    if (found < 0 && errno == EINTR) continue;
    if (found < 0) return errno;
    if (found == 0) return ETIMEDOUT;
    // The socket becomes writable when the attempt fails as well as when it succeeds; only
    // SO_ERROR tells which, with 0 for connected.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

std::string Milliseconds(std::chrono::microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

std::string Thousands(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 115200 gets one
    // at i = 3 and reads 115,200; 9600 gets one at i = 1 and reads 9,600.
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

}  // namespace

// A URL's scheme is the same word in either case.
bool IsNetworkPortName(const std::string& name) {
  const std::size_t size = std::strlen(kNetworkPortScheme);
  if (name.size() < size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    // Only the name's side is lowered, so kNetworkPortScheme must stay in lower case. The cast is
    // needed because tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kNetworkPortScheme[i]) return false;
  }
  return true;
}

std::optional<NetworkAddress> ParseNetworkPortName(const std::string& name, std::string* reason) {
  const std::string expected = "is not rfc2217://HOST:PORT";
  if (!IsNetworkPortName(name)) {
    *reason = expected;
    return std::nullopt;
  }
  const std::string rest = name.substr(std::strlen(kNetworkPortScheme));
  NetworkAddress address;
  std::string port;
  // Brackets keep the address's colons apart from the port's. With [::1]:7000 the bracket closes
  // at index 4, so the host is ::1 and the port text starts at index 6.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      *reason = expected + " (an IPv6 address in brackets, then :PORT)";
      return std::nullopt;
    }
    address.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      *reason = expected + " (no :PORT)";
      return std::nullopt;
    }
    address.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // The split was at the last colon, so one left in the host means an unbracketed IPv6 address,
    // where it is unclear which part is the port: ::1:7000 would give host ::1.
    if (address.host.find(':') != std::string::npos) {
      *reason = expected + " (an IPv6 address goes in brackets)";
      return std::nullopt;
    }
  }
  if (address.host.empty() || address.host.find_first_of("/[] ") != std::string::npos) {
    *reason = expected + " (no host name before :PORT)";
    return std::nullopt;
  }
  unsigned number = 0;
  // Five digits at most keep an accepted number at 99999 or below, far from overflow; the range
  // test after the loop then refuses 65536 and up. Leading zeros pass, so 00080 is port 80.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || number == 0 || number > kLargestPort) {
    *reason = expected + " (PORT is a TCP port, 1 to 65535)";
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(number);
  return address;
}

// ---- the connection ------------------------------------------------------------

std::unique_ptr<NetworkPort> NetworkPort::Open(const std::string& name, std::uint32_t rate,
                                               std::string* reason) {
  const std::optional<NetworkAddress> address = ParseNetworkPortName(name, reason);
  if (!address) return nullptr;
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike, and AI_NUMERICSERV keeps the port from being
  // looked up as a service name.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address->port);
  if (const int error = getaddrinfo(address->host.c_str(), service.c_str(), &hints, &found);
      error != 0) {
    *reason = "no such host: " + std::string(gai_strerror(error));
    return nullptr;
  }
  // One deadline for all the addresses together, not one for each. It starts after the name
  // lookup, whose time is therefore not counted.
  const auto deadline = Clock::now() + kConnectLimit;
  int fd = -1;
  int last_error = 0;
  // Stops at the first address that connects. When none does, last_error is that of the last one
  // tried, and the user is told only that.
  for (const addrinfo* each = found; each != nullptr && fd < 0; each = each->ai_next) {
    fd = socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                each->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    last_error = ConnectWithin(fd, *each, deadline);
    if (last_error != 0) {
      close(fd);
      fd = -1;
    }
  }
  // Must come after the loop, which reads the addresses out of this list.
  freeaddrinfo(found);
  if (fd < 0) {
    *reason = last_error == ETIMEDOUT
                  ? "no connection within " + std::to_string(kConnectLimit.count() / 1000) + " s"
                  : "cannot connect: " + ErrnoText(last_error);
    return nullptr;
  }
  // A byte waits for nothing: the handshake's echo and the modem's XOFF are
  // single bytes that must reach the far end at once.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const unsigned limit = static_cast<unsigned>(kUnacknowledgedLimit.count());
  // In milliseconds. Without it, TCP would go on retransmitting for many minutes before it
  // reported a dead link.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);

  // From here the object owns the socket, so a failed Negotiate closes it through the destructor.
  std::unique_ptr<NetworkPort> port(new NetworkPort(fd));
  if (!port->Negotiate(rate, reason)) return nullptr;
  return port;
}

NetworkPort::~NetworkPort() { Close(); }

// May be called again, since fd_ is -1 after the first time. What still waits in out_ is not sent;
// a caller that needs it delivered calls Drain first.
void NetworkPort::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

bool NetworkPort::Negotiate(std::uint32_t rate, std::string* reason) {
  // A single limit for the whole negotiation: the option and the four settings share these five
  // seconds.
  const auto deadline = Clock::now() + kAnswerLimit;
  // Takes the port data that arrives during the negotiation and is dropped with it, so that it
  // never reaches the run.
  std::vector<std::uint8_t> before_the_run;
  // Waits, reading, until `done` holds; false when the connection ended or
  // the time ran out (`reason` says which).
  auto wait = [&](const std::function<bool()>& done, const std::string& awaited) {
    while (!done()) {
      // Flushing on every pass sends the request being waited on as well as the answers Handle
      // queued during the last Receive.
      if (!Flush(reason)) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *reason = "the server did not answer " + awaited + " within " +
                  std::to_string(kAnswerLimit.count() / 1000) + " s";
        return false;
      }
      struct pollfd ready = {fd_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the time left decides.
      if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      if (!Receive(&before_the_run, reason)) {
        *reason = "the server ended the connection before answering " + awaited + " (" +
                  *reason + ")";
        return false;
      }
      // Set by Handle when the server sends DONT for the option. Testing it here ends the wait at
      // once instead of at the deadline.
      if (com_port_refused_) {
        *reason = "the server refuses the COM-PORT-OPTION (a raw TCP port, or a Telnet port "
                  "without it): tkw must set the port's rate, which changes within every "
                  "handshake";
        return false;
      }
    }
    return true;
  };
  // Marked as asked before the answer can come, so that Handle takes the server's DO as a reply
  // and does not answer it.
  ours_asked_[kComPortOption] = true;
  telnet::AppendNegotiation(kWill, kComPortOption, &out_);
  for (std::uint8_t option : {kBinary, kSuppressGoAhead}) {
    ours_asked_[option] = true;
    telnet::AppendNegotiation(kWill, option, &out_);
    theirs_asked_[option] = true;
    telnet::AppendNegotiation(kDo, option, &out_);
  }
  if (!wait([this] { return ours_on_[kComPortOption]; }, "the COM-PORT-OPTION")) return false;

  // Each setting waits for its answer; the quickest answer is the link's
  // round trip.
  const std::array<std::pair<std::uint8_t, std::vector<std::uint8_t>>, 4> settings = {{
      {kSetBaudRate, Rate(rate)},
      {kSetDataSize, {kDataBits}},
      {kSetParity, {kParityNone}},
      {kSetStopSize, {kOneStopBit}},
  }};
  std::chrono::microseconds quickest = std::chrono::microseconds::max();
  for (const auto& [code, value] : settings) {
    // Forgets earlier answers, so that only one arriving from now on can end the wait for this
    // setting.
    answered_.clear();
    SendSetting(code, value);
    // SendSetting has only queued the bytes; the Flush at the start of wait sends them, so the
    // time measured includes the sending.
    const auto sent = Clock::now();
    const std::uint8_t answer = code + kServerOffset;
    if (!wait([&] { return std::count(answered_.begin(), answered_.end(), answer) > 0; },
              "the port's settings")) {
      return false;
    }
    quickest = std::min(quickest, std::chrono::duration_cast<std::chrono::microseconds>(
                                      Clock::now() - sent));
  }
  round_trip_ = quickest;
  // Checked only if the server's answer carried a rate; an answer without the four bytes is
  // accepted as it is.
  if (answered_rate_ && *answered_rate_ != rate) {
    *reason = "the server set its port to " + std::to_string(*answered_rate_) + " bit/s, not " +
              std::to_string(rate);
    return false;
  }
  rate_ = rate;
  // Not waited for: a server need not answer these (ser2net gives no
  // answer for a pseudo-terminal's control lines), and the run needs no
  // word back.
  SendSetting(kSetControl, {kNoFlowControlOutbound});
  SendSetting(kSetControl, {kNoFlowControlInbound});
  // Whatever the port received before this run is not part of it.
  SendSetting(kPurgeData, {kPurgeBoth});
  return Flush(reason);
}

void NetworkPort::SendSetting(std::uint8_t code, const std::vector<std::uint8_t>& value) {
  // Fills the whole payload with the code, then overwrites everything after the first byte with
  // the value. The rate 9600 thus becomes 01 00 00 25 80.
  std::vector<std::uint8_t> payload(1 + value.size(), code);
  std::copy(value.begin(), value.end(), payload.begin() + 1);
  telnet::AppendSubnegotiation(kComPortOption, payload, &out_);
}

// Keeps both ends from answering each other forever: a request for a state already in force gets
// no reply, nor does one that answers our own. For example, DO for binary after our WILL only
// turns the option on, while an unprompted DO is also answered with WILL. Replies are queued in
// out_ and leave with the next Flush.
void NetworkPort::Handle(const telnet::Command& command) {
  const std::uint8_t option = command.option;
  switch (command.verb) {
    case kWill:
      if (theirs_on_[option]) break;
      // The server is not to perform the COM-PORT-OPTION itself, so its offer falls to the refusal
      // below.
      if (Wanted(option) && option != kComPortOption) {
        theirs_on_[option] = true;
        if (!theirs_asked_[option]) telnet::AppendNegotiation(kDo, option, &out_);
      } else if (!theirs_asked_[option]) {
        telnet::AppendNegotiation(kDont, option, &out_);
      }
      theirs_asked_[option] = false;
      break;
    case kWont:
      // Only the end of an option that was on is confirmed; a refusal of one that was off needs no
      // reply.
      if (theirs_on_[option] && !theirs_asked_[option]) {
        telnet::AppendNegotiation(kDont, option, &out_);
      }
      theirs_on_[option] = false;
      theirs_asked_[option] = false;
      break;
    case kDo:
      if (ours_on_[option]) break;
      if (Wanted(option)) {
        ours_on_[option] = true;
        if (!ours_asked_[option]) telnet::AppendNegotiation(kWill, option, &out_);
      } else if (!ours_asked_[option]) {
        telnet::AppendNegotiation(kWont, option, &out_);
      }
      ours_asked_[option] = false;
      break;
    case kDont:
      if (option == kComPortOption) com_port_refused_ = true;
      if (ours_on_[option] && !ours_asked_[option]) {
        telnet::AppendNegotiation(kWont, option, &out_);
      }
      ours_on_[option] = false;
      ours_asked_[option] = false;
      break;
    case kSb:
      if (option != kComPortOption || command.payload.empty()) break;
      answered_.push_back(command.payload[0]);
      // Five bytes are the code and a four-byte rate; a shorter answer still counts as answered
      // but leaves answered_rate_ alone.
      if (command.payload[0] == kSetBaudRate + kServerOffset && command.payload.size() >= 5) {
        answered_rate_ = static_cast<std::uint32_t>(command.payload[1]) << 24 |
                         static_cast<std::uint32_t>(command.payload[2]) << 16 |
                         static_cast<std::uint32_t>(command.payload[3]) << 8 |
                         command.payload[4];
      }
      // Line and modem states, flow-control notices: nothing the run acts
      // on.
      break;
    default:
      break;
  }
}

// True does not mean that everything went out: when the socket is full, the rest stays in out_ for
// a later call.
bool NetworkPort::Flush(std::string* reason) {
  std::size_t sent = 0;
  while (sent < out_.size()) {
    // MSG_NOSIGNAL makes a broken connection an EPIPE error here instead of a SIGPIPE that would
    // end the process.
    const ssize_t count = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
    *reason = count < 0 ? ErrnoText(errno) : "the connection was closed";
    return false;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

// On false, `data` may already hold bytes from an earlier pass of the loop.
bool NetworkPort::Receive(std::vector<std::uint8_t>* data, std::string* reason) {
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
    if (count > 0) {
      commands_.clear();
      reader_.Feed(chunk, static_cast<std::size_t>(count), data, &commands_);
      for (const telnet::Command& command : commands_) Handle(command);
      // A short read means the socket had no more at that moment, which saves a recv that would
      // only report EAGAIN. A full chunk may have more behind it, so the loop reads again.
      if (static_cast<std::size_t>(count) < sizeof chunk) return true;
      continue;
    }
    if (count == 0) {
      *reason = "the server closed the connection";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *reason = ErrnoText(errno);
    return false;
  }
}

bool NetworkPort::SetRate(std::uint32_t rate, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the connection is closed";
    return false;
  }
  // Compares with the rate last requested, which rate_ holds without waiting for the server's
  // confirmation.
  if (rate == rate_) return true;
  SendSetting(kSetBaudRate, Rate(rate));
  rate_ = rate;
  // A connection that failed is told by the next read.
  std::string ignored;
  Flush(&ignored);
  return true;
}

bool NetworkPort::Read(std::vector<std::uint8_t>* bytes, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the connection is closed";
    return false;
  }
  if (!Receive(bytes, reason)) return false;
  // Answers to the server's requests go at once.
  return Flush(reason);
}

bool NetworkPort::Write(const std::uint8_t* data, std::size_t size, std::size_t* written,
                        std::string* reason) {
  *written = 0;
  if (fd_ < 0) {
    *reason = "the connection is closed";
    return false;
  }
  // Sends leftovers first. If some remain, the call succeeds with 0 written and the caller offers
  // the same bytes again later.
  if (!Flush(reason)) return false;
  // What the socket did not take stays here, a write's worth at most: a
  // doubled 0xFF is never sent by halves, and the caller's count is of its
  // own bytes.
  if (!out_.empty()) return true;
  telnet::AppendData(data, size, &out_);
  *written = size;
  return Flush(reason);
}

int NetworkPort::OutputQueued() const {
  if (fd_ < 0) return 0;
  int queued = 0;
  // For a TCP socket, SIOCOUTQ counts the bytes not yet acknowledged, sent or not. Adding out_
  // covers what the kernel has not been given; Telnet framing is included in both.
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return queued + static_cast<int>(out_.size());
}

bool NetworkPort::Drain(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string ignored;
  // The time is tested first, so a limit of zero gives false even with nothing queued.
  while (Clock::now() < until) {
    if (!Flush(&ignored)) return false;
    if (OutputQueued() == 0) return true;
    std::this_thread::sleep_for(kDrainStep);
  }
  return false;
}

// ---- the time budget ------------------------------------------------------------

std::chrono::microseconds RoundTripBudget(std::uint32_t rate, std::size_t buffer_bytes) {
  // Bytes that reach the modem after its XOFF: those the PC sends while the
  // XOFF crosses the link and its answer (the stop) comes back, plus the
  // XOFF's own character, the two in the PC's UART, and what the PC's side
  // holds back to write at once (up to 2 ms ahead of the wire, polled every
  // millisecond).
  constexpr std::size_t kCharactersBeside = 3;
  constexpr std::chrono::microseconds kHostSide{3'000};
  // Ten bits to a character at 8N1: a start bit, eight data bits and a stop bit.
  const double character_us = 10.0 * 1e6 / rate;
  // `buffer_bytes` must be at least 3, as the subtraction is unsigned. With 128 bytes at 115200
  // bit/s, 125 characters of 86.8 us give 10850 us, and the budget is 7850 us. With 32 bytes it
  // comes out negative, which no round trip can meet.
  const double room_us = character_us * static_cast<double>(buffer_bytes - kCharactersBeside);
  return std::chrono::microseconds(static_cast<std::int64_t>(room_us)) - kHostSide;
}

std::string RoundTripWarning(std::chrono::microseconds round_trip, std::size_t buffer_bytes) {
  constexpr std::array<std::uint32_t, 5> kRates = {115'200, 57'600, 38'400, 19'200, 9'600};
  std::string beyond;
  std::uint32_t within = 0;
  // Runs from the fastest rate down. The budget grows as the rate falls, so the first rate that
  // fits ends the search. With 128 bytes and a 10 ms round trip, 115,200 is listed as beyond and
  // 57,600, at 18.7 ms, is named as within. If none fits, `within` stays 0 and no rate is
  // suggested.
  for (std::uint32_t rate : kRates) {
    const auto budget = RoundTripBudget(rate, buffer_bytes);
    if (round_trip <= budget) {
      within = rate;
      break;
    }
    if (!beyond.empty()) beyond += ", ";
    beyond += Milliseconds(budget);
    beyond += " at ";
    beyond += Thousands(rate);
  }
  if (beyond.empty()) return "";
  return "the link's round trip is " + Milliseconds(round_trip) + ", beyond what the modem's " +
         std::to_string(buffer_bytes) + "-byte buffer allows for its XOFF (" + beyond +
         " bit/s): the modem may overrun" +
         (within != 0 ? "; " + Thousands(within) + " bit/s is within it" : "");
}

}  // namespace tkw::hostio
