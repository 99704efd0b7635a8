// Start-up of a DOS program built from this tree, and the entry stubs of its
// interrupt handlers.
//
// The C++ code is 32-bit code run in real mode (gcc -m16): it addresses
// memory through DS, ES and SS with 32-bit offsets whose high halves must be
// zero, and calls with 32-bit return addresses. Everything here keeps those
// rules for it: one segment for code, data and stack, ESP zero-extended, and
// on every interrupt the full 32-bit registers saved, the program's own
// segment loaded and, unless the program is already in a handler, its own
// interrupt stack (the interrupted code may be DOS or the BIOS on a stack of
// their own, which C++ cannot address).
        .code16

        // Interrupt handler slots the platform can bind C++ handlers to, and
        // the slot number that stands for the break handler.
        .set HANDLER_SLOTS, 4
        .set BREAK_SLOT, HANDLER_SLOTS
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
        movw    %cs, %ax
        cli
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        movw    %ax, %ds
        movw    %ax, %es
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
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
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        calll   DosMain
        movb    $DOS_EXIT, %ah
        int     $DOS_SERVICES
        hlt

critical_error_stub:
        movb    $CRITICAL_ERROR_FAIL, %al
        iret

        .text
// The handler stubs: each puts its slot number in AX and runs the common
// body. DosHandlerDispatch (C++) calls the handler bound to the slot.
        .macro HANDLER_STUB slot
        .globl DosHandlerStub\slot
DosHandlerStub\slot:
        pushw   %ax
        movw    $\slot, %ax
        callw   handler_body
        popw    %ax
        iret
        .endm

        HANDLER_STUB 0
        HANDLER_STUB 1
        HANDLER_STUB 2
        HANDLER_STUB 3

// Interrupt 23h: a nonzero answer of the break handler lets the program go
// on (iret); zero asks DOS to end it (far return with carry set and the
// flags left on the stack).
        .globl DosBreakStub
DosBreakStub:
        pushw   %ax
        movw    $BREAK_SLOT, %ax
        callw   handler_body
        popw    %ax
        jz      1f
        iret
1:      stc
        lretw

// AX: the slot. Saves everything, switches to the program's segment and
// stack, calls DosHandlerDispatch(slot), restores everything and returns
// with ZF set when the dispatch answered 0 (nothing after the test touches
// the flags).
handler_body:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        movw    %cs, %bx
        movw    %bx, %ds
        movw    %bx, %es
        movw    %ss, %cx
        movl    %esp, %edx
        cmpb    $0, handler_depth
        jne     1f
        movw    %bx, %ss
        movl    $__interrupt_stack_top, %esp
1:      incb    handler_depth
        pushw   %cx
        pushl   %edx
        cld
        movzwl  %ax, %eax
        pushl   %eax
        calll   DosHandlerDispatch
        addl    $4, %esp
        popl    %edx
        popw    %cx
        decb    handler_depth
        testw   %ax, %ax
        movw    %cx, %ss
        movl    %edx, %esp
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        retw

// Software interrupts with a register block, for DOS and the BIOS:
//   struct DosRegisters { uint16 ax, bx, cx, dx, si, di, ds, es, flags; };
// Every 32-bit register and segment register of the caller is kept: some
// BIOSes lose BP or the high halves in their video services.
        .set R_AX, 0
        .set R_BX, 2
        .set R_CX, 4
        .set R_DX, 6
        .set R_SI, 8
        .set R_DI, 10
        .set R_DS, 12
        .set R_ES, 14
        .set R_FLAGS, 16
        // Return address, eight pushed registers, DS and ES.
        .set ARGUMENT_OFFSET, 4 + 32 + 4

        .macro SOFTWARE_INTERRUPT name, vector
        .globl \name
\name:
        pushal
        pushw   %ds
        pushw   %es
        movl    ARGUMENT_OFFSET(%esp), %ebx
        pushl   %ebx
        movw    R_AX(%ebx), %ax
        movw    R_CX(%ebx), %cx
        movw    R_DX(%ebx), %dx
        movw    R_SI(%ebx), %si
        movw    R_DI(%ebx), %di
        movw    R_ES(%ebx), %es
        pushw   R_DS(%ebx)
        movw    R_BX(%ebx), %bx
        popw    %ds
        int     $\vector
        pushfw
        pushw   %ds
        pushw   %bx
        movw    %ss, %bx
        movw    %bx, %ds
        movl    6(%esp), %ebx
        popw    R_BX(%ebx)
        popw    R_DS(%ebx)
        popw    R_FLAGS(%ebx)
        addl    $4, %esp
        movw    %ax, R_AX(%ebx)
        movw    %cx, R_CX(%ebx)
        movw    %dx, R_DX(%ebx)
        movw    %si, R_SI(%ebx)
        movw    %di, R_DI(%ebx)
        movw    %es, R_ES(%ebx)
        popw    %es
        popw    %ds
        popal
        retl
        .endm

        SOFTWARE_INTERRUPT DosInterrupt21, 0x21
        SOFTWARE_INTERRUPT BiosInterrupt10, 0x10

        .bss
        .globl DosPspSegment, DosImageSegment, DosCommandTail
DosPspSegment:
        .skip 2
DosImageSegment:
        .skip 2
DosCommandTail:
        .skip COMMAND_TAIL_BYTES
handler_depth:
        .skip 1

        .section .note.GNU-stack, "", @progbits
