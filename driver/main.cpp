#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/process.h"

int main(int count, char** arguments) {
    open_missing_standard_handles();
    ignore_stopping_signals();
    install_interrupt_handlers();
    try {
        open_error_texts();
        // The program's own name is never expanded; nor, where a name can
        // hold a wildcard, is an argument that a quote opened.
        std::vector<Argument> split;
        std::string program_name;
        std::string argument_text;
        if (whole_command_line(&program_name, &argument_text)) {
            split = split_command_line(program_name, argument_text);
            split[0].quoted = true;
        } else {
            split.reserve(static_cast<std::size_t>(count));
            for (int index = 0; index < count; ++index) split.push_back({arguments[index], index == 0});
        }
        // A file's short name is its long one, so that one file named both
        // ways is one set; the limit, last, is no name.
        for (std::size_t index = 1; index + 1 < split.size(); ++index) split[index].text = long_name_of(split[index].text);
        ArgumentList expanded = expand_wildcards(split, true);
        std::vector<Argument>().swap(split);
        run_backups(expanded);
    } catch (const std::bad_alloc&) {
        (void)std::fputs("keepgen: out of memory\n", stderr);  // a failing report line is lost, as any
        end_process(EXIT_OUT_OF_MEMORY);
    }
}
