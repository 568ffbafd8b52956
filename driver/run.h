// The run: from the checked command line to the exit status.
#pragma once

#include <vector>

#include "driver/command_line.h"

// Exit statuses of the run's own failures (the others are the generation
// store's and the error numbers).
constexpr int EXIT_NOT_BACKED_UP = 5;  // a file's copy failed and the run went on
constexpr int EXIT_USAGE = 4;
constexpr int EXIT_OUT_OF_MEMORY = 8;
constexpr int EXIT_BAD_LIMIT = 10;

// Asks for the highest ordinary scheduling priority (nice -20), or as much
// of it as the nice limit allows: 0 when any raise was granted, the errno
// value when none was.
int raise_priority();

// Writes the usage text and ends the process with EXIT_USAGE.
[[noreturn]] void print_usage();

// Handles every file specification of `arguments` (entry 0 is the program
// name, the last one the generation limit) and ends the process.
[[noreturn]] void run_backups(const ArgumentList& arguments);
