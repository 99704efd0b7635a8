#include "tests/probe/uart_probe.h"

#include "driver/pic8259_regs.h"
#include "driver/uart_regs.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t kBase = 0x2F8;
constexpr uint8_t kLineBit = 0x08;  // COM2's line 3
constexpr uint8_t kProbeByte = 0x5A;
constexpr uint8_t kSecondByte = 0xA5;
constexpr uint8_t kFastDivisor = 1;
constexpr uint8_t kSlowDivisor = 12;  // 9,600 bit/s: about 1,042 us a character
constexpr uint32_t kPollLimit = 2000000;

// The programmable interval timer's channel 0, as the BIOS runs it for the
// tick: 1,193,182 counts a second; in mode 3 its count falls by 2 a clock.
constexpr uint16_t kPitChannel0 = 0x40;
constexpr uint16_t kPitCommand = 0x43;
constexpr uint8_t kPitLatchChannel0 = 0x00;
constexpr uint8_t kPitReadBackStatusChannel0 = 0xE2;
constexpr uint8_t kPitModeMask = 0x0E;
constexpr uint8_t kPitMode3 = 0x06;
// Mode 3 read back with the don't-care bit set.
constexpr uint8_t kPitMode3Alias = 0x0E;
// Counts per 10 ms, and 10 ms in microseconds: exact enough, and no 64-bit
// division for a program that links no runtime.
constexpr uint32_t kPitCountsPer10Ms = 11932;
constexpr uint32_t kMicrosecondsPer10Ms = 10000;

// The BIOS's initialisation of the master controller: edge-triggered, ICW4
// needed, vectors from 8, line 2 cascaded, 8086 mode.
constexpr uint8_t kIcw1 = 0x11;
constexpr uint8_t kIcw2 = 0x08;
constexpr uint8_t kIcw3 = 0x04;
constexpr uint8_t kIcw4 = 0x01;
constexpr uint8_t kOcw3ReadIrr = 0x0A;

uint8_t MaskFound;
bool PitMode3;
ProbeNote Sink;

uint8_t In(uint16_t offset) { return PortRead(static_cast<uint16_t>(kBase + offset)); }
void Out(uint16_t offset, uint8_t value) {
  PortWrite(static_cast<uint16_t>(kBase + offset), value);
}

void Note(const char* name, uint32_t value) { Sink(name, value, false); }
void NoteTime(const char* name, uint32_t us) { Sink(name, us, true); }

void SetDivisor(uint8_t divisor) {
  Out(uart::kLcr, uart::kLcrDlab);
  Out(uart::kDll, divisor);
  Out(uart::kDlm, 0);
  Out(uart::kLcr, uart::kLcr8N1);
}

// The UART idle, its causes cleared, its interrupts off.
void Quiet(uint8_t mcr) {
  Out(uart::kIer, 0);
  Out(uart::kFcr, uart::kFcrFifosOff);
  Out(uart::kMcr, mcr);
  for (int i = 0; i < 4; ++i) {
    (void)In(uart::kLsr);
    (void)In(uart::kRbr);
    (void)In(uart::kIir);
    (void)In(uart::kMsr);
  }
}

bool WaitFor(uint16_t offset, uint8_t bits) {
  for (uint32_t i = 0; i < kPollLimit; ++i) {
    if ((In(offset) & bits) == bits) return true;
  }
  return false;
}

void PicReset() {
  PortWrite(pic::kCommandPort, kIcw1);
  PortWrite(pic::kDataPort, kIcw2);
  PortWrite(pic::kDataPort, kIcw3);
  PortWrite(pic::kDataPort, kIcw4);
  PortWrite(pic::kDataPort, static_cast<uint8_t>(MaskFound | kLineBit));
}

uint8_t LineRequested() {
  PortWrite(pic::kCommandPort, kOcw3ReadIrr);
  return PortRead(pic::kCommandPort) & kLineBit;
}

uint16_t PitCount() {
  PortWrite(kPitCommand, kPitLatchChannel0);
  const uint8_t low = PortRead(kPitChannel0);
  const uint8_t high = PortRead(kPitChannel0);
  return static_cast<uint16_t>(low | (high << 8));
}

// Microseconds until (LSR & bits) == bits, from `start`, a PIT count.
uint32_t MicrosecondsUntil(uint16_t start, uint8_t bits) {
  uint32_t counts = 0;
  uint16_t before = start;
  for (uint32_t i = 0; i < kPollLimit; ++i) {
    const bool done = (In(uart::kLsr) & bits) == bits;
    const uint16_t now = PitCount();
    counts += static_cast<uint16_t>(before - now);
    before = now;
    if (done) break;
  }
  if (PitMode3) counts /= 2;
  return counts * kMicrosecondsPer10Ms / kPitCountsPer10Ms;
}

void ProbeTransmitter() {
  SetDivisor(kFastDivisor);
  Quiet(uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2);
  Note("lsr-idle", In(uart::kLsr));
  Note("iir-idle", In(uart::kIir));
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Note("iir-thre-enabled", In(uart::kIir));
  Note("iir-thre-read-again", In(uart::kIir));
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Note("iir-ier-written-again", In(uart::kIir));
  Out(uart::kThr, kProbeByte);
  Note("lsr-after-thr-write", In(uart::kLsr));
  Note("iir-after-thr-write", In(uart::kIir));
  WaitFor(uart::kLsr, uart::kLsrTransmitterEmpty);
  Note("iir-after-byte-out", In(uart::kIir));

  SetDivisor(kSlowDivisor);
  Quiet(uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2);
  uint16_t start = PitCount();
  Out(uart::kThr, kProbeByte);
  Out(uart::kThr, kSecondByte);
  NoteTime("two-bytes-thre-9600", MicrosecondsUntil(start, uart::kLsrThrEmpty));
  NoteTime("two-bytes-temt-9600", MicrosecondsUntil(start, uart::kLsrTransmitterEmpty));
  start = PitCount();
  Out(uart::kThr, kProbeByte);
  NoteTime("one-byte-thre-9600", MicrosecondsUntil(start, uart::kLsrThrEmpty));
  WaitFor(uart::kLsr, uart::kLsrTransmitterEmpty);
}

void ProbeReceiver() {
  SetDivisor(kFastDivisor);
  const uint8_t loop = uart::kMcrLoopback | uart::kMcrOut2 | uart::kMcrDtr | uart::kMcrRts;
  Quiet(loop);
  Note("msr-loopback", In(uart::kMsr));
  Out(uart::kIer, uart::kIerReceivedData | uart::kIerTransmitterEmpty);
  (void)In(uart::kIir);
  Out(uart::kThr, kProbeByte);
  WaitFor(uart::kLsr, uart::kLsrDataReady | uart::kLsrTransmitterEmpty);
  Note("lsr-received", In(uart::kLsr));
  Note("iir-received-and-thre", In(uart::kIir));
  Note("rbr", In(uart::kRbr));
  Note("iir-after-rbr", In(uart::kIir));
  Note("iir-after-rbr-again", In(uart::kIir));

  // The wait for the overrun watches IIR (with the line-status interrupt
  // on), since an LSR read would take the overrun away.
  Quiet(loop);
  Out(uart::kIer, uart::kIerLineStatus);
  Out(uart::kThr, kProbeByte);
  Out(uart::kThr, kSecondByte);
  for (uint32_t i = 0; i < kPollLimit && In(uart::kIir) != uart::kIirLineStatus; ++i) {
  }
  Note("lsr-overrun", In(uart::kLsr));
  Note("lsr-overrun-read-again", In(uart::kLsr));
  Note("rbr-overrun", In(uart::kRbr));

  Out(uart::kLcr, uart::kLcr8N1 | uart::kLcrDlab);
  Note("dll", In(uart::kDll));
  Note("dlm", In(uart::kDlm));
  Out(uart::kLcr, uart::kLcr8N1);
}

void ProbeInterruptLine() {
  const uint8_t on = uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2;
  const uint8_t gate_closed = uart::kMcrDtr | uart::kMcrRts;

  PicReset();
  Quiet(gate_closed);
  Note("irr-reset", LineRequested());
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Note("irr-out2-off", LineRequested());
  Out(uart::kMcr, on);
  Note("irr-out2-on", LineRequested());
  (void)In(uart::kIir);
  Note("irr-after-cause-read", LineRequested());

  PicReset();
  Quiet(on);
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Note("irr-cause-raised", LineRequested());
  (void)In(uart::kIir);
  Note("irr-after-cause-cleared", LineRequested());

  PicReset();
  Quiet(on);
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Out(uart::kMcr, gate_closed);
  Note("irr-after-gate-closed", LineRequested());

  PicReset();
  Quiet(on | uart::kMcrLoopback);
  Out(uart::kIer, uart::kIerTransmitterEmpty);
  Note("irr-loopback", LineRequested());

  Quiet(0);
  PicReset();
  PortWrite(pic::kDataPort, MaskFound);
}

void ProbePit() {
  PortWrite(kPitCommand, kPitReadBackStatusChannel0);
  const uint8_t status = PortRead(kPitChannel0);
  PitMode3 = (status & kPitModeMask) == kPitMode3 || (status & kPitModeMask) == kPitMode3Alias;
  Note("pit-status", status);
}

}  // namespace

void RunUartProbe(ProbeNote note) {
  Sink = note;
  const CpuFlags flags = FlagsSave();
  InterruptsDisable();
  MaskFound = PortRead(pic::kDataPort);
  PortWrite(pic::kDataPort, static_cast<uint8_t>(MaskFound | kLineBit));
  ProbePit();
  ProbeTransmitter();
  ProbeReceiver();
  ProbeInterruptLine();
  FlagsRestore(flags);
}
