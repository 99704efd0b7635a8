// An emulated PC as its configuration asks for it: the PC itself, and on
// each COM line what the configuration puts there (the simulated modem, a
// host device, nothing), with the clock, the line trace and the line noise.
// The one place that knows both the emulated PC and what is at its far ends.
#ifndef TKW_STATION_STATION_H
#define TKW_STATION_STATION_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/host_serial_peer.h"
#include "emulator/line_noise.h"
#include "emulator/machine.h"
#include "emulator/pc.h"
#include "emulator/serial_line.h"
#include "emulator/terminal.h"
#include "hostio/serial_device.h"
#include "station/config_error.h"
#include "station/firmware/firmware_note.h"
#include "station/modem_on_line.h"
#include "station/pc_config.h"
#include "station/run_events.h"

namespace tkw::station {

using emu::PcHostIo;

class Station {
 public:
  // The PC `config` describes, with what is on its lines opened; nullptr,
  // with `error` saying which setting and why, when a host device, the
  // trace file or the event stream cannot be had. Nothing of the host's
  // terminal has been touched then. A listing of the host's ports
  // (list_host_ports) is the program's to give (hostio/port_listing.h).
  // Two COM ports on one device, under whatever names, are refused. The
  // warnings and reports the run writes on standard error name each
  // setting by `names`, as the program's user gave it.
  static std::unique_ptr<Station> Build(const PcConfig& config, ConfigError* error,
                                        const PcHostIo& io = {},
                                        const emu::MachineOptions& machine_options = {},
                                        const SettingNames& names = VariableNames());
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  emu::Pc& pc() { return *pc_; }
  emu::Machine& machine() { return pc_->machine(); }
  emu::Keyboard& keyboard() { return pc_->keyboard(); }
  emu::Console& console() { return pc_->console(); }
  emu::DosFiles& files() { return pc_->files(); }
  // COM ports are numbered 1 to 4.
  emu::Uart8250& uart(int com) { return pc_->uart(com); }
  emu::SerialLine& line(int com) { return pc_->line(com); }
  // nullptr leaves the line with nothing at its far end.
  void AttachPeer(int com, emu::SerialPeer* peer) { pc_->AttachPeer(com, peer); }
  // The simulated modem on a COM port set to "modem"; nullptr otherwise.
  modem::SimulatedModem* modem(int com) {
    auto& attached = modems_.at(com - 1);
    return attached ? &attached->modem() : nullptr;
  }
  // The host device on a COM port set to one; nullptr otherwise.
  emu::HostSerialPeer* host_device(int com) { return host_devices_.at(com - 1).get(); }
  // The faults of a COM port's line when the PC has a noisy line; nullptr
  // otherwise.
  emu::LineNoise* line_noise(int com) { return line_noise_.at(com - 1).get(); }

  // Once the program has ended: the PC runs on until its UARTs have shifted
  // out what they hold, then each host device is drained, before anything
  // is closed. Bytes still in the driver's ring stay unsent, as on DOS.
  void ProgramEnded();
  // The run's event stream, when the configuration asks for one: the start
  // of the run (the program's switches, the COM port and rate they address)
  // and its end (the program's exit code), with the firmware the run
  // flashes. The protocol is followed on `com`'s line, with the sizes of
  // the run's images (RunFirmware). Nothing happens without a stream. The
  // end is also the line trace's last line, whether or not there is a
  // stream.
  void StartRun(int com, std::uint32_t rate, const std::vector<std::string>& switches,
                const FirmwareNote& firmware);
  // A run that a signal ended passes it: the stream's end says so. Also
  // called when the machine ends the process itself (a key wait at the end
  // of input: 66); only the first call ends the run.
  void FinishRun(int exit_code, int signal_number = 0);

  // What stopping now leaves the modem in, after "tkw: stopped by ...":
  // the phase the line shows and whether the modem needs a new flash.
  std::string WhatStoppingLeaves() const;

 private:
  using HostDevices = std::array<std::unique_ptr<hostio::HostSerialDevice>, com::kPorts>;
  // What of the configuration lives on the host, opened before the PC is
  // built, so that what cannot be had ends the run with the terminal as it
  // was.
  struct Opened {
    HostDevices devices;
    std::unique_ptr<emu::LineTrace> trace;
    std::unique_ptr<EventSink> events;
  };
  static HostDevices OpenHostDevices(const PcConfig& config, ConfigError* error,
                                     const SettingNames& names);
  Station(const PcConfig& config, const PcHostIo& io,
          const emu::MachineOptions& machine_options, Opened opened, SettingNames names);
  // At the end of the run, after the terminal is restored: what went wrong
  // with a host device while the program ran.
  void ReportHostDevices();
  // A signal (or three Ctrl-C) asked the run to end: the run's end written,
  // the terminal and every host device given back, the trace completed;
  // the machine then dies of the signal.
  void StopForSignal(int signal_number);

  // While the station stands, a signal that asks the process to end waits
  // for the machine's loop, which ends the run in order (StopForSignal).
  // First, so that it goes last: a stop asked for while the rest is taken
  // down still finds the devices given back.
  struct StopDeferral {
    StopDeferral() { emu::host_terminal::DeferStops(true); }
    ~StopDeferral() { emu::host_terminal::DeferStops(false); }
    StopDeferral(const StopDeferral&) = delete;
    StopDeferral& operator=(const StopDeferral&) = delete;
  };
  StopDeferral stop_deferral_;
  // A host device went away: noted for the report and the event stream; on
  // the program's own line the run is ended now rather than by the
  // program's limits (emu::Machine::HurryTimer).
  void DeviceWentAway(int index);
  // Where the event stream's observer writes: the stream, or nowhere when
  // there is none and the observer only follows the phase for the report.
  EventSink& ObserverSink();

  // Before the PC, whose lines write to it, so that it outlives them.
  std::unique_ptr<emu::LineTrace> trace_;
  // Before the PC, whose lines consult them, so that they outlive them.
  std::array<std::unique_ptr<emu::LineNoise>, com::kPorts> line_noise_;
  std::unique_ptr<emu::Pc> pc_;
  // After the PC, whose lines they are attached to, so that they go first.
  std::array<std::unique_ptr<ModemOnLine>, com::kPorts> modems_;
  std::array<std::unique_ptr<emu::HostSerialPeer>, com::kPorts> host_devices_;
  // The event stream and what feeds it; the observer is taken off its line
  // before the line goes.
  PcConfig config_;
  SettingNames names_;
  std::unique_ptr<EventSink> events_;
  // Without a stream the protocol is still followed, into nothing, so that
  // a stop can say what it leaves the modem in.
  std::unique_ptr<EventSink> no_events_;
  std::unique_ptr<ProtocolObserver> observer_;
  std::unique_ptr<MessageTap> messages_;
  int observed_com_ = 0;
  // The stream has its start, and then its end: every run that started
  // ends its stream, once, whatever ended it.
  bool started_ = false;
  bool finished_ = false;
  // The COM port the program's switches address (0: none of the four).
  int run_com_ = 0;
  // What a host device that went away left behind, by COM port.
  struct DeviceLoss {
    wire::Nanoseconds at = 0;
    double wall_s = 0;
    RunPhase phase = RunPhase::kIdle;
    std::string stage;
    std::uint64_t bytes_sent = 0;
  };
  std::array<std::optional<DeviceLoss>, com::kPorts> losses_;
  // Where the run was when the real clock found its longest stall.
  RunPhase stall_phase_ = RunPhase::kIdle;
  std::string stall_stage_;
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
};

}  // namespace tkw::station

#endif  // TKW_STATION_STATION_H
