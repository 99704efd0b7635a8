// The interrupt entry stubs of a program built from this tree for a real PC
// (DOS or the boot disk), and its call of the BIOS's video services.
//
// The C++ code is 32-bit code run in real mode (gcc -m16): it addresses
// memory through DS, ES and SS with 32-bit offsets whose high halves must be
// zero, and calls with 32-bit return addresses. On every interrupt the full
// 32-bit registers are saved, the program's own segment loaded and, unless
// the program is already in a handler, its own interrupt stack (the
// interrupted code may be DOS or the BIOS on a stack of their own, which C++
// cannot address).
#include "targets/pc/handler_slots.h"
#include "targets/pc/software_interrupt.inc"

        .code16
        .text
// The handler stubs: each puts its slot number in AX and runs the common
// body. PcHandlerDispatch (C++) calls the handler bound to the slot.
        .macro HANDLER_STUB slot
        .globl PcHandlerStub\slot
PcHandlerStub\slot:
        pushw   %ax
        movw    $\slot, %ax
        callw   PcHandlerBody
        popw    %ax
        iret
        .endm

        HANDLER_STUB 0
        HANDLER_STUB 1
        HANDLER_STUB 2
        HANDLER_STUB 3
        HANDLER_STUB 4
        .if PC_HANDLER_SLOTS != 5
        .error "one stub for each handler slot"
        .endif

// AX: the slot. Saves everything, switches to the program's segment and
// stack, calls PcHandlerDispatch(slot), restores everything and returns
// with ZF set when the dispatch answered 0 (nothing after the test touches
// the flags).
        .globl PcHandlerBody
PcHandlerBody:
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
        calll   PcHandlerDispatch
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

        SOFTWARE_INTERRUPT BiosInterrupt10, 0x10

        .bss
handler_depth:
        .skip 1

        .section .note.GNU-stack, "", @progbits
