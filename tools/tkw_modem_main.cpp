// tkw-modem: the simulated modem as a program of its own, so that tkw can be
// tried through its host-device path, and a cable between two serial
// adapters can be tested.
//
//   tkw-modem [--fault=NAME] [--listen-rate=BITS] [DEVICE]
//   tkw-modem --list
//
// Without DEVICE it makes a new pseudo-terminal and prints its path: run
// tkw with TKW_COM2=<that path>. With DEVICE it answers on that serial
// device; tkw then runs on the adapter at the cable's other end. It runs
// until interrupted, session after session.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/host_serial.h"
#include "modem/faults.h"
#include "modem/modem_device.h"
#include "protocol/guards.h"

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
               "  --list              list the host's serial ports\n",
               tkw::modem::ModemFaultNameList().c_str());
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

const char* StageName(std::uint8_t stage) {
  return stage == LoaderStageByte ? "loader" : "code";
}

// One line per stage the modem ends, as it ends it.
void ReportStages(const tkw::modem::SimulatedModem& modem, std::size_t* reported) {
  const auto& stages = modem.stages();
  while (*reported < stages.size() && stages[*reported].result) {
    const auto& stage = stages[*reported];
    std::printf("tkw-modem: %s stage at %u bit/s: status %u, %zu records, %zu data bytes, "
                "%zu XOFFs; receive buffer peak %zu, bytes lost to overrun %zu\n",
                StageName(stage.stage), static_cast<unsigned>(stage.rate),
                static_cast<unsigned>(*stage.result), stage.records, stage.data_bytes,
                stage.xoffs, modem.peak_buffer_fill(), modem.overrun_bytes());
    std::fflush(stdout);
    ++*reported;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tkw::modem::ModemDeviceOptions options;
  std::string device;
  const char* fault_name = std::getenv("TKW_MODEM_FAULT");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--list") {
      std::fputs(tkw::emu::DescribeHostSerialPorts().c_str(), stdout);
      return 0;
    } else if (StartsWith(arg, "--fault=")) {
      fault_name = argv[i] + std::strlen("--fault=");
    } else if (StartsWith(arg, "--listen-rate=")) {
      const long rate = std::strtol(argv[i] + std::strlen("--listen-rate="), nullptr, 10);
      if (tkw::emu::TermiosSpeedForRate(static_cast<std::uint32_t>(rate)) == 0) {
        std::fprintf(stderr, "tkw-modem: %s is not a rate a serial port knows\n", argv[i]);
        return kUsageError;
      }
      options.listen_rate = static_cast<std::uint32_t>(rate);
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
  std::unique_ptr<tkw::modem::ModemOnDevice> modem;
  if (device.empty()) {
    modem = tkw::modem::ModemOnDevice::OnNewPseudoTerminal(options, &error);
  } else {
    if (tkw::emu::ModemManagerRunning()) {
      std::fprintf(stderr, "%s\n", tkw::emu::ModemManagerWarning(device).c_str());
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

  std::size_t reported = 0;
  while (!g_stop) {
    if (!modem->RunFor(kReportInterval)) {
      ReportStages(modem->modem(), &reported);
      std::fprintf(stderr, "tkw-modem: %s went away (%s)\n", modem->path().c_str(),
                   modem->gone_reason().c_str());
      return kDeviceLost;
    }
    ReportStages(modem->modem(), &reported);
  }
  return 0;
}
