#include "driver/serial.h"

#include "control/settings.h"
#include "driver/flow_control.h"
#include "driver/pic8259_regs.h"
#include "driver/ticks.h"
#include "driver/uart_regs.h"

namespace {

constexpr uint8_t kIerValue = uart::kIerReceivedData | uart::kIerTransmitterEmpty;
constexpr uint8_t kMcrValue = uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2;

// The difference TxReadIndex - TxWriteIndex below which more than
// kTxPendingLimit bytes are pending.
constexpr uint16_t kBusyDifference = kTxRingSize - kTxPendingLimit;

// The line's mask bit as SerialInstall found it, so that SerialRemove can put
// it back: on an AT, line 2 carries the second 8259, and masking it would
// silence every line behind it.
uint8_t SavedLineMaskBit;

uint16_t Port(uint16_t offset) { return static_cast<uint16_t>(Settings.BasePort + offset); }
uint8_t LineVector() { return static_cast<uint8_t>(Settings.IrqNumber + pic::kVectorBase); }
uint8_t LineMask() { return pic::LineBit(Settings.IrqNumber); }

uint16_t NextTx(uint16_t index) { return static_cast<uint16_t>((index + 1) % kTxRingSize); }
uint16_t NextRx(uint16_t index) { return static_cast<uint16_t>((index + 1) % kRxRingSize); }

// Loads the latch while no interrupt can come: with DLAB set, offsets 0 and 1
// are the latch, and a handler that ran now would take DLL for a received
// byte or write a byte to send into it.
void LoadDivisorLatch() {
  const uint8_t lcr = PortRead(Port(uart::kLcr));
  PortWrite(Port(uart::kLcr), static_cast<uint8_t>(lcr | uart::kLcrDlab));
  PortWrite(Port(uart::kDll), Settings.Divisor);
  PortWrite(Port(uart::kDlm), 0);
  PortWrite(Port(uart::kLcr), lcr);
}

void SendNextQueued() {
  const uint16_t read = TxReadIndex;
  const uint8_t byte = TxRing[read];
  TxReadIndex = NextTx(read);
  PortWrite(Port(uart::kThr), byte);
}

void TransmitterEmpty() {
  if (PausedByXoff) {
    TransmitterBusy = 0;
  } else if (TxReadIndex != TxWriteIndex) {
    TransmitterBusy = 1;
    SendNextQueued();
  } else {
    TransmitterBusy = 0;
  }
}

void ReceivedData() {
  const uint8_t byte = PortRead(Port(uart::kRbr));
  const bool flow_control = (XonXoffEnabled & 1) != 0;
  if (flow_control && byte == XoffByte) {
    PausedByXoff = 1;
  } else if (flow_control && byte == XonByte) {
    PausedByXoff = 0;
  } else {
    const uint16_t write = RxWriteIndex;
    const uint16_t next = NextRx(write);
    // With 2,047 bytes unread one more would make the indices meet and the
    // ring read as empty, losing all of them: the new byte is dropped
    // instead.
    if (next != RxReadIndex) {
      RxRing[write] = byte;
      RxWriteIndex = next;
    }
  }
}
}  // namespace

Shared<uint8_t> TxRing[kTxRingSize];
Shared<uint16_t> TxWriteIndex;
Shared<uint16_t> TxReadIndex;
Shared<uint8_t> RxRing[kRxRingSize];
Shared<uint16_t> RxWriteIndex;
Shared<uint16_t> RxReadIndex;
Shared<uint8_t> TransmitterBusy;
Shared<uint8_t> PausedByXoff;
Shared<uint8_t> XonXoffEnabled;
FarPointer SavedLineVector;

void SerialInstall() {
  const uint8_t vector = LineVector();
  InterruptsDisable();
  SavedLineVector = VectorRead(vector);
  SavedTickVector = VectorRead(kTickVector);
  VectorWrite(kTickVector, HandlerAddress(TickHandler));
  VectorWrite(vector, HandlerAddress(SerialInterruptHandler));

  // Each read clears one pending indication the UART may hold from before:
  // received data, transmitter empty, line status, modem status.
  (void)PortRead(Port(uart::kRbr));
  PortWrite(Port(uart::kIer), kIerValue);
  (void)PortRead(Port(uart::kIer));
  (void)PortRead(Port(uart::kIir));
  PortWrite(Port(uart::kFcr), uart::kFcrFifosOff);
  LoadDivisorLatch();
  PortWrite(Port(uart::kLcr), uart::kLcr8N1);
  PortWrite(Port(uart::kMcr), kMcrValue);
  (void)PortRead(Port(uart::kMcr));
  (void)PortRead(Port(uart::kLsr));
  (void)PortRead(Port(uart::kMsr));

  const uint8_t mask = PortRead(pic::kDataPort);
  SavedLineMaskBit = static_cast<uint8_t>(mask & LineMask());
  PortWrite(pic::kDataPort, static_cast<uint8_t>(mask & ~LineMask()));
  PortWrite(pic::kCommandPort, pic::kNonSpecificEoi);
  InterruptsEnable();
}

void SerialRemove() {
  const uint8_t vector = LineVector();
  InterruptsDisable();
  VectorWrite(kTickVector, SavedTickVector);
  VectorWrite(vector, SavedLineVector);
  const uint8_t mask = PortRead(pic::kDataPort);
  PortWrite(pic::kDataPort,
            static_cast<uint8_t>((mask & ~LineMask()) | SavedLineMaskBit));
  PortWrite(pic::kCommandPort, pic::kNonSpecificEoi);
  InterruptsEnable();
}

void SerialSetDivisor() {
  const InterruptsOffSection section;
  LoadDivisorLatch();
}

uint16_t SerialEnqueue(uint8_t byte) {
  const uint16_t write = TxWriteIndex;
  const uint16_t next = NextTx(write);
  TxRing[write] = byte;
  const uint16_t read = TxReadIndex;
  // A store that made the indices meet would turn a full ring into an empty
  // one and lose 8,192 bytes; the byte is dropped instead. The senders never
  // come near: they hold back once this reports busy, so at most
  // kTxPendingLimit + 1 bytes ever wait.
  const uint16_t stored = next != read ? next : write;
  if (stored != write) TxWriteIndex = stored;
  int32_t difference = static_cast<int32_t>(read) - static_cast<int32_t>(stored);
  if (difference < 0) difference += kTxRingSize;
  return difference < kBusyDifference ? kSerialQueueBusy : kSerialQueueRoom;
}

void SerialStartTransmit() {
  if (TransmitterBusy) return;
  if (PausedByXoff == 1) return;
  if (TxReadIndex == TxWriteIndex) return;
  TransmitterBusy = 1;
  SendNextQueued();
}

uint16_t SerialPutByte(uint8_t byte) {
  if (SerialEnqueue(byte) == kSerialQueueBusy) return kSerialPutQueueBusy;
  SerialStartTransmit();
  return kSerialPutStarted;
}

uint16_t SerialGetByte(uint8_t& byte) {
  const uint16_t read = RxReadIndex;
  if (read == RxWriteIndex) return kSerialNo;
  byte = RxRing[read];
  RxReadIndex = NextRx(read);
  return kSerialYes;
}

uint16_t SerialTxPending() {
  return static_cast<uint16_t>((TxWriteIndex - TxReadIndex + kTxRingSize) % kTxRingSize);
}

void SerialInterruptHandler() {
  // IIR names one cause at a time, the highest-priority one first; the loop
  // serves each until none is left, since the line's edge will not come again
  // while any cause is still pending. A cause that never clears ends the loop
  // after kCausesPerInterrupt passes: its line stays up and brings no new
  // edge, but the timer and the keyboard are served again, and the download
  // ends by its own limits with its status.
  for (uint16_t pass = 0; pass < kCausesPerInterrupt; ++pass) {
    switch (PortRead(Port(uart::kIir)) & uart::kIirIdMask) {
      case uart::kIirTransmitterEmpty:
        TransmitterEmpty();
        continue;
      case uart::kIirReceivedData:
        ReceivedData();
        continue;
      // The driver never enables these two causes; if one is pending all the
      // same, reading its register clears it so the causes below are served.
      case uart::kIirLineStatus:
        (void)PortRead(Port(uart::kLsr));
        continue;
      case uart::kIirModemStatus:
        (void)PortRead(Port(uart::kMsr));
        continue;
      default:
        break;
    }
    break;
  }
  PortWrite(pic::kCommandPort, pic::kNonSpecificEoi);
}
