// The UART probe on the emulated PC: every observation as the chips' data
// sheets have it (the 16450/16550's interrupt set and reset functions, the
// 8259A's edge-triggered inputs, the PC's OUT2 gate). QEMU, Bochs and
// DOSBox answer the same probe otherwise in places (bench/boot.py --probe;
// doc/boot.md says which and why).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/driver_fixture.h"
#include "tests/probe/uart_probe.h"

namespace tkw::test {
namespace {

std::map<std::string, std::uint32_t>* Seen;

void Record(const char* name, std::uint32_t value, bool microseconds) {
  // Times come from the interval timer, which this PC does not have.
  if (!microseconds) (*Seen)[name] = value;
}

struct Expected {
  const char* name;
  std::uint32_t value;
};

constexpr Expected kDataSheets[] = {
    {"lsr-idle", 0x60},
    {"iir-idle", 0x01},
    // Enabling the interrupt over an empty THR raises it; the IIR read
    // that reports it clears it; writing IER again does not raise it anew.
    {"iir-thre-enabled", 0x02},
    {"iir-thre-read-again", 0x01},
    {"iir-ier-written-again", 0x01},
    // The byte moves on to the shift register: THR empty, the shift
    // register busy for ten bit times.
    {"lsr-after-thr-write", 0x20},
    {"iir-after-thr-write", 0x02},
    {"iir-after-byte-out", 0x01},
    {"msr-loopback", 0xB0},
    {"lsr-received", 0x61},
    // Received data outranks THR empty, and the IIR read that reports the
    // received data leaves THR empty pending.
    {"iir-received-and-thre", 0x04},
    {"rbr", 0x5A},
    {"iir-after-rbr", 0x02},
    {"iir-after-rbr-again", 0x01},
    // A byte that finds the last one unread overruns it, and the LSR read
    // that reports the overrun clears it.
    {"lsr-overrun", 0x63},
    {"lsr-overrun-read-again", 0x61},
    {"rbr-overrun", 0xA5},
    {"dll", 0x01},
    {"dlm", 0x00},
    // OUT2 gates the UART's output onto the line; the controller latches a
    // rising edge and drops the request when the line falls before it is
    // taken. Loopback forces OUT2 inactive.
    {"irr-reset", 0x00},
    {"irr-out2-off", 0x00},
    {"irr-out2-on", 0x08},
    {"irr-after-cause-read", 0x00},
    {"irr-cause-raised", 0x08},
    {"irr-after-cause-cleared", 0x00},
    {"irr-after-gate-closed", 0x00},
    {"irr-loopback", 0x00},
};

TEST(UartProbe, EmulatedPcAnswersAsTheDataSheetsHaveIt) {
  DriverWorld world;
  std::map<std::string, std::uint32_t> seen;
  Seen = &seen;
  RunUartProbe(Record);
  Seen = nullptr;
  for (const Expected& expected : kDataSheets) {
    SCOPED_TRACE(expected.name);
    ASSERT_TRUE(seen.count(expected.name));
    EXPECT_EQ(seen[expected.name], expected.value);
  }
  // Every observation has its expectation here: a new one is not left out.
  EXPECT_EQ(seen.size(), std::size(kDataSheets) + 1);  // and the timer's status
}

}  // namespace
}  // namespace tkw::test
