#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/process.h"

int main(int count, char** arguments) {
    open_missing_standard_handles();
    ignore_stopping_signals();
    install_interrupt_handlers();
    try {
        open_error_texts();
        // The shell has split the command line and removed the quotes, so
        // no argument arrives marked as quoted; the program's own name is
        // never expanded.
        std::vector<Argument> split;
        split.reserve(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) split.push_back({arguments[index], index == 0});
        ArgumentList expanded = expand_wildcards(split);
        std::vector<Argument>().swap(split);
        run_backups(expanded);
    } catch (const std::bad_alloc&) {
        (void)std::fputs("keepgen: out of memory\n", stderr);  // a failing report line is lost, as any
        end_process(EXIT_OUT_OF_MEMORY);
    }
}
