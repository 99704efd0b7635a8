// The interrupt-driven driver for one 8250-family UART.
#ifndef TKW_DRIVER_SERIAL_H
#define TKW_DRIVER_SERIAL_H

#include <stdint.h>

#include "platform/platform.h"

constexpr uint16_t kTxRingSize = 8192;
constexpr uint16_t kRxRingSize = 2048;
// During a transmission no more than this many bytes wait in TxRing.
constexpr uint16_t kTxPendingLimit = 10;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// Answers of the driver's yes-or-no operations.
constexpr uint16_t kSerialNo = 0;
constexpr uint16_t kSerialYes = 0xFFFF;

extern Shared<uint8_t> TxRing[kTxRingSize];
extern Shared<uint16_t> TxWriteIndex;
extern Shared<uint16_t> TxReadIndex;
extern Shared<uint8_t> RxRing[kRxRingSize];
extern Shared<uint16_t> RxWriteIndex;
extern Shared<uint16_t> RxReadIndex;
extern Shared<uint8_t> TransmitterBusy;
extern Shared<uint8_t> PausedByXoff;
extern Shared<uint8_t> XonXoffEnabled;
extern FarPointer SavedLineVector;

void SerialInstall();
void SerialRemove();
void SerialSetDivisor();
// Queues a byte; yes when more than kTxPendingLimit bytes are then pending.
uint16_t SerialEnqueue(uint8_t byte);
void SerialStartTransmit();
// kSerialNo when the queue reported busy (the byte is queued all the same).
uint16_t SerialPutByte(uint8_t byte);
// kSerialYes and the byte, or kSerialNo with `byte` untouched.
uint16_t SerialGetByte(uint8_t& byte);
// Bytes waiting in TxRing.
uint16_t SerialTxPending();
void SerialInterruptHandler();

#endif  // TKW_DRIVER_SERIAL_H
