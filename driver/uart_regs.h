// The 8250 family's register map, shared by the driver and the device model.
#ifndef TKW_DRIVER_UART_REGS_H
#define TKW_DRIVER_UART_REGS_H

#include <stdint.h>

namespace uart {

// Offsets from the base port. With LCR's DLAB set, 0 and 1 address the
// divisor latch instead of RBR/THR and IER.
constexpr uint16_t kRbr = 0;  // read
constexpr uint16_t kThr = 0;  // write
constexpr uint16_t kDll = 0;  // DLAB
constexpr uint16_t kIer = 1;
constexpr uint16_t kDlm = 1;  // DLAB
constexpr uint16_t kIir = 2;  // read
constexpr uint16_t kFcr = 2;  // write
constexpr uint16_t kLcr = 3;
constexpr uint16_t kMcr = 4;
constexpr uint16_t kLsr = 5;
constexpr uint16_t kMsr = 6;
constexpr uint16_t kScr = 7;
constexpr uint16_t kRegisterCount = 8;

// IER
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kIerTransmitterEmpty = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
// The 8250 has only these four enable bits; the upper four read as 0.
constexpr uint8_t kIerMask = 0x0F;

// IIR: bit 0 clear means an interrupt is pending; bits 1-2 say which.
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirTransmitterEmpty = 0x02;
constexpr uint8_t kIirReceivedData = 0x04;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirIdMask = 0x07;

// FCR
constexpr uint8_t kFcrFifosOff = 0x00;

// LCR
constexpr uint8_t kLcr8N1 = 0x03;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kLcrDlab = 0x80;

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt output on a PC
constexpr uint8_t kMcrLoopback = 0x10;
// MCR has five bits; the upper three read as 0.
constexpr uint8_t kMcrMask = 0x1F;

// LSR
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParityError = 0x04;
constexpr uint8_t kLsrFramingError = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrThrEmpty = 0x20;
constexpr uint8_t kLsrTransmitterEmpty = 0x40;
// The error bits: reading LSR clears them, and any of them raises the
// line-status interrupt.
constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParityError | kLsrFramingError | kLsrBreak;

// MSR: the low four bits record changes of the high four since the last read.
constexpr uint8_t kMsrDeltaCts = 0x01;
constexpr uint8_t kMsrDeltaDsr = 0x02;
constexpr uint8_t kMsrTrailingEdgeRi = 0x04;
constexpr uint8_t kMsrDeltaDcd = 0x08;
constexpr uint8_t kMsrDeltas = 0x0F;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrLines = 0xF0;

// The divisor latch divides this into the bit rate.
constexpr uint32_t kBaseRate = 115200;
// A latch of 0 divides by 65,536.
constexpr uint32_t kLatchZeroDivisor = 65536;
// Start bit, eight data bits, stop bit.
constexpr uint32_t kBitsPerCharacter = 10;

}  // namespace uart

#endif  // TKW_DRIVER_UART_REGS_H
