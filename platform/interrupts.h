// Interrupts and requests to end (SIGINT, SIGTERM, SIGHUP).
//
// The handler only records the signal; the run acts on it at its safe
// points, where stopping leaves every generation whole.
#pragma once

// Installs the recording handler for those of SIGINT, SIGTERM and SIGHUP
// that were not ignored when the process started.
void install_interrupt_handlers();

// Ignores the signals that would otherwise stop the run in the middle of a
// write: SIGPIPE (a report line to a closed pipe then fails with EPIPE and
// is lost), SIGXFSZ (a write past the file size limit fails with EFBIG, a
// write error) and SIGTTOU (a console line written from the background
// shows instead of stopping the process).
void ignore_stopping_signals();

// The recorded signal, or 0 when none has arrived.
int pending_interrupt();

// When a signal has been recorded: one line on standard error and the end
// of the process (end_process) with status 128 + the signal number.
// Otherwise returns.
void end_if_interrupted();
