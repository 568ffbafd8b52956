#include <cstdio>
#include <cstdlib>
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
        for (int index = 0; index < count; ++index) split.push_back({arguments[index], index == 0});
        std::vector<std::string> expanded = expand_wildcards(split);
        std::vector<Argument>().swap(split);

        std::vector<char*> vector;
        for (std::string& argument : expanded) vector.push_back(&argument[0]);
        vector.push_back(nullptr);
        run_backups(static_cast<int>(expanded.size()), vector.data());
    } catch (const std::bad_alloc&) {
        std::fputs("keepgen: out of memory\n", stderr);
        std::exit(EXIT_OUT_OF_MEMORY);
    }
}
