// Starting and ending the process.
#pragma once

// Opens /dev/null on any of the handles 0, 1 and 2 that the process was
// started without, so that no file the run opens can take their place and
// receive what is meant for standard output or standard error.
void open_missing_standard_handles();

// Ends the process with `status`. The folders whose names the run changed
// are flushed first, so that on every way out, a fatal error and an
// interrupt included, what the run did to the generations survives a power
// cut. A flush that fails here goes unreported: the status already tells
// of the end.
[[noreturn]] void end_process(int status);
