// Interrupts and requests to end (SIGINT, SIGTERM, SIGHUP).
//
// The handler only records the signal; the run acts on it at its safe
// points, where stopping leaves every generation whole.
#pragma once

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP.
void install_interrupt_handlers();

// The recorded signal, or 0 when none has arrived.
int pending_interrupt();

// When a signal has been recorded: one line on standard error and the end
// of the process (end_process) with status 128 + the signal number.
// Otherwise returns.
void end_if_interrupted();
