// tkw-modem: the simulated modem as a program of its own, so that tkw can be
// tried through its host-device path, and a cable between two serial
// adapters can be tested.
//
//   tkw-modem [--fault=NAME] [--listen-rate=BITS] [--no-pty-rate] [DEVICE]
//   tkw-modem --list[=json]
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
// --no-pty-rate treats its pseudo-terminal the same way, for an emulator
// whose serial port never sets the terminal's rate (Bochs's term mode); the
// terminal still tells when the other side has read each byte, which a TCP
// link cannot, so a late XOFF is still told from a PC that ignores one.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/host_process.h"
#include "hostio/modem_manager.h"
#include "hostio/quoted.h"
#include "hostio/port_listing.h"
#include "hostio/serial_device.h"
#include "modem/faults.h"
#include "modem/modem_device.h"
#include "modem/modem_socket.h"
#include "protocol/guards.h"
#include "station/run_phases.h"
#include "programs/option_table.h"

namespace {

constexpr char kProgram[] = "tkw-modem";
constexpr int kUsageError = 2;
constexpr int kDeviceError = 2;
constexpr int kDeviceLost = 1;
// How often the stage reports are looked at.
constexpr std::chrono::milliseconds kReportInterval{50};
constexpr std::uint32_t kLargestRate = 4'000'000;
constexpr std::uint64_t kLargestTcpPort = 65'535;
// The longest line --help writes.
constexpr std::size_t kHelpWidth = 79;
// The one machine-readable form of the port listing.
constexpr char kJsonListing[] = "json";

volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }

enum OptionId : int {
  kFault = 0x100,
  kListenRate,
  kNoPtyRate,
  kList,
  kTcpListen,
  kTcpConnect,
  kHelp,
  kVersion,
};

const std::vector<tkw::cli::OptionRow>& Rows() {
  using tkw::cli::Argument;
  static const std::vector<tkw::cli::OptionRow> rows = {
      {kFault, "fault", Argument::kInline, "NAME", "TKW_MODEM_FAULT",
       "a fault of the catalogue below (default TKW_MODEM_FAULT)"},
      {kListenRate, "listen-rate", Argument::kInline, "BITS", nullptr,
       "the rate the entry sequence is listened for at (57600)"},
      {kNoPtyRate, "no-pty-rate", Argument::kNone, nullptr, nullptr,
       "the pseudo-terminal's other side sets no rate (as on TCP)"},
      {kList, "list", Argument::kInline, "json", nullptr,
       "list the host's serial ports and end; =json for programs", "--list",
       /*value_optional=*/true},
      {kTcpListen, "tcp-listen", Argument::kInline, "ADDR", nullptr,
       "answer on TCP connections to [HOST:]PORT (PORT 0: any)"},
      {kTcpConnect, "tcp-connect", Argument::kInline, "ADDR", nullptr,
       "answer on a connection to the link listening at HOST:PORT"},
      {kHelp, "help", Argument::kNone, nullptr, nullptr, "this text", nullptr, false, 'h'},
      {kVersion, "version", Argument::kNone, nullptr, nullptr, "tkw-modem's version"},
  };
  return rows;
}

void Usage(std::FILE* to) {
  std::string faults = "Faults:";
  std::size_t line_start = 0;
  std::istringstream names(tkw::modem::ModemFaultNameList());
  for (std::string name; names >> name;) {
    if (faults.size() - line_start + 1 + name.size() > kHelpWidth) {
      faults += "\n ";
      line_start = faults.size() - 1;
    }
    faults += " " + name;
  }
  std::fprintf(to,
               "usage: tkw-modem [OPTION]... [DEVICE]\n"
               "Runs the simulated modem on a new pseudo-terminal (its path is printed;\n"
               "give it to tkw as --port=PATH), on the serial device DEVICE, or on a TCP\n"
               "link.\n"
               "%s%s\n",
               tkw::cli::OptionLines(Rows()).c_str(), faults.c_str());
}

// The host's serial ports on standard output, for people or as JSON.
int ListPorts(bool json) { return tkw::hostio::PrintPortListing(kProgram, json, kDeviceError); }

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
    // How late this process ran the modem, at worst: a stall of its own,
    // never counted against the PC.
    std::printf(", longest stall of its own %.3f s\n",
                static_cast<double>(stage.longest_own_stall / tkw::wire::kMillisecond) / 1e3);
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
      std::fprintf(stderr, "tkw-modem: %s went away (%s)\n",
                   tkw::hostio::QuoteValue(where).c_str(),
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
  const auto value = tkw::cli::WholeNumber(
      colon == std::string_view::npos ? text : text.substr(colon + 1), 0, kLargestTcpPort);
  if (!value) return false;
  *port = static_cast<std::uint16_t>(*value);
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
  bool no_pty_rate_given = false;
  // The fault as its user gave it, for a refusal.
  std::string fault_given =
      fault_name ? "TKW_MODEM_FAULT=" + tkw::emu::QuoteValue(fault_name) : "";
  const tkw::cli::ParsedOptions parsed =
      tkw::cli::ParseOptions(argc, argv, Rows(), /*stop_at_first_operand=*/false);
  if (parsed.problem != tkw::cli::ParsedOptions::Problem::kNone) {
    std::fprintf(stderr, "%s\n", tkw::cli::Refusal(parsed, kProgram).c_str());
    return kUsageError;
  }
  const auto refuse = [](const std::string& what) {
    std::fprintf(stderr, "%s: %s%s\n", kProgram, what.c_str(),
                 tkw::cli::HelpPointer(kProgram).c_str());
    return kUsageError;
  };
  for (const tkw::cli::ParsedOptions::Taken& taken : parsed.taken) {
    const std::string value = taken.value ? taken.value : "";
    switch (taken.row->id) {
      case kHelp:
        Usage(stdout);
        return 0;
      case kVersion:
        std::fputs(tkw::cli::VersionLine(kProgram).c_str(), stdout);
        return 0;
      case kList:
        if (taken.value != nullptr && value != kJsonListing) {
          return refuse(tkw::hostio::QuoteWord(taken.word) + " is not a form of the listing (use --" +
                        taken.row->name + " or --" + taken.row->name + "=" + kJsonListing + ")");
        }
        return ListPorts(taken.value != nullptr);
      case kFault:
        fault_name = taken.value;
        fault_given = tkw::hostio::QuoteWord(taken.word);
        break;
      case kListenRate: {
        const auto rate = tkw::cli::WholeNumber(value, 1, kLargestRate);
        if (!rate || tkw::hostio::TermiosSpeedForRate(static_cast<std::uint32_t>(*rate)) == 0) {
          return refuse(tkw::hostio::QuoteWord(taken.word) +
                        " is not a rate a serial port knows (such as 57600 or 115200)");
        }
        options.listen_rate = static_cast<std::uint32_t>(*rate);
        break;
      }
      case kNoPtyRate:
        options.pty_carries_rate = false;
        no_pty_rate_given = true;
        break;
      case kTcpListen:
      case kTcpConnect: {
        const bool listen = taken.row->id == kTcpListen;
        if (!ParseTcpAddress(value, &tcp_host, &tcp_port) ||
            (!listen && (value.find(':') == std::string::npos || tcp_port == 0))) {
          return refuse(tkw::hostio::QuoteWord(taken.word) + " is not a TCP address");
        }
        tcp = listen ? Tcp::kListen : Tcp::kConnect;
        break;
      }
      default:
        break;
    }
  }
  for (const char* operand : parsed.operands) {
    if (operand[0] == '-' || !device.empty()) {
      return refuse("'" + tkw::hostio::QuoteValue(operand) + "' is not a DEVICE (one device path, at most)");
    }
    device = operand;
  }
  if (fault_name && *fault_name) {
    const auto fault = tkw::modem::ParseModemFault(fault_name);
    if (!fault) {
      std::fprintf(stderr, "%s: %s is not a modem fault (use %s)\n", kProgram,
                   fault_given.c_str(),
                   tkw::modem::ModemFaultNameList().c_str());
      return kUsageError;
    }
    options.modem.fault = *fault;
  }

  if (no_pty_rate_given && (tcp != Tcp::kNone || !device.empty())) {
    return refuse("--no-pty-rate is for the pseudo-terminal tkw-modem makes, not a DEVICE or a TCP link");
  }
  std::string error;
  if (tcp != Tcp::kNone) {
    if (!device.empty()) {
      return refuse("a DEVICE and a TCP link cannot both be served");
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
    std::printf("tkw-modem: simulated modem on TCP %s\n",
                tkw::hostio::QuoteValue(modem->address()).c_str());
    std::fflush(stdout);
    return Serve(*modem, modem->address());
  }
  std::unique_ptr<tkw::modem::ModemOnDevice> modem;
  if (device.empty()) {
    modem = tkw::modem::ModemOnDevice::OnNewPseudoTerminal(options, &error);
  } else {
    if (tkw::hostio::ModemManagerRunning()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, tkw::hostio::ModemManagerWarning(tkw::hostio::QuoteValue(device)).c_str());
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

  std::printf("tkw-modem: simulated modem on %s\n",
              tkw::hostio::QuoteValue(modem->path()).c_str());
  if (modem->on_pseudo_terminal()) {
    std::printf("tkw-modem: run tkw with TKW_COM2=%s\n", modem->path().c_str());
  } else {
    std::printf("tkw-modem: run tkw on the adapter at the cable's other end\n");
  }
  std::fflush(stdout);

  return Serve(*modem, modem->path());
}
