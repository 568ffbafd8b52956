// The facts the store records on each new generation: whose it is and the
// limit it was kept with.
#pragma once

#include "platform/records.h"

// Records on the new generation open on `generation` that it is a copy of
// the file `file_specification`, open on `file`, kept with `limit`.
Recorded record_owner(int generation, const char* file_specification, int file, int limit);
