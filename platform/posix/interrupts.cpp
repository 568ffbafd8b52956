#include "platform/interrupts.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/process.h"

namespace {

volatile std::sig_atomic_t recorded_signal = 0;

void record_signal(int number) { recorded_signal = number; }

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns EINTR, the file services retry
    // it, and the next safe point sees the signal.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored by whoever started keepgen (nohup) stays ignored.
        struct sigaction before = {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

void ignore_stopping_signals() {
    // SIG_IGN for a valid signal cannot be refused.
    for (int number : {SIGPIPE, SIGXFSZ, SIGTTOU}) (void)std::signal(number, SIG_IGN);
}

int pending_interrupt() { return recorded_signal; }

void end_if_interrupted() {
    int number = recorded_signal;
    if (number == 0) return;
    // A failing write to standard error is ignored: the status tells the end.
    (void)std::fprintf(stderr, "keepgen: stopped by signal %d (%s)\n", number, strsignal(number));
    end_process(EXIT_SIGNAL_BASE + number);
}
