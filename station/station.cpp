#include "station/station.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "emulator/host_process.h"
#include "hostio/low_latency.h"
#include "hostio/modem_manager.h"
#include "payload/payload.h"
#include "station/core_state.h"

namespace tkw::station {

namespace {

// The rate a UART comes out of reset at (latch 12); a host device is opened
// at it and then follows the UART.
constexpr std::uint32_t kResetRate = 9'600;

emu::MachineOptions WithClock(emu::MachineOptions options, wire::ClockMode mode) {
  options.clock_mode = mode;
  return options;
}

}  // namespace

std::unique_ptr<Station> Station::Build(const PcConfig& config, ConfigError* error,
                                        const PcHostIo& io,
                                        const emu::MachineOptions& machine_options) {
  Opened opened;
  opened.devices = OpenHostDevices(config, error);
  for (int index = 0; index < com::kPorts; ++index) {
    if (config.com[index] == ComAttachment::kHostDevice && !opened.devices[index]) {
      return nullptr;
    }
  }
  if (!config.trace_path.empty()) {
    std::string reason;
    opened.trace = emu::LineTrace::OpenFile(config.trace_path, &reason);
    if (!opened.trace) {
      *error = {{"TKW_TRACE", config.trace_path}, " cannot be opened for writing: " + reason};
      return nullptr;
    }
  }
  if (!config.events_target.empty()) {
    std::string reason;
    opened.events = EventSink::Open(config.events_target, &reason);
    if (!opened.events) {
      *error = {{"TKW_EVENTS", config.events_target}, " cannot be written: " + reason};
      return nullptr;
    }
  }
  return std::unique_ptr<Station>(
      new Station(config, io, machine_options, std::move(opened)));
}

Station::Station(const PcConfig& config, const PcHostIo& io,
                 const emu::MachineOptions& machine_options, Opened opened)
    : trace_(std::move(opened.trace)), config_(config), events_(std::move(opened.events)) {
  auto machine = std::make_unique<emu::Machine>(
      WithClock(machine_options, config.clock_mode));
  // Registered before the console's and the keyboard's hooks, so that they
  // run after them (hooks run last first), on a terminal given back.
  for (const auto& device : opened.devices) {
    if (device) {
      machine->AddShutdownHook([this] { ReportHostDevices(); });
      break;
    }
  }
  machine->AddShutdownHook([this, path = config.trace_path] {
    if (!trace_) return;
    const std::string problem = trace_->Finish();
    if (problem.empty()) return;
    std::fprintf(stderr, "tkw: TKW_TRACE=%s: the trace is incomplete: a write failed (%s)\n",
                 emu::QuoteValue(path).c_str(), problem.c_str());
    std::fflush(stderr);
  });
  pc_ = std::make_unique<emu::Pc>(std::move(machine), io);
  wire::Clock& clock = pc_->machine().clock();
  for (int index = 0; index < com::kPorts; ++index) {
    emu::SerialLine& line = pc_->line(index + 1);
    if (config.line_noise) {
      line_noise_[index] = std::make_unique<emu::LineNoise>(*config.line_noise, index);
      line.SetNoise(line_noise_[index].get());
    }
    if (config.com[index] == ComAttachment::kModem) {
      modem::ModemOptions options;
      options.fault = config.modem_fault;
      modems_[index] = std::make_unique<ModemOnLine>(clock, line, options);
      if (config.adapter) line.SetAdapter(&*config.adapter);
    } else if (opened.devices[index]) {
      host_devices_[index] = std::make_unique<emu::HostSerialPeer>(
          clock, line, std::move(opened.devices[index]));
    }
  }
  if (trace_) {
    for (int com = 1; com <= com::kPorts; ++com) pc_->line(com).SetTrace(trace_.get());
  }
}

namespace {
std::uint32_t ImageBytes(const PayloadImage& image) {
  std::uint32_t total = 0;
  for (std::uint16_t b = 0; b < image.BlockCount; ++b) total += image.Blocks[b].Count;
  return total;
}
}  // namespace

void Station::StartRun(int com, std::uint32_t rate, const std::vector<std::string>& switches) {
  if (!events_) return;
  wire::Clock& clock = pc_->machine().clock();
  std::string device = "none";
  if (com >= 1 && com <= com::kPorts) {
    if (config_.com[com - 1] == ComAttachment::kModem) device = "modem";
    if (config_.com[com - 1] == ComAttachment::kHostDevice) device = config_.device[com - 1];
  }
  nlohmann::json start = {{"event", "start"},
                          {"version", kEventsVersion},
                          {"device", device},
                          {"com", com},
                          {"rate", rate},
                          {"switches", switches},
                          {"clock", config_.clock_mode == wire::ClockMode::kFast ? "fast" : "real"},
                          {"pid", static_cast<long>(getpid())}};
  events_->Emit(clock.Now(), std::move(start));
  const auto status = [] { return CoreCurrentStatus(); };
  messages_ = std::make_unique<MessageTap>(*events_, [&clock] { return clock.Now(); }, status);
  pc_->console().SetOutputTap(
      [this](const std::uint8_t* bytes, std::size_t count) { messages_->Take(bytes, count); });
  if (com >= 1 && com <= com::kPorts) {
    observer_ = std::make_unique<ProtocolObserver>(*events_, status, ImageBytes(LoaderImageBlocks),
                                                   ImageBytes(CodeImageChunks));
    pc_->line(com).SetObserver(observer_.get());
    observed_com_ = com;
  }
}

void Station::FinishRun(int exit_code) {
  const wire::Nanoseconds now = pc_->machine().clock().Now();
  if (trace_) trace_->End(now, CoreCurrentStatus(), exit_code);
  if (!events_) return;
  if (messages_) messages_->Flush();
  if (observer_) observer_->Finish(now);
  events_->Emit(now, {{"event", "end"},
                      {"status", CoreCurrentStatus()},
                      {"exit", exit_code},
                      {"virtual_s", static_cast<double>(now) / 1e9},
                      {"wall_s", events_->WallSeconds()}},
                /*wait=*/true);
  pc_->console().SetOutputTap({});
  if (observed_com_ != 0) pc_->line(observed_com_).SetObserver(nullptr);
}

void Station::ProgramEnded() {
  pc_->RunOn();
  for (auto& device : host_devices_) {
    if (device) device->Finish();
  }
}

// The shutdown hooks (the terminal given back, the host devices' report)
// run while everything on the lines is still there.
Station::~Station() { pc_->machine().RunShutdownHooks(); }

Station::HostDevices Station::OpenHostDevices(const PcConfig& config, ConfigError* error) {
  HostDevices devices;
  bool warned = false;
  for (int index = 0; index < com::kPorts; ++index) {
    if (config.com[index] != ComAttachment::kHostDevice) continue;
    const std::string& path = config.device[index];
    if (!warned && hostio::ModemManagerRunning()) {
      std::fprintf(stderr, "tkw: %s\n",
                   hostio::ModemManagerWarning(emu::QuoteValue(path)).c_str());
      warned = true;
    }
    std::string reason;
    devices[index] = hostio::HostSerialDevice::Open(path, kResetRate, &reason);
    if (!devices[index]) {
      *error = {{ComVariable(index), path}, ": " + reason};
      return devices;
    }
    const std::string latency =
        hostio::LatencyTimerWarning(NameAsVariable({ComVariable(index), path}), path);
    if (!latency.empty()) std::fprintf(stderr, "tkw: %s\n", latency.c_str());
  }
  return devices;
}

void Station::ReportHostDevices() {
  for (int index = 0; index < com::kPorts; ++index) {
    const emu::HostSerialPeer* peer = host_devices_[index].get();
    if (peer == nullptr) continue;
    const std::string name =
        "tkw: TKW_COM" + std::to_string(index + 1) + "=" + emu::QuoteValue(peer->path());
    if (!peer->rate_problem().empty()) {
      std::fprintf(stderr, "%s %s\n", name.c_str(), peer->rate_problem().c_str());
    }
    if (!peer->drain_problem().empty()) {
      std::fprintf(stderr, "%s %s\n", name.c_str(), peer->drain_problem().c_str());
    }
    if (peer->gone()) {
      std::fprintf(stderr, "%s went away during the run (%s); the line was silent after it\n",
                   name.c_str(), peer->gone_reason().c_str());
    }
  }
  std::fflush(stderr);
}

}  // namespace tkw::station
