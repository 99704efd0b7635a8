// How many interrupt handler slots the entry stubs offer, for the C++ side
// and the assembler side alike: the downloader has three handlers (timer
// tick, serial line, keyboard lock), the boot disk adds its Ctrl-Break
// handler, and one is to spare. A slot number at or above this is the
// break stub's.
#ifndef TKW_TARGETS_PC_HANDLER_SLOTS_H
#define TKW_TARGETS_PC_HANDLER_SLOTS_H

#define PC_HANDLER_SLOTS 5

#endif  // TKW_TARGETS_PC_HANDLER_SLOTS_H
