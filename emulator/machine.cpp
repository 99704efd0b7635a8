#include "emulator/machine.h"

#include <cstdio>
#include <cstdlib>

#include "emulator/terminal.h"

namespace tkw::emu {

namespace {
Machine* g_current = nullptr;

constexpr std::uint32_t Key(FarPointer address) {
  return (static_cast<std::uint32_t>(address.segment) << 16) | address.offset;
}
}  // namespace

Machine::Machine(const MachineOptions& options)
    : options_(options),
      clock_(options.clock_mode),
      ports_(0x10000, nullptr),
      port_offsets_(0x10000, 0) {
  g_current = this;
  MapPorts(pic::kCommandPort, pic::kPortCount, &pic_);
  InstallBiosVectors();
  ScheduleTick();
}

Machine::~Machine() {
  RunShutdownHooks();
  if (g_current == this) g_current = nullptr;
}

Machine* Machine::Current() { return g_current; }

// ---- processor --------------------------------------------------------------

void Machine::set_interrupt_flag(bool on) {
  interrupt_flag_ = on;
  if (on) DeliverInterrupts();
}

void Machine::InterruptPoint(bool writes) {
  if (const int stop = host_terminal::PendingStop(); stop != 0) StopForSignal(stop);
  const std::uint64_t index = points_++;
  if (writes) {
    idle_points_ = 0;
  } else if (++idle_points_ >= options_.idle_points_before_skip &&
             handler_depth_ == 0) {
    idle_points_ = 0;
    clock_.AdvanceToNextEvent(~Nanoseconds{0});
  }
  clock_.Advance(options_.point_cost);
  if (point_hook_) point_hook_(index);
  DeliverInterrupts();
}

void Machine::DeliverInterrupts() {
  // Handlers run with the flag clear and never set it, so they never nest;
  // after one returns, the next pending request is taken at once, as the
  // processor does after IRET.
  while (interrupt_flag_ && handler_depth_ == 0) {
    const int vector = pic_.Acknowledge();
    if (vector < 0) return;
    idle_points_ = 0;
    CallVector(static_cast<std::uint8_t>(vector));
  }
}

// ---- I/O ports ----------------------------------------------------------------

void Machine::MapPorts(std::uint16_t first, std::uint16_t count,
                       PortDevice* device) {
  for (std::uint32_t i = 0; i < count; ++i) {
    ports_[first + i] = device;
    port_offsets_[first + i] = static_cast<std::uint16_t>(i);
  }
}

void Machine::UnmapPorts(std::uint16_t first, std::uint16_t count) {
  MapPorts(first, count, nullptr);
}

std::uint8_t Machine::BusRead(std::uint16_t port) {
  PortDevice* device = ports_[port];
  // An empty bus floats high.
  if (device == nullptr) return 0xFF;
  return device->ReadPort(port_offsets_[port]);
}

void Machine::BusWrite(std::uint16_t port, std::uint8_t value) {
  PortDevice* device = ports_[port];
  if (device != nullptr) device->WritePort(port_offsets_[port], value);
}

std::uint8_t Machine::In(std::uint16_t port) {
  // Reads of device registers may have side effects (RBR, IIR); the idle
  // skip still treats them as polling, since a side effect only ever clears
  // what an event set, and the next event is what the poll waits for.
  InterruptPoint(false);
  return BusRead(port);
}

void Machine::Out(std::uint16_t port, std::uint8_t value) {
  InterruptPoint(true);
  BusWrite(port, value);
  // A write may have raised a request (an 8259 mask opened, a UART enabled).
  DeliverInterrupts();
}

// ---- interrupt vector table -----------------------------------------------------

FarPointer Machine::RegisterHandler(std::uint16_t segment,
                                    std::function<void()> fn,
                                    const void* identity) {
  if (identity != nullptr) {
    auto found = handler_identities_.find(identity);
    if (found != handler_identities_.end()) return found->second;
  }
  std::uint16_t& offset = next_offset_[segment];
  // Offsets step by 16 as small routines would; 0 is left unused.
  offset = static_cast<std::uint16_t>(offset + 0x10);
  const FarPointer address{offset, segment};
  handlers_[Key(address)] = std::move(fn);
  if (identity != nullptr) handler_identities_[identity] = address;
  return address;
}

FarPointer Machine::ProgramHandlerAddress(InterruptHandler handler) {
  return RegisterHandler(
      segments::kProgram, [handler] { handler(); },
      reinterpret_cast<const void*>(handler));
}

FarPointer Machine::ReadVector(std::uint8_t vector) {
  return FarPointer{vector_words_[vector * 2u], vector_words_[vector * 2u + 1]};
}

void Machine::WriteVectorOffset(std::uint8_t vector, std::uint16_t offset) {
  vector_words_[vector * 2u] = offset;
}

void Machine::WriteVectorSegment(std::uint8_t vector, std::uint16_t segment) {
  vector_words_[vector * 2u + 1] = segment;
}

void Machine::WriteVector(std::uint8_t vector, FarPointer address) {
  WriteVectorOffset(vector, address.offset);
  WriteVectorSegment(vector, address.segment);
}

bool Machine::IsRegistered(FarPointer address) const {
  return handlers_.count(Key(address)) != 0;
}

void Machine::CallAddress(FarPointer address) {
  auto found = handlers_.find(Key(address));
  if (found == handlers_.end()) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "tkw: the program called %04X:%04X, where no code is",
                  address.segment, address.offset);
    Abort(text, 70);
  }
  const bool flag = interrupt_flag_;
  interrupt_flag_ = false;
  ++handler_depth_;
  found->second();
  --handler_depth_;
  interrupt_flag_ = flag;
}

// ---- BIOS ---------------------------------------------------------------------

void Machine::InstallBiosVectors() {
  // Every vector starts at a BIOS return, so that chaining to an unused one
  // is harmless, as on a real PC.
  const FarPointer iret = RegisterHandler(segments::kBios, [] {});
  for (int vector = 0; vector < 256; ++vector) {
    WriteVector(static_cast<std::uint8_t>(vector), iret);
  }
  // Hardware lines nobody claimed: acknowledge, so the 8259 is not left
  // with a line in service forever.
  const FarPointer unclaimed = RegisterHandler(segments::kBios, [this] {
    Out(pic::kCommandPort, pic::kNonSpecificEoi);
  });
  for (int line = 0; line < pic::kLines; ++line) {
    WriteVector(static_cast<std::uint8_t>(pic::kVectorBase + line), unclaimed);
  }
  WriteVector(timer::kVector,
              RegisterHandler(segments::kBios, [this] { BiosTimerHandler(); }));
}

void Machine::BiosTimerHandler() {
  ++bios_tick_count_;
  CallVector(timer::kUserTickVector);
  Out(pic::kCommandPort, pic::kNonSpecificEoi);
}

void Machine::ScheduleTick() {
  const Nanoseconds when = timer_hurried_ ? clock_.Now() + kHurriedTick
                                          : timer::TickTime(timer_ticks_ + 1);
  tick_event_ = clock_.ScheduleAt(when, [this] {
    ++timer_ticks_;
    pic_.Pulse(timer::kIrqLine);
    ScheduleTick();
  });
}

void Machine::HurryTimer() {
  if (timer_hurried_) return;
  timer_hurried_ = true;
  clock_.Cancel(tick_event_);
  ScheduleTick();
}

// ---- ending ---------------------------------------------------------------------

void Machine::AddShutdownHook(std::function<void()> hook) {
  shutdown_hooks_.push_back(std::move(hook));
}

void Machine::RunShutdownHooks() {
  auto hooks = std::move(shutdown_hooks_);
  shutdown_hooks_.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

std::uint8_t Machine::ReadBiosData(std::uint16_t offset) {
  if (offset >= bios_data_.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "tkw: the program read 0040:%04X, past the BIOS data area",
                  offset);
    Abort(text, 70);
  }
  return bios_data_[offset];
}

void Machine::WriteBiosData(std::uint16_t offset, std::uint8_t value) {
  if (offset >= bios_data_.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "tkw: the program wrote 0040:%04X, past the BIOS data area",
                  offset);
    Abort(text, 70);
  }
  bios_data_[offset] = value;
  NoteActivity();
}

void Machine::StopForSignal(int signal_number) {
  if (stop_handler_) {
    // Taken first, so that a stop from inside the handler's own work cannot
    // enter it twice.
    auto handler = std::move(stop_handler_);
    stop_handler_ = nullptr;
    handler(signal_number);
  }
  RunShutdownHooks();
  host_terminal::DieOf(signal_number);
}

namespace {
// Taken first, so that an end asked for from inside the handler's own work
// cannot enter it twice.
void RunExitHandler(std::function<void(int)>& handler, int exit_code) {
  if (!handler) return;
  auto taken = std::move(handler);
  handler = nullptr;
  taken(exit_code);
}
}  // namespace

void Machine::Abort(const std::string& message, int exit_code) {
  RunExitHandler(exit_handler_, exit_code);
  RunShutdownHooks();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(exit_code);
}

void Machine::Exit(int exit_code) {
  RunExitHandler(exit_handler_, exit_code);
  RunShutdownHooks();
  std::exit(exit_code);
}

}  // namespace tkw::emu
