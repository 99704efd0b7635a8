// The interrupt-driven driver for one 8250-family UART.
#ifndef TKW_DRIVER_SERIAL_H
#define TKW_DRIVER_SERIAL_H

#include <stdint.h>

#include "platform/platform.h"

constexpr uint16_t kTxRingSize = 8192;
constexpr uint16_t kRxRingSize = 2048;
// The senders hold back once more than this many bytes wait in TxRing, so
// at most kTxPendingLimit + 1 ever do: the byte that found the ring at the
// limit is queued all the same.
constexpr uint16_t kTxPendingLimit = 10;

// The most times SerialInterruptHandler reads IIR in one interrupt before it
// ends the interrupt all the same. On an 8250 at 115,200 bit/s a character
// takes 86.8 us, so at most one byte comes in and one goes out in that time,
// while a pass takes a few microseconds: an interrupt serves the two causes
// it found and seldom one more. An emulated UART is less kind: one that
// empties THR the moment it is written lets one interrupt send all of
// TxRing's kTxPendingLimit + 1 bytes, and one fed by a host that lagged hands
// over as a burst what the line carried meanwhile, one byte per RBR read. 256
// passes take a burst of 22 ms of the line at 115,200 bit/s. A cause that
// never clears (a chip that is no true 8250, a bus that reads 0 where
// nothing answers) then costs 512 port reads, well under a millisecond,
// instead of holding the PC in the handler for good with interrupts off.
constexpr uint16_t kCausesPerInterrupt = 256;

// Answers of the driver's yes-or-no operations. The core's callers test
// them as truth values, so the values stay 0 and all ones.
constexpr uint16_t kSerialNo = 0;
constexpr uint16_t kSerialYes = 0xFFFF;

// SerialEnqueue: more than kTxPendingLimit bytes now wait (true), or not.
constexpr uint16_t kSerialQueueBusy = kSerialYes;
constexpr uint16_t kSerialQueueRoom = kSerialNo;
// SerialPutByte: the byte is queued either way; started means the transmitter
// was started for it, queue-busy that the queue was past its limit and the
// transmitter was left as it was.
constexpr uint16_t kSerialPutStarted = kSerialYes;
constexpr uint16_t kSerialPutQueueBusy = kSerialNo;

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
// Queues a byte; kSerialQueueBusy when more than kTxPendingLimit bytes are
// then pending, else kSerialQueueRoom.
uint16_t SerialEnqueue(uint8_t byte);
void SerialStartTransmit();
// Queues a byte and starts the transmitter: kSerialPutStarted, or
// kSerialPutQueueBusy when the queue reported busy (the byte is queued all
// the same, the transmitter is left alone).
uint16_t SerialPutByte(uint8_t byte);
// kSerialYes and the byte, or kSerialNo with `byte` untouched.
uint16_t SerialGetByte(uint8_t& byte);
// Bytes waiting in TxRing.
uint16_t SerialTxPending();
void SerialInterruptHandler();

#endif  // TKW_DRIVER_SERIAL_H
