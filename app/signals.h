// Every catchable standard signal is caught: a stray signal must not kill the
// recorder while it holds an open video file. A hardware fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) is recorded in the NAND log and turned into an
// orderly close.
#pragma once

// Installs one handler per signal, in ascending order.
void InitSignals();

// Called (on a thread that waits for it from the first call on) when the main
// thread itself faults, so that the shutdown sequence still runs while the
// faulting thread stays parked.
void signals_set_main_fault_action(void (*action)());
