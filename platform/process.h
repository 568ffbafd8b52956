// Ending the process.
#pragma once

// Ends the process with `status`. The folders whose names the run changed
// are flushed first, so that on every way out, a fatal error and an
// interrupt included, what the run did to the generations survives a power
// cut. A flush that fails here goes unreported: the status already tells
// of the end.
[[noreturn]] void end_process(int status);
