// Start-up of the boot disk's program (TKWBOOT.BIN), entered by the boot
// sector with no DOS below it, and its calls of the BIOS's disk and keyboard
// services. The interrupt entry stubs and the rules the C++ code keeps are
// in targets/pc/interrupts.S: one segment for code, data and stack, ESP
// zero-extended.
#include "targets/pc/software_interrupt.inc"
#include "targets/pc/start_up.inc"

        .code16
        // The BIOS's reset entry, and the word in its data area that asks it
        // for a warm start (no memory test) when it runs again.
        .set RESET_SEGMENT, 0xFFFF
        .set RESET_OFFSET, 0x0000
        .set BIOS_DATA_SEGMENT, 0x0040
        .set RESET_FLAG_OFFSET, 0x0072
        .set WARM_START, 0x1234

        .section .startup, "ax"
        .globl _start
_start:
        // The boot sector enters with the boot drive in DL.
        PC_ONE_SEGMENT
        movb    %dl, BootDrive
        movw    %cs, %ax
        subw    $DosPayloadSegmentBias, %ax
        movw    %ax, DosImageSegment
        PC_CALL_MAIN BootMain
        // BootMain returns once the user has pressed a key at the end: the
        // PC starts again as on Ctrl-Alt-Del.
        .globl BootRestart
BootRestart:
        cli
        movw    $BIOS_DATA_SEGMENT, %ax
        movw    %ax, %ds
        movw    $WARM_START, RESET_FLAG_OFFSET
        ljmpw   $RESET_SEGMENT, $RESET_OFFSET

        .text
        SOFTWARE_INTERRUPT BiosInterrupt13, 0x13
        SOFTWARE_INTERRUPT BiosInterrupt16, 0x16

        .bss
        .globl BootDrive, DosImageSegment
BootDrive:
        .skip 1
DosImageSegment:
        .skip 2

        .section .note.GNU-stack, "", @progbits
