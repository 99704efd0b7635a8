// tkw-modem: the simulated modem as a program of its own, so that tkw can be
// tried through its host-device path, and a cable between two serial
// adapters can be tested.
//
//   tkw-modem [--fault=NAME] [--listen-rate=BITS] [DEVICE]
//   tkw-modem --list
//   tkw-modem [--fault=NAME] [--listen-rate=BITS] --tcp-listen=[HOST:]PORT
//   tkw-modem [--fault=NAME] [--listen-rate=BITS] --tcp-connect=HOST:PORT
//
// Without DEVICE it makes a new pseudo-terminal and prints its path: run
// tkw with TKW_COM2=<that path>. With DEVICE it answers on that serial
// device; tkw then runs on the adapter at the cable's other end. It runs
// until interrupted, session after session.
//
// With --tcp-listen or --tcp-connect it answers on a TCP connection, the
// form a PC emulator's null-modem serial link takes (DOSBox:
// serial2=nullmodem server:127.0.0.1 port:PORT transparent:1). Such a link
// carries no rates: the modem follows the protocol's rate sequence without
// checking it, at --listen-rate while it listens for an entry sequence.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hostio/modem_manager.h"
#include "hostio/port_listing.h"
#include "hostio/serial_device.h"
#include "modem/faults.h"
#include "modem/modem_device.h"
#include "modem/modem_socket.h"
#include "protocol/guards.h"
#include "station/run_phases.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kDeviceError = 2;
constexpr int kDeviceLost = 1;
// How often the stage reports are looked at.
constexpr std::chrono::milliseconds kReportInterval{50};

volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tkw-modem [--fault=NAME] [--listen-rate=BITS] [DEVICE]\n"
               "       tkw-modem --list\n"
               "Runs the simulated modem on a new pseudo-terminal (its path is printed;\n"
               "give it to tkw as TKW_COM2=PATH) or on the serial device DEVICE.\n"
               "  --fault=NAME        one of: %s\n"
               "                      (default: TKW_MODEM_FAULT, else none)\n"
               "  --listen-rate=BITS  on a device, the rate the entry sequence is\n"
               "                      listened for at (default 57600)\n"
               "  --list              list the host's serial ports\n"
               "  --tcp-listen=[HOST:]PORT   answer on TCP connections to PORT (0: any free\n"
               "                      port; the port is printed), one at a time\n"
               "  --tcp-connect=HOST:PORT    answer on a connection to a listening link\n",
               tkw::modem::ModemFaultNameList().c_str());
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

const char* StageName(std::uint8_t stage) {
  return stage == LoaderStageByte ? tkw::station::kLoaderStageName
                                  : tkw::station::kCodeStageName;
}

// One line per stage the modem ends, as it ends it. `reported` counts the
// stages reported since the modem powered on, those it has let go included.
void ReportStages(const tkw::modem::SimulatedModem& modem, std::size_t* reported) {
  const auto& stages = modem.stages();
  const std::size_t dropped = modem.stages_dropped();
  // Let go before they were looked at: only with a report interval longer
  // than a few sessions.
  if (*reported < dropped) *reported = dropped;
  while (*reported - dropped < stages.size() && stages[*reported - dropped].result) {
    const auto& stage = stages[*reported - dropped];
    std::printf("tkw-modem: %s stage at %u bit/s: status %u, %zu records, %zu data bytes, "
                "%zu XOFFs; receive buffer peak %zu, bytes lost to overrun %zu",
                StageName(stage.stage), static_cast<unsigned>(stage.rate),
                static_cast<unsigned>(*stage.result), stage.records, stage.data_bytes,
                stage.xoffs, stage.peak_buffer_fill, stage.overrun_bytes);
    if (stage.late_xoff_bytes > 0) {
      std::printf(", kept past a late XOFF %zu", stage.late_xoff_bytes);
    }
    std::printf("\n");
    std::fflush(stdout);
    ++*reported;
  }
}

// A PC that refuses the modem after its identification ends the session
// with the refusal byte and no stage; that is reported too.
void ReportRefusals(const tkw::modem::SimulatedModem& modem, std::size_t* reported) {
  while (*reported < modem.refusals()) {
    std::printf("tkw-modem: refusal byte 00 taken after the identification: no stage\n");
    std::fflush(stdout);
    ++*reported;
  }
}

// Runs the modem until interrupted, reporting the stages as they end.
int Serve(tkw::modem::ModemHost& host, const std::string& where) {
  std::size_t reported = 0;
  std::size_t refusals = 0;
  std::size_t peers = host.peers();
  while (!g_stop) {
    const bool going = host.RunFor(kReportInterval);
    // A new peer meets a new modem, with no stages yet.
    if (host.peers() != peers) {
      peers = host.peers();
      reported = 0;
      refusals = 0;
    }
    ReportStages(host.modem(), &reported);
    ReportRefusals(host.modem(), &refusals);
    if (!going) {
      std::fprintf(stderr, "tkw-modem: %s went away (%s)\n", where.c_str(),
                   host.gone_reason().c_str());
      return kDeviceLost;
    }
  }
  return 0;
}

// [HOST:]PORT; the host defaults to the loopback address.
bool ParseTcpAddress(std::string_view text, std::string* host, std::uint16_t* port) {
  const auto colon = text.rfind(':');
  *host = colon == std::string_view::npos ? "127.0.0.1" : std::string(text.substr(0, colon));
  const std::string digits(colon == std::string_view::npos ? text : text.substr(colon + 1));
  char* end = nullptr;
  const long value = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tkw::modem::ModemDeviceOptions options;
  std::string device;
  std::string tcp_host;
  std::uint16_t tcp_port = 0;
  enum class Tcp { kNone, kListen, kConnect } tcp = Tcp::kNone;
  // It serves session after session: only the stage reports are kept.
  options.modem.keep_log = false;
  const char* fault_name = std::getenv("TKW_MODEM_FAULT");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--list") {
      std::fputs(tkw::hostio::DescribeHostSerialPorts().c_str(), stdout);
      return 0;
    } else if (StartsWith(arg, "--fault=")) {
      fault_name = argv[i] + std::strlen("--fault=");
    } else if (StartsWith(arg, "--listen-rate=")) {
      const long rate = std::strtol(argv[i] + std::strlen("--listen-rate="), nullptr, 10);
      if (tkw::hostio::TermiosSpeedForRate(static_cast<std::uint32_t>(rate)) == 0) {
        std::fprintf(stderr, "tkw-modem: %s is not a rate a serial port knows\n", argv[i]);
        return kUsageError;
      }
      options.listen_rate = static_cast<std::uint32_t>(rate);
    } else if (StartsWith(arg, "--tcp-listen=") || StartsWith(arg, "--tcp-connect=")) {
      const bool listen = StartsWith(arg, "--tcp-listen=");
      const auto value = arg.substr(arg.find('=') + 1);
      if (!ParseTcpAddress(value, &tcp_host, &tcp_port) ||
          (!listen && (value.find(':') == std::string_view::npos || tcp_port == 0))) {
        std::fprintf(stderr, "tkw-modem: %s is not a TCP address\n", argv[i]);
        return kUsageError;
      }
      tcp = listen ? Tcp::kListen : Tcp::kConnect;
    } else if (!StartsWith(arg, "-") && device.empty()) {
      device = arg;
    } else {
      Usage(stderr);
      return kUsageError;
    }
  }
  if (fault_name && *fault_name) {
    const auto fault = tkw::modem::ParseModemFault(fault_name);
    if (!fault) {
      std::fprintf(stderr, "tkw-modem: %s is not a modem fault (use %s)\n", fault_name,
                   tkw::modem::ModemFaultNameList().c_str());
      return kUsageError;
    }
    options.modem.fault = *fault;
  }

  std::string error;
  if (tcp != Tcp::kNone) {
    if (!device.empty()) {
      Usage(stderr);
      return kUsageError;
    }
    struct sigaction action = {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    auto modem = tcp == Tcp::kListen
                     ? tkw::modem::ModemOnSocket::Listen(tcp_host, tcp_port, options, &error)
                     : tkw::modem::ModemOnSocket::Connect(tcp_host, tcp_port, options, &error);
    if (!modem) {
      std::fprintf(stderr, "tkw-modem: %s\n", error.c_str());
      return kDeviceError;
    }
    std::printf("tkw-modem: simulated modem on TCP %s\n", modem->address().c_str());
    std::fflush(stdout);
    return Serve(*modem, modem->address());
  }
  std::unique_ptr<tkw::modem::ModemOnDevice> modem;
  if (device.empty()) {
    modem = tkw::modem::ModemOnDevice::OnNewPseudoTerminal(options, &error);
  } else {
    if (tkw::hostio::ModemManagerRunning()) {
      std::fprintf(stderr, "%s\n", tkw::hostio::ModemManagerWarning(device).c_str());
    }
    modem = tkw::modem::ModemOnDevice::OnDevice(device, options, &error);
  }
  if (!modem) {
    std::fprintf(stderr, "tkw-modem: %s\n", error.c_str());
    return kDeviceError;
  }

  struct sigaction action = {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

  std::printf("tkw-modem: simulated modem on %s\n", modem->path().c_str());
  if (modem->on_pseudo_terminal()) {
    std::printf("tkw-modem: run tkw with TKW_COM2=%s\n", modem->path().c_str());
  } else {
    std::printf("tkw-modem: run tkw on the adapter at the cable's other end\n");
  }
  std::fflush(stdout);

  return Serve(*modem, modem->path());
}
