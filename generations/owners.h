// The facts the store records on each new generation: whose it is and the
// limit it was kept with.
#pragma once

#include "generations/generations.h"
#include "platform/records.h"

// Records on the new generation open on `generation` that it is a copy of
// the file (as `look` found it, under its name as given), kept with `limit`.
Recorded record_owner(int generation, const FileAtHand& file, const Look& look, int limit);
