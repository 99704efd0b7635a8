// What a PC's UART (COM2) and master interrupt controller do at the moments
// the serial driver depends on, observed through the platform boundary
// alone, so that the same observations run on every PC: QEMU and Bochs
// (PROBE.BIN on tkw-probe.img), DOSBox (PROBE.EXE) and the emulated PC
// (tests/probe/uart_probe_test.cpp).
//
// Everything runs with interrupts disabled and line 3 masked; the
// controller is initialised again before each look at its request
// register, which clears that register. Times come from the interval
// timer's channel 0, which the emulated PC does not have.
#ifndef TKW_TESTS_PROBE_UART_PROBE_H
#define TKW_TESTS_PROBE_UART_PROBE_H

#include <stdint.h>

// One observation: a register's value, or a time in microseconds.
typedef void (*ProbeNote)(const char* name, uint32_t value, bool microseconds);

void RunUartProbe(ProbeNote note);

#endif  // TKW_TESTS_PROBE_UART_PROBE_H
