// ReadSwitch over arbitrary arguments. NUL bytes split the input into
// arguments, which are read in order into one record as ReadSwitches does,
// until one is refused or shows a text. After every argument the result
// must be one a switch can give, a refused switch must have changed no more
// than its code allows, the record must hold only values its tables allow,
// and the program's own record (Settings) must be untouched.
//
// Each argument lives in an allocation of its own, exactly as long as its
// text and NUL, so that the address sanitizer sees any read past its end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/settings.h"
#include "control/status.h"
#include "station/core_state.h"
#include "station/station.h"

namespace {

constexpr std::size_t kMaxArguments = 16;
constexpr std::uint8_t kCustomPortNumber = 5;
// Any key: the credits page waits for one.
constexpr std::uint8_t kAnyKey = ' ';

struct Port {
  std::uint8_t irq;
  std::uint16_t base;
};
// COM1 to COM4 as /c sets them.
constexpr Port kComPorts[] = {{4, 0x3F8}, {3, 0x2F8}, {4, 0x3E8}, {3, 0x2E8}};
struct Rate {
  std::uint8_t divisor;
  std::int16_t hundreds;
};
constexpr Rate kRates[] = {{12, 96}, {6, 192}, {3, 384}, {2, 576}, {1, 1152}};
constexpr std::uint8_t kIrqLines[] = {2, 3, 4, 5, 7};

[[noreturn]] void Fail(const std::string& argument, const std::string& what) {
  std::fprintf(stderr, "fuzz_switches: after \"%s\": %s\n", argument.c_str(), what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

bool Same(const SettingsRecord& a, const SettingsRecord& b) {
  return a.PortNumber == b.PortNumber && a.IrqNumber == b.IrqNumber && a.BasePort == b.BasePort &&
         a.Divisor == b.Divisor && a.RateHundreds == b.RateHundreds && a.Verbose == b.Verbose &&
         a.SkipConfirm == b.SkipConfirm;
}

void CheckTables(const std::string& argument, const SettingsRecord& s) {
  if (s.PortNumber < 1 || s.PortNumber > kCustomPortNumber) Fail(argument, "PortNumber outside 1 to 5");
  if (s.PortNumber != kCustomPortNumber) {
    const Port& preset = kComPorts[s.PortNumber - 1];
    if (s.IrqNumber != preset.irq || s.BasePort != preset.base) {
      Fail(argument, "a COM port whose line or base is not its preset's");
    }
  }
  bool irq_ok = false;
  for (std::uint8_t line : kIrqLines) irq_ok = irq_ok || s.IrqNumber == line;
  if (!irq_ok) Fail(argument, "IrqNumber " + std::to_string(s.IrqNumber) + " not 2, 3, 4, 5 or 7");
  bool rate_ok = false;
  for (const Rate& rate : kRates) {
    rate_ok = rate_ok || (s.Divisor == rate.divisor && s.RateHundreds == rate.hundreds);
  }
  if (!rate_ok) Fail(argument, "a divisor and rate that are no pair of the rate table");
  if (s.Verbose > 1 || s.SkipConfirm > 1) Fail(argument, "a flag that is neither 0 nor 1");
}

// What a result allows to change: a refused switch changes nothing, except
// that /a and /i make the port custom and /a reads its base up to the first
// character that is not hexadecimal.
void CheckResult(const std::string& argument, StatusCode result, const SettingsRecord& before,
                 const SettingsRecord& after) {
  SettingsRecord allowed = before;
  switch (result) {
    case kStatusGoOn:
      return;
    case kStatusShown:
    case kStatusUnknownParameter:
    case kStatusSyntaxA:
    case kStatusUnsupportedRate:
    case kStatusSyntaxB:
    case kStatusUnsupportedPort:
    case kStatusSyntaxC:
      break;
    case kStatusNonHexadecimal:
      allowed.PortNumber = kCustomPortNumber;
      allowed.BasePort = after.BasePort;
      break;
    case kStatusUnsupportedIrq:
    case kStatusSyntaxI:
      allowed.PortNumber = kCustomPortNumber;
      break;
    default:
      Fail(argument, "result " + std::to_string(result) + " is none a switch gives");
  }
  if (!Same(after, allowed)) {
    Fail(argument, "result " + std::to_string(result) + " changed the record beyond what it may");
  }
}

tkw::station::Station& ThePc() {
  static const int null_fd = open("/dev/null", O_RDWR);
  static const std::unique_ptr<tkw::station::Station> pc = [] {
    tkw::station::PcConfig config;
    config.clock_mode = tkw::emu::ClockMode::kFast;
    config.com = {tkw::station::ComAttachment::kNone, tkw::station::ComAttachment::kNone,
                  tkw::station::ComAttachment::kNone, tkw::station::ComAttachment::kNone};
    tkw::station::ConfigError error;
    // Nothing on the host to open: it cannot fail.
    auto built = tkw::station::Station::Build(config, &error,
                                              tkw::emu::PcHostIo{null_fd, null_fd, STDERR_FILENO});
    if (!built) std::abort();
    return built;
  }();
  return *pc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tkw::station::Station& pc = ThePc();
  tkw::ResetCoreState();
  SettingsRecord settings = kDefaultSettings;
  std::size_t start = 0;
  for (std::size_t count = 0; count < kMaxArguments && start <= size; ++count) {
    const std::uint8_t* end = static_cast<const std::uint8_t*>(std::memchr(data + start, 0, size - start));
    const std::size_t length = end ? static_cast<std::size_t>(end - (data + start)) : size - start;
    std::unique_ptr<char[]> argument(new char[length + 1]);
    std::memcpy(argument.get(), data + start, length);
    argument[length] = '\0';
    const std::string text(argument.get(), length);
    start += length + 1;

    if (pc.keyboard().bios_buffer().empty()) pc.keyboard().Type(kAnyKey);
    const SettingsRecord before = settings;
    const StatusCode result = ReadSwitch(argument.get(), &settings);
    CheckResult(text, result, before, settings);
    CheckTables(text, settings);
    if (!Same(Settings, kDefaultSettings)) Fail(text, "the program's own record changed");
    if (result != kStatusGoOn) break;
  }
  return 0;
}
