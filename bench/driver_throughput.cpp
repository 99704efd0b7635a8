// Throughput of the serial driver alone: as many bytes as the code image holds,
// queued the way the image senders queue them (wait for the ring to drain
// whenever it reports busy), at each of the five bit rates, on the fast
// clock, with a far end that only counts.
//
// Printed per rate: the virtual time from the first byte queued to the last
// byte's stop bit, the virtual throughput as a share of the line's limit
// (rate / 10 bytes per second), and the host's wall time.
//
//   bench_driver_throughput [byte count]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "control/settings.h"
#include "driver/serial.h"
#include "driver/uart_regs.h"
#include "payload/payload.h"
#include "station/station.h"
#include "support/payload_bytes.h"

namespace {

using tkw::emu::Nanoseconds;

constexpr std::uint8_t kDivisors[] = {12, 6, 3, 2, 1};
constexpr int kCom = 2;

class CountingPeer : public tkw::emu::SerialPeer {
 public:
  void Receive(tkw::emu::LineByte) override { ++count; }
  std::uint32_t count = 0;
};

struct Figures {
  Nanoseconds virtual_time;
  double wall_seconds;
  std::uint64_t points;
};

Figures SendAll(std::uint8_t divisor, std::uint32_t bytes, int null_fd) {
  tkw::station::PcConfig config;
  config.clock_mode = tkw::emu::ClockMode::kFast;
  tkw::station::ConfigError error;
  // Nothing on the host to open: it cannot fail.
  const auto built =
      tkw::station::Station::Build(config, &error, tkw::emu::PcHostIo{null_fd, null_fd, null_fd});
  if (!built) std::abort();
  tkw::station::Station& pc = *built;
  CountingPeer peer;
  pc.AttachPeer(kCom, &peer);
  tkw::emu::Machine& machine = pc.machine();
  Settings = kDefaultSettings;
  Settings.Divisor = divisor;
  XonXoffEnabled = 1;
  SerialInstall();

  const auto wall_start = std::chrono::steady_clock::now();
  const Nanoseconds start = machine.clock().Now();
  std::uint32_t state = 1;
  for (std::uint32_t i = 0; i < bytes; ++i) {
    // Image-like bytes without a pattern the line could favour.
    state = state * 1'103'515'245u + 12'345u;
    if (SerialEnqueue(static_cast<std::uint8_t>(state >> 16)) == kSerialYes) {
      while (SerialTxPending() != 0) SerialStartTransmit();
    } else {
      SerialStartTransmit();
    }
  }
  while (peer.count < bytes) machine.InterruptPoint(false);
  const Nanoseconds end = machine.clock().Now();
  const double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - wall_start)
                          .count();
  SerialRemove();
  return Figures{end - start, wall, machine.points()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t bytes =
      argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10))
               : static_cast<std::uint32_t>(tkw::test::ImageBytes(CodeImageChunks).size());
  const int null_fd = open("/dev/null", O_RDWR);
  std::printf("driver-only send of %u bytes, fast clock, 1 us per interrupt point\n",
              bytes);
  std::printf("%7s %7s %10s %11s %11s %7s %8s %11s\n", "divisor", "bit/s",
              "limit B/s", "virtual s", "virtual B/s", "share", "wall s",
              "points");
  for (std::uint8_t divisor : kDivisors) {
    const Figures f = SendAll(divisor, bytes, null_fd);
    const double rate = static_cast<double>(uart::kBaseRate) / divisor;
    const double limit = rate / uart::kBitsPerCharacter;
    const double seconds = static_cast<double>(f.virtual_time) / tkw::emu::kSecond;
    const double throughput = bytes / seconds;
    std::printf("%7u %7.0f %10.0f %11.3f %11.1f %6.2f%% %8.3f %11llu\n", divisor, rate,
                limit, seconds, throughput, 100.0 * throughput / limit, f.wall_seconds,
                static_cast<unsigned long long>(f.points));
  }
  close(null_fd);
  return 0;
}
