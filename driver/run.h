// The run: from the checked command line to the exit status.
#pragma once

#include <vector>

#include "driver/command_line.h"

// Handles every file specification of `arguments` (entry 0 is the program
// name, the last one the generation limit) and ends the process. The
// matches of a deferred pattern are added after the limit as the run comes
// to it.
[[noreturn]] void run_backups(ArgumentList& arguments);
