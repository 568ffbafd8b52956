// Starting and ending the process, and the exit statuses of the program.
#pragma once

#include <string>
#include <vector>

#include <string>

// Every exit status of the program but the error numbers, with which a
// failed probe of discovery and a failed rename of the rotation end the run
// (see file_services.h).
constexpr int EXIT_DONE = 0;                     // every file handled
constexpr int EXIT_UNOPENABLE_GENERATION = 1;    // a generation cannot be opened, created or named
constexpr int EXIT_NO_COMPARISON_BUFFERS = 2;    // no memory for the comparison
constexpr int EXIT_NO_COPY_BUFFER = 3;           // no memory for the copy
constexpr int EXIT_USAGE = 4;                    // fewer than two arguments
constexpr int EXIT_NOT_BACKED_UP = 5;            // a file went without its backup, the run went on
constexpr int EXIT_OUT_OF_MEMORY = 8;            // no memory elsewhere
constexpr int EXIT_BAD_LIMIT = 10;               // the limit is not a positive number
constexpr int EXIT_SIGNAL_BASE = 128;            // + the signal that stopped the run

// The command line as one text, where the system hands the program one and
// leaves the splitting to it: true, with the program's name and the text of
// its arguments (UTF-8). False where the system has split it already, into
// the arguments that main receives.
bool whole_command_line(std::string* program_name, std::string* argument_text);

// Asks for the highest ordinary scheduling priority (nice -20), or as much
// of it as the nice limit allows, never a real-time class: 0 when any raise
// was granted, the system's error code when none was.
int raise_priority();

// Opens /dev/null on any of the handles 0, 1 and 2 that the process was
// started without, so that no file the run opens can take their place and
// receive what is meant for standard output or standard error.
void open_missing_standard_handles();

// Ends the process with `status`, the console's last line ended.
[[noreturn]] void end_process(int status);

// The one way a fatal failure ends the run: the report line for the current
// error number with `report_prefix` when one is given, then `message` on the
// console, then end_process with `status`.
[[noreturn]] void end_run(int status, const char* message, const char* report_prefix = nullptr);

// Runs the program at `path` with `arguments` (the first is its name) as a
// shell would run it: every signal at its default and none blocked, the
// same standard handles, and the handles `kept_open` open in it too (so
// that it can read them as /dev/fd/N). Waits for it: its exit status, or
// -1 when it could not be started or did not exit (a signal ended it).
int run_program(const char* path, const std::vector<std::string>& arguments, const std::vector<int>& kept_open = {});
