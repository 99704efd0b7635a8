#include "station/station.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "emulator/host_process.h"
#include "hostio/device_checks.h"
#include "hostio/low_latency.h"
#include "hostio/modem_manager.h"
#include "hostio/network_port.h"
#include "modem/modem.h"
#include "payload/payload.h"
#include "station/core_state.h"
#include "station/firmware/crc_text.h"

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
                                        const emu::MachineOptions& machine_options,
                                        const SettingNames& names) {
  Opened opened;
  opened.devices = OpenHostDevices(config, error, names);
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
      new Station(config, io, machine_options, std::move(opened), names));
}

Station::Station(const PcConfig& config, const PcHostIo& io,
                 const emu::MachineOptions& machine_options, Opened opened, SettingNames names)
    : trace_(std::move(opened.trace)),
      config_(config),
      names_(std::move(names)),
      events_(std::move(opened.events)) {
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
    std::fprintf(stderr, "tkw: %s: the trace is incomplete: a write failed (%s)\n",
                 names_.name({"TKW_TRACE", path}).c_str(), problem.c_str());
    std::fflush(stderr);
  });
  // Events that could not be written are not lost silently either; the
  // exit code stays the download's.
  machine->AddShutdownHook([this, target = config.events_target] {
    if (!events_ || events_->problem().empty()) return;
    std::fprintf(stderr, "tkw: %s: the event stream is incomplete: a write failed (%s)\n",
                 names_.name({"TKW_EVENTS", target}).c_str(), events_->problem().c_str());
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
      options.keep_log = config.keep_modem_log;
      modems_[index] = std::make_unique<ModemOnLine>(clock, line, options);
      if (config.adapter) line.SetAdapter(&*config.adapter);
    } else if (opened.devices[index]) {
      host_devices_[index] = std::make_unique<emu::HostSerialPeer>(
          clock, line, std::move(opened.devices[index]));
      host_devices_[index]->SetGoneHandler([this, index] { DeviceWentAway(index); });
    }
  }
  if (trace_) {
    for (int com = 1; com <= com::kPorts; ++com) pc_->line(com).SetTrace(trace_.get());
  }
  // Cheap enough to take at every new longest stall: a few a run.
  clock.SetStallHook([this](wire::Nanoseconds, bool grown) {
    if (grown) return;
    stall_phase_ = observer_ ? observer_->phase() : RunPhase::kIdle;
    const char* stage = observer_ ? observer_->stage() : nullptr;
    stall_stage_ = stage != nullptr ? stage : "";
  });
  pc_->machine().SetStopHandler([this](int signal_number) { StopForSignal(signal_number); });
  // The machine ending the process itself (a key wait at the end of input,
  // a break) ends the run as the program's own end does.
  pc_->machine().SetExitHandler([this](int exit_code) { FinishRun(exit_code); });
}

namespace {
std::uint32_t ImageBytes(const PayloadImage& image) {
  std::uint32_t total = 0;
  for (std::uint16_t b = 0; b < image.BlockCount; ++b) total += image.Blocks[b].Count;
  return total;
}
}  // namespace

void Station::StartRun(int com, std::uint32_t rate, const std::vector<std::string>& switches,
                       const FirmwareNote& firmware) {
  const bool on_a_port = com >= 1 && com <= com::kPorts;
  run_com_ = on_a_port ? com : 0;
  // Without a stream the protocol is still followed, into nothing, so that
  // a stop can say what it leaves the modem in and a device that goes away
  // can name the phase it went in.
  wire::Clock& clock = pc_->machine().clock();
  const auto status = [] { return CoreCurrentStatus(); };
  if (on_a_port) {
    observer_ = std::make_unique<ProtocolObserver>(ObserverSink(), status,
                                                   ImageBytes(RunFirmware->Loader),
                                                   ImageBytes(RunFirmware->Code));
    pc_->line(com).SetObserver(observer_.get());
    observed_com_ = com;
  }
  if (!events_) return;
  std::string device = "none";
  if (on_a_port) {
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
                          {"pid", static_cast<long>(getpid())},
                          {"firmware",
                           {{"name", firmware.name},
                            {"version", firmware.version},
                            {"crc", payload::CrcText(firmware.crc)},
                            {"package", firmware.package}}}};
  if (std::string run = RandomRunId(); !run.empty()) start["run"] = std::move(run);
  // No byte has crossed the line yet: the start still comes first.
  events_->Emit(clock.Now(), std::move(start));
  started_ = true;
  messages_ = std::make_unique<MessageTap>(*events_, [&clock] { return clock.Now(); }, status);
  pc_->console().SetOutputTap(
      [this](const std::uint8_t* bytes, std::size_t count) { messages_->Take(bytes, count); });
}

EventSink& Station::ObserverSink() {
  if (events_) return *events_;
  if (!no_events_) {
    no_events_ = std::make_unique<EventSink>(
        [](const std::string&, bool, std::string*) { return true; });
  }
  return *no_events_;
}

void Station::DeviceWentAway(int index) {
  const emu::HostSerialPeer& peer = *host_devices_[index];
  DeviceLoss loss;
  loss.at = pc_->machine().clock().Now();
  loss.wall_s = events_ ? events_->WallSeconds()
                        : std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        wall_start_)
                              .count();
  if (observer_) {
    loss.phase = observer_->phase();
    if (const char* stage = observer_->stage()) loss.stage = stage;
  }
  loss.bytes_sent = peer.bytes_to_device();
  losses_[index] = loss;
  // Its UART stands for the device (an adapter pulled out takes no more
  // bytes). The program would wait out each of its limits on a line that can
  // never answer again; on its own line the machine's timer makes them run
  // out now.
  pc_->uart(index + 1).HoldTransmitter();
  if (index + 1 == run_com_) pc_->machine().HurryTimer();
  if (!events_) return;
  nlohmann::json event = {{"event", "device-gone"},
                          {"device", peer.path()},
                          {"com", index + 1},
                          {"reason", peer.gone_reason()},
                          {"phase", PhaseName(loss.phase)},
                          {"sent", loss.bytes_sent},
                          {"wall_s", loss.wall_s}};
  if (!loss.stage.empty()) event["stage"] = loss.stage;
  events_->Emit(loss.at, std::move(event));
}

void Station::FinishRun(int exit_code, int signal_number) {
  // A signal that came after the program's end and before this is still an
  // ask to end: the run ends by it.
  if (signal_number == 0) {
    if (const int pending = emu::host_terminal::PendingStop(); pending != 0) {
      pc_->machine().StopForSignal(pending);
    }
  }
  // Once, whichever way the run ended first.
  if (finished_) return;
  finished_ = true;
  const wire::Nanoseconds now = pc_->machine().clock().Now();
  // Before the open phase closes, so that a stall just before the end is
  // named by the phase it came in.
  pc_->machine().clock().CheckStall();
  if (trace_) trace_->End(now, CoreCurrentStatus(), exit_code);
  if (events_ && started_) {
    if (messages_) messages_->Flush();
    if (observer_) observer_->Finish(now);
    nlohmann::json end = {{"event", "end"},
                          {"status", CoreCurrentStatus()},
                          {"exit", exit_code},
                          {"virtual_s", static_cast<double>(now) / 1e9},
                          {"wall_s", events_->WallSeconds()},
                          {"utc", UtcTimestamp()}};
    if (signal_number != 0) end["signal"] = signal_number;
    // The fast clock keeps no pace with the wall, so it has no stall to tell.
    if (config_.clock_mode == wire::ClockMode::kReal) {
      const wire::Nanoseconds stall = pc_->machine().clock().longest_stall();
      end["stall_s"] = static_cast<double>(stall / wire::kMillisecond) / 1e3;
      if (stall >= wire::kMillisecond) {
        end["stall_phase"] = PhaseName(stall_phase_);
        if (!stall_stage_.empty()) end["stall_stage"] = stall_stage_;
      }
    }
    events_->Emit(now, std::move(end), /*wait=*/true);
    pc_->console().SetOutputTap({});
  }
  if (observed_com_ != 0) pc_->line(observed_com_).SetObserver(nullptr);
  observed_com_ = 0;
}

std::string Station::WhatStoppingLeaves() const {
  std::string text;
  const RunPhase phase = observer_ ? observer_->phase() : RunPhase::kIdle;
  if (phase != RunPhase::kIdle) text = std::string("in phase \"") + RunPhaseOf(phase).text + "\"; ";
  if (!observer_ || !observer_->flash_touched()) {
    return text + "nothing was written to the modem: it is as it was";
  }
  if (!observer_->flash_complete()) {
    return text + "the modem is left mid-download and needs a new flash";
  }
  if (phase == RunPhase::kConfiguration) {
    return text + "the modem has its new firmware, but its configuration was cut short";
  }
  return text + "the modem has its new firmware";
}

void Station::StopForSignal(int signal_number) {
  constexpr int kSignalExitBase = 128;
  const bool by_keys =
      emu::host_terminal::PendingStopCause() == emu::host_terminal::StopCause::kRepeatedCtrlC;
  const std::string left = by_keys ? WhatStoppingLeaves() : std::string();
  FinishRun(kSignalExitBase + signal_number, signal_number);
  // The terminal given back, the trace's last line written, what went wrong
  // with a device said; then each device given back as it was found.
  pc_->machine().RunShutdownHooks();
  for (auto& device : host_devices_) device.reset();
  if (by_keys) {
    std::fprintf(stderr, "tkw: stopped by three Ctrl-C; %s\n", left.c_str());
    std::fflush(stderr);
  }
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

Station::HostDevices Station::OpenHostDevices(const PcConfig& config, ConfigError* error,
                                              const SettingNames& names) {
  HostDevices devices;
  bool warned = false;
  for (int index = 0; index < com::kPorts; ++index) {
    if (config.com[index] != ComAttachment::kHostDevice) continue;
    const std::string& path = config.device[index];
    // Asked for twice, a device would be refused as busy by its own lock.
    for (int earlier = 0; earlier < index; ++earlier) {
      if (config.com[earlier] == ComAttachment::kHostDevice &&
          hostio::SameDevice(config.device[earlier], path)) {
        *error = {{ComVariable(index), path},
                  " is the same device as {beside}: one device can be on one COM port",
                  Setting{ComVariable(earlier), config.device[earlier]}};
        return devices;
      }
    }
    const bool network = hostio::IsNetworkPortName(path);
    if (!warned && !network && hostio::ModemManagerRunning()) {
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
    const std::string name = names.name({ComVariable(index), path});
    if (network) {
      // Said before anything is sent, while the user can still choose a
      // slower rate.
      const std::string late = hostio::RoundTripWarning(
          devices[index]->network()->round_trip(), modem::kReceiveBufferBytes);
      if (!late.empty()) std::fprintf(stderr, "tkw: %s: %s\n", name.c_str(), late.c_str());
      continue;
    }
    const std::string latency = hostio::LatencyTimerWarning(name, path);
    if (!latency.empty()) std::fprintf(stderr, "tkw: %s\n", latency.c_str());
  }
  return devices;
}

void Station::ReportHostDevices() {
  for (int index = 0; index < com::kPorts; ++index) {
    const emu::HostSerialPeer* peer = host_devices_[index].get();
    if (peer == nullptr) continue;
    const std::string name = "tkw: " + names_.name({ComVariable(index), peer->path()});
    if (!peer->rate_problem().empty()) {
      std::fprintf(stderr, "%s %s\n", name.c_str(), peer->rate_problem().c_str());
    }
    if (!peer->drain_problem().empty()) {
      std::fprintf(stderr, "%s %s\n", name.c_str(), peer->drain_problem().c_str());
    }
    if (peer->gone() && losses_[index]) {
      const DeviceLoss& loss = *losses_[index];
      std::string phase = "between the download's phases";
      if (loss.phase != RunPhase::kIdle) {
        phase = loss.stage.empty() ? "in the " + std::string(PhaseName(loss.phase)) + " phase"
                                   : "in the " + loss.stage + " stage's " +
                                         PhaseName(loss.phase) + " phase";
      }
      const char* after = index + 1 == run_com_
                              ? "the program's waits for it were cut short"
                              : "the line was silent after it";
      std::fprintf(stderr,
                   "%s went away during the run (%s) %.1f s into it, %s, with %llu bytes sent "
                   "to it; %s\n",
                   name.c_str(), peer->gone_reason().c_str(), loss.wall_s, phase.c_str(),
                   static_cast<unsigned long long>(loss.bytes_sent), after);
    }
  }
  std::fflush(stderr);
}

}  // namespace tkw::station
