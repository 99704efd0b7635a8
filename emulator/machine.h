// The emulated PC: processor interrupt flag, I/O port bus, interrupt vector
// table, 8259, timer tick and the BIOS data the program can see.
//
// The downloader runs natively; the machine advances at its interrupt points
// (each port access, each load or store of a shared word, each DOS or BIOS
// call). Each point costs a fixed amount of processor time on the virtual
// clock, fires the device events that have fallen due, and then delivers an
// interrupt if the flag is set and the 8259 has an unmasked request.
#ifndef TKW_EMULATOR_MACHINE_H
#define TKW_EMULATOR_MACHINE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/bios_keyboard_data.h"
#include "emulator/pic8259.h"
#include "emulator/port_device.h"
#include "emulator/time.h"
#include "platform/platform.h"

namespace tkw::emu {

namespace timer {
// The 8253's input clock and the BIOS's divisor of 65,536: one tick every
// 65,536 / 1,193,182 s.
constexpr std::uint64_t kInputHz = 1'193'182;
constexpr std::uint64_t kCountsPerTick = 65'536;
constexpr int kIrqLine = 0;
constexpr std::uint8_t kVector = 0x08;
constexpr std::uint8_t kUserTickVector = 0x1C;
// Virtual time of the n-th tick, exact in integers.
constexpr Nanoseconds TickTime(std::uint64_t n) {
  return static_cast<Nanoseconds>((static_cast<unsigned __int128>(n) *
                                   kCountsPerTick * kSecond) /
                                  kInputHz);
}
}  // namespace timer

// Synthetic real-mode segments for handlers that live in host code.
namespace segments {
constexpr std::uint16_t kBios = 0xF000;
constexpr std::uint16_t kDos = 0x0070;
constexpr std::uint16_t kProgram = 0x1000;
}  // namespace segments

struct MachineOptions {
  ClockMode clock_mode = ClockMode::kFast;
  // Processor time one interrupt point costs.
  Nanoseconds point_cost = kMicrosecond;
  // After this many interrupt points in a row in which the main flow only
  // polled (nothing fired, nothing written), the machine skips straight to
  // the next device event: the result is the same, only sooner.
  std::uint32_t idle_points_before_skip = 32;
};

class Machine {
 public:
  explicit Machine(const MachineOptions& options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the platform boundary talks to; one at a time per process.
  static Machine* Current();

  Clock& clock() { return clock_; }
  Pic8259& pic() { return pic_; }

  // ---- processor --------------------------------------------------------
  // `writes` tells whether the access changes state (a store, a port write,
  // a DOS call with an effect); polling reads do not.
  void InterruptPoint(bool writes = false);
  bool interrupt_flag() const { return interrupt_flag_; }
  void set_interrupt_flag(bool on);
  bool in_interrupt() const { return handler_depth_ > 0; }
  std::uint64_t points() const { return points_; }
  // Called at every interrupt point with its index, before delivery: tests
  // use it to raise an interrupt at exactly one chosen point.
  void SetPointHook(std::function<void(std::uint64_t)> hook) {
    point_hook_ = std::move(hook);
  }
  // Marks that something changed, so the idle skip does not jump ahead.
  void NoteActivity() { idle_points_ = 0; }

  // ---- I/O ports ----------------------------------------------------------
  void MapPorts(std::uint16_t first, std::uint16_t count, PortDevice* device);
  void UnmapPorts(std::uint16_t first, std::uint16_t count);
  // Raw bus access, without an interrupt point (for devices and tests).
  std::uint8_t BusRead(std::uint16_t port);
  void BusWrite(std::uint16_t port, std::uint8_t value);
  // The processor's IN and OUT: an interrupt point, then the access.
  std::uint8_t In(std::uint16_t port);
  void Out(std::uint16_t port, std::uint8_t value);

  // ---- interrupt vector table -------------------------------------------
  // Host code under a real-mode address; the same function gets the same
  // address each time.
  FarPointer RegisterHandler(std::uint16_t segment, std::function<void()> fn,
                             const void* identity = nullptr);
  FarPointer ProgramHandlerAddress(InterruptHandler handler);
  FarPointer ReadVector(std::uint8_t vector);
  // Each word written is one memory access (offset first, then segment).
  void WriteVectorOffset(std::uint8_t vector, std::uint16_t offset);
  void WriteVectorSegment(std::uint8_t vector, std::uint16_t segment);
  void WriteVector(std::uint8_t vector, FarPointer address);
  // Calls the handler at an address as INT or a far call with pushed flags
  // would: interrupts off inside, the caller's flag state back afterwards.
  void CallAddress(FarPointer address);
  void CallVector(std::uint8_t vector) { CallAddress(ReadVector(vector)); }
  // A vector that points at no registered code: what the processor would do
  // there is undefined, so the machine stops with a message.
  bool IsRegistered(FarPointer address) const;

  // ---- BIOS data ------------------------------------------------------------
  std::uint32_t bios_tick_count() const { return bios_tick_count_; }
  std::uint64_t timer_ticks() const { return timer_ticks_; }
  // From now on the timer ticks every kHurriedTick instead of every 55 ms.
  // For a far end that has gone for good (a host device pulled out): the
  // program's waits for it count ticks, and each would otherwise run its
  // full limit (up to 30 s) on a line that can never answer. Hurried, each
  // runs out at once and the program ends as its own limits have it.
  static constexpr Nanoseconds kHurriedTick = 100 * kMicrosecond;
  void HurryTimer();
  bool timer_hurried() const { return timer_hurried_; }
  // The BIOS data area at 0040:0000, by offset; outside it is a fault of
  // the caller, so the machine stops.
  std::uint8_t ReadBiosData(std::uint16_t offset);
  void WriteBiosData(std::uint16_t offset, std::uint8_t value);

  // Ends the run from inside the machine (a fault the program cannot see,
  // such as a key wait that can never end): message on standard error, then
  // the exit path with the given code.
  [[noreturn]] void Abort(const std::string& message, int exit_code);
  // Ends the process from inside the machine with `exit_code` (DOS ending
  // a program on a break): the exit handler, the shutdown hooks, then exit.
  [[noreturn]] void Exit(int exit_code);
  // Called first when the machine ends the process itself (Abort, Exit),
  // with the exit code, while everything on the lines still stands: the
  // run's records can be completed as at a normal end.
  void SetExitHandler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }
  // Runs on the way out, normal or not (the terminal's restore hooks here).
  void AddShutdownHook(std::function<void()> hook);
  void RunShutdownHooks();
  // The run is asked to end by a signal (host_terminal::PendingStop): every
  // interrupt point looks. The handler ends the run in order and must not
  // return; without one, the shutdown hooks run and the process dies of the
  // signal.
  void SetStopHandler(std::function<void(int)> handler) { stop_handler_ = std::move(handler); }
  [[noreturn]] void StopForSignal(int signal_number);

 private:
  void ScheduleTick();
  void InstallBiosVectors();
  void BiosTimerHandler();
  void DeliverInterrupts();

  MachineOptions options_;
  Clock clock_;
  Pic8259 pic_;
  bool interrupt_flag_ = true;
  int handler_depth_ = 0;
  std::uint64_t points_ = 0;
  std::uint32_t idle_points_ = 0;
  std::function<void(std::uint64_t)> point_hook_;

  std::vector<PortDevice*> ports_;
  std::vector<std::uint16_t> port_offsets_;

  // Real mode's table at 0000:0000: 256 entries of offset and segment words.
  std::array<std::uint16_t, 512> vector_words_{};
  std::map<std::uint32_t, std::function<void()>> handlers_;
  std::map<const void*, FarPointer> handler_identities_;
  std::map<std::uint16_t, std::uint16_t> next_offset_;

  std::uint32_t bios_tick_count_ = 0;
  std::uint64_t timer_ticks_ = 0;
  Clock::EventId tick_event_ = 0;
  bool timer_hurried_ = false;
  // Only the bytes the keyboard services keep are given meaning here; the
  // rest reads as the program last wrote it.
  std::array<std::uint8_t, bios_data::kSize> bios_data_{};
  std::vector<std::function<void()>> shutdown_hooks_;
  std::function<void(int)> stop_handler_;
  std::function<void(int)> exit_handler_;
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_MACHINE_H
