// The master 8259 interrupt controller as the PC wires it, shared by the
// driver and the device model.
#ifndef TKW_DRIVER_PIC8259_REGS_H
#define TKW_DRIVER_PIC8259_REGS_H

#include <stdint.h>

namespace pic {

// Ports. The command port takes ICW1, OCW2 and OCW3 and reads IRR or ISR;
// the data port takes ICW2..ICW4 during initialisation and the mask (OCW1)
// after it.
constexpr uint16_t kCommandPort = 0x20;
constexpr uint16_t kDataPort = 0x21;
constexpr uint16_t kPortCount = 2;
// Offsets from kCommandPort.
constexpr uint16_t kCommandOffset = 0;
constexpr uint16_t kDataOffset = 1;

constexpr int kLines = 8;
// Where the PC BIOS puts the master's lines: IRQ0 is vector 8.
constexpr uint8_t kVectorBase = 0x08;
// The mask a PC BIOS leaves behind: timer, keyboard, cascade and floppy open.
constexpr uint8_t kBiosMask = 0xB8;

// A write to the command port is ICW1 when bit 4 is set; otherwise bits 4:3
// tell OCW2 (00) from OCW3 (01).
constexpr uint8_t kIcw1 = 0x10;
constexpr uint8_t kIcw1Icw4Needed = 0x01;
constexpr uint8_t kIcw1Single = 0x02;  // no slaves: no ICW3
constexpr uint8_t kIcw1LevelTriggered = 0x08;
constexpr uint8_t kOcwSelectMask = 0x18;
constexpr uint8_t kOcw2 = 0x00;
constexpr uint8_t kOcw3 = 0x08;

// OCW2: the command in bits 7:5, a line number in bits 2:0 for the specific
// forms.
constexpr uint8_t kOcw2CommandMask = 0xE0;
constexpr uint8_t kOcw2LineMask = 0x07;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr uint8_t kSpecificEoi = 0x60;

// OCW3: with bit 1 set, bit 0 chooses what the command port reads.
constexpr uint8_t kOcw3ReadRegister = 0x02;
constexpr uint8_t kOcw3ReadIsrBit = 0x01;
constexpr uint8_t kOcw3ReadIrr = kOcw3ReadRegister;
constexpr uint8_t kOcw3ReadIsr = kOcw3ReadRegister | kOcw3ReadIsrBit;

// ICW4
constexpr uint8_t kIcw48086 = 0x01;  // 8086 mode (clear: 8080 call vectors)
constexpr uint8_t kIcw4AutoEoi = 0x02;

constexpr uint8_t LineBit(int line) { return static_cast<uint8_t>(1u << line); }

}  // namespace pic

#endif  // TKW_DRIVER_PIC8259_REGS_H
