#include "platform/interrupts.h"

#include <csignal>
#include <cstdio>
#include <windows.h>

#include "platform/process.h"

// The console's requests to end, each given the number of the signal that
// stands for it, so that the exit status is 128 + that number as on Linux:
// Ctrl+C is SIGINT (130), Ctrl+Break SIGBREAK (149), the console closing,
// the user logging off and the system shutting down are the hangup (129).

namespace {

constexpr int HANGUP = 1;

volatile LONG recorded_signal = 0;

const char* name_of(int number) {
    switch (number) {
    case SIGINT: return "Ctrl+C";
    case SIGBREAK: return "Ctrl+Break";
    default: return "the console closing";
    }
}

BOOL WINAPI record_request(DWORD request) {
    switch (request) {
    case CTRL_C_EVENT:
        InterlockedExchange(&recorded_signal, SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&recorded_signal, SIGBREAK);
        return TRUE;
    default:
        // The process ends as soon as this returns: wait for the run to
        // reach its next safe point and end itself, within the few seconds
        // that the system grants.
        InterlockedExchange(&recorded_signal, HANGUP);
        Sleep(INFINITE);
        return TRUE;
    }
}

}  // namespace

void install_interrupt_handlers() { SetConsoleCtrlHandler(record_request, TRUE); }

// No write here can stop the process: a broken pipe or a full disk fails
// the call.
void ignore_stopping_signals() {}

int pending_interrupt() { return static_cast<int>(recorded_signal); }

void end_if_interrupted() {
    int number = pending_interrupt();
    if (number == 0) return;
    // A failing write to standard error is ignored: the status tells the end.
    (void)std::fprintf(stderr, "keepgen: stopped by %s\n", name_of(number));
    end_process(EXIT_SIGNAL_BASE + number);
}
