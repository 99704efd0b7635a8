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
constexpr uint8_t kLcrDlab = 0x80;

// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt output on a PC
constexpr uint8_t kMcrLoopback = 0x10;

// LSR
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrOverrun = 0x02;
constexpr uint8_t kLsrParityError = 0x04;
constexpr uint8_t kLsrFramingError = 0x08;
constexpr uint8_t kLsrBreak = 0x10;
constexpr uint8_t kLsrThrEmpty = 0x20;
constexpr uint8_t kLsrTransmitterEmpty = 0x40;

// The divisor latch divides this into the bit rate.
constexpr uint32_t kBaseRate = 115200;

}  // namespace uart

#endif  // TKW_DRIVER_UART_REGS_H
