#include "platform/process.h"

#include <windows.h>

#include "platform/windows/wide.h"

// Windows hands the program one command-line text. The program's name at
// its start ends at the closing quote when it opens with one, else at the
// first blank or tab; the rest is the arguments' text.
bool whole_command_line(std::string* program_name, std::string* argument_text) {
    std::string line = narrow(GetCommandLineW());
    std::size_t end;
    if (!line.empty() && line[0] == '"') {
        std::size_t quote = line.find('"', 1);
        *program_name = line.substr(1, quote == std::string::npos ? std::string::npos : quote - 1);
        end = quote == std::string::npos ? line.size() : quote + 1;
    } else {
        end = line.find_first_of(" \t");
        if (end == std::string::npos) end = line.size();
        *program_name = line.substr(0, end);
    }
    *argument_text = line.substr(end);
    return true;
}

// The highest class that leaves the machine usable, not the real-time one:
// a long copy at real-time priority starves everything else.
int raise_priority() {
    if (SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS)) return 0;
    return static_cast<int>(GetLastError());
}

// A file that the run creates never takes the place of a missing standard
// handle here: without one, writes to it fail and are lost.
void open_missing_standard_handles() {}

// run_program is how keepgen-history's diff reaches the files it opened on
// Linux (through /dev/fd); on Windows the diff compares copies of them
// (history_services.cpp), and it is not defined here.
