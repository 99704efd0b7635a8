// The devices a PC emulator offers a program for talking to its host: a
// console port whose bytes reach the host (QEMU's debug console, Bochs's
// port E9) and an exit device whose byte ends the emulator with a status
// (QEMU's isa-debug-exit). A real PC has neither and may answer at those
// ports with something else, so they are used only when TKW.ARG names them
// (targets/boot/tkw_boot.py adds the lines), and the console only where its port
// reads back its own number, as both emulators' does.
#ifndef TKW_TARGETS_BOOT_EMULATOR_DEVICES_H
#define TKW_TARGETS_BOOT_EMULATOR_DEVICES_H

#include <stdint.h>

// The console at `port`, if it reads back as one. False when it does not.
bool EmulatorConsoleUse(uint16_t port);
void EmulatorExitUse(uint16_t port);
bool EmulatorConsoleOn();

// One line to the host: "tkw-boot: " and the formatted text. Nothing
// without the console.
void EmulatorLine(const char* format, ...);
// The text screen, row by row without trailing blanks, between the lines
// "tkw-boot: screen" and "tkw-boot: end of screen".
void EmulatorScreen();
// Ends the emulator with `code` where the exit device is in use; returns
// otherwise.
void EmulatorExit(uint8_t code);

#endif  // TKW_TARGETS_BOOT_EMULATOR_DEVICES_H
