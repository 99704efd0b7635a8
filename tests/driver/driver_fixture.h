// The serial driver on an emulated PC of its own: COM2 with a far end that
// records what it hears, and a spy on the UART's registers.
#ifndef TKW_TESTS_DRIVER_DRIVER_FIXTURE_H
#define TKW_TESTS_DRIVER_DRIVER_FIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "driver/serial.h"
#include "driver/ticks.h"
#include "driver/uart_regs.h"
#include "station/core_state.h"
#include "station/station.h"
#include "support/pc_config.h"

namespace tkw::test {

// Passes every access to a UART's registers through and records it, with
// whether the divisor latch was open and whether a handler made it.
class UartSpy : public emu::PortDevice {
 public:
  struct Access {
    bool write;
    std::uint16_t offset;
    std::uint8_t value;
    bool dlab;
    bool in_interrupt;
    bool interrupt_flag;
  };

  UartSpy(emu::Machine& machine, emu::Uart8250& uart, std::uint16_t base)
      : machine_(machine), uart_(uart) {
    machine.MapPorts(base, uart::kRegisterCount, this);
  }

  std::uint8_t ReadPort(std::uint16_t offset) override {
    const bool dlab = Dlab();
    const std::uint8_t value = uart_.ReadPort(offset);
    Note(Access{false, offset, value, dlab, machine_.in_interrupt(),
                machine_.interrupt_flag()});
    return value;
  }
  void WritePort(std::uint16_t offset, std::uint8_t value) override {
    Note(Access{true, offset, value, Dlab(), machine_.in_interrupt(),
                machine_.interrupt_flag()});
    uart_.WritePort(offset, value);
  }

  // Called with every access as it happens.
  std::function<void(const Access&)> on_access;
  std::vector<Access> log;

 private:
  bool Dlab() const { return (uart_.state().lcr & uart::kLcrDlab) != 0; }
  void Note(const Access& access) {
    log.push_back(access);
    if (on_access) on_access(access);
  }

  emu::Machine& machine_;
  emu::Uart8250& uart_;
};

// The far end of the line: records the bytes it hears.
class RecordingPeer : public emu::SerialPeer {
 public:
  void Receive(emu::LineByte byte) override { bytes.push_back(byte.value); }
  std::vector<std::uint8_t> bytes;
};

// An emulated PC with the driver's port (COM2 by default) spied on.
class DriverWorld {
 public:
  explicit DriverWorld(int com = 2) : com_(com) {
    ResetCoreState();
    null_fd_ = open("/dev/null", O_RDWR);
    station::PcConfig config;
    config.clock_mode = emu::ClockMode::kFast;
    pc_ = BuildStation(config, emu::PcHostIo{null_fd_, null_fd_, null_fd_});
    pc_->AttachPeer(com_, &peer_);
    spy_ = std::make_unique<UartSpy>(machine(), uart(),
                                     emu::com::kAddresses[com_ - 1].base);
  }
  ~DriverWorld() {
    spy_.reset();
    pc_.reset();
    close(null_fd_);
  }

  station::Station& pc() { return *pc_; }
  emu::Machine& machine() { return pc_->machine(); }
  emu::Clock& clock() { return machine().clock(); }
  emu::Uart8250& uart() { return pc_->uart(com_); }
  emu::SerialLine& line() { return pc_->line(com_); }
  UartSpy& spy() { return *spy_; }
  RecordingPeer& peer() { return peer_; }

  // The main flow polling for a while: at least `duration` of virtual time.
  void RunFor(emu::Nanoseconds duration) {
    const emu::Nanoseconds end = clock().Now() + duration;
    while (clock().Now() < end) machine().InterruptPoint(false);
  }
  // Polls until `done` holds; false when `limit` of virtual time passed first.
  bool RunUntil(const std::function<bool()>& done, emu::Nanoseconds limit) {
    const emu::Nanoseconds end = clock().Now() + limit;
    while (!done()) {
      if (clock().Now() >= end) return false;
      machine().InterruptPoint(false);
    }
    return true;
  }
  // The far end sends bytes at the UART's own rate.
  void PeerSends(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t byte : bytes) line().SendFromPeer(byte, uart().rate());
  }

 private:
  int com_;
  int null_fd_ = -1;
  RecordingPeer peer_;
  std::unique_ptr<station::Station> pc_;
  std::unique_ptr<UartSpy> spy_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_DRIVER_DRIVER_FIXTURE_H
