// Start-up of TKW.EXE under DOS, and its break stub. The interrupt entry
// stubs and the rules the C++ code keeps are in targets/pc/interrupts.S: one
// segment for code, data and stack, ESP zero-extended.
#include "targets/pc/handler_slots.h"
#include "targets/pc/software_interrupt.inc"
#include "targets/pc/start_up.inc"

        .code16

        // The slot number that stands for the break handler.
        .set BREAK_SLOT, PC_HANDLER_SLOTS
        .set DOS_SERVICES, 0x21
        .set DOS_EXIT, 0x4C
        .set DOS_SET_VECTOR, 0x25
        .set CRITICAL_ERROR_VECTOR, 0x24
        .set CRITICAL_ERROR_FAIL, 3
        .set COMMAND_TAIL_OFFSET, 0x80
        .set COMMAND_TAIL_BYTES, 128

        .section .startup, "ax"
        .globl _start
_start:
        // DOS enters with DS = ES = the program segment prefix.
        movw    %es, %bx
        PC_ONE_SEGMENT
        movw    %bx, DosPspSegment
        movw    %cs, %ax
        subw    $DosPayloadSegmentBias, %ax
        movw    %ax, DosImageSegment
        // The command tail: a length byte, the text, a carriage return.
        pushw   %ds
        movw    %bx, %ds
        movw    $COMMAND_TAIL_OFFSET, %si
        movw    $DosCommandTail, %di
        movw    $COMMAND_TAIL_BYTES, %cx
        rep movsb
        popw    %ds
        // A critical error (drive not ready, disk full) fails the call that
        // met it instead of offering Abort: an abort would end the program
        // with its handlers still in the vector table. DOS puts the vector
        // back from the program segment prefix at exit.
        movb    $DOS_SET_VECTOR, %ah
        movb    $CRITICAL_ERROR_VECTOR, %al
        movw    $critical_error_stub, %dx
        int     $DOS_SERVICES
        PC_CALL_MAIN DosMain
        movb    $DOS_EXIT, %ah
        int     $DOS_SERVICES
        hlt

critical_error_stub:
        movb    $CRITICAL_ERROR_FAIL, %al
        iret

        .text
// Interrupt 23h: a nonzero answer of the break handler lets the program go
// on (iret); zero asks DOS to end it (far return with carry set and the
// flags left on the stack).
        .globl DosBreakStub
DosBreakStub:
        pushw   %ax
        movw    $BREAK_SLOT, %ax
        callw   PcHandlerBody
        popw    %ax
        jz      1f
        iret
1:      stc
        lretw

        SOFTWARE_INTERRUPT DosInterrupt21, 0x21

        .bss
        .globl DosPspSegment, DosImageSegment, DosCommandTail
DosPspSegment:
        .skip 2
DosImageSegment:
        .skip 2
DosCommandTail:
        .skip COMMAND_TAIL_BYTES

        .section .note.GNU-stack, "", @progbits
