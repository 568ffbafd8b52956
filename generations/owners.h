// The facts the store records on each new generation: whose it is and the
// limit it was kept with.
#pragma once

#include "generations/generations.h"
#include "platform/records.h"

// Records on the new generation open on `generation` that it is a copy of
// the file (as `look` found it, under its name as given), kept with `limit`.
Recorded record_owner(int generation, const FileAtHand& file, const Look& look, int limit);

// The owner, group and permission bits of the file as recorded on the
// generation open on `generation` when it was copied: false when none are.
bool recorded_mode(int generation, std::string* owner, std::string* group, unsigned* permissions);

// What a restore put into a file, recorded on the generation that held the
// file's content before it (the newest, once the restore had kept that
// content), so that the same restore run again can tell that it is done.
struct RestoreNote {
    int restored = 0;          // the generation restored, numbered as when the restore began
    long long size = 0;        // the content put in the file
    unsigned long long hash = 0;
};

Recorded record_restore(int generation, const RestoreNote& note);

// The note on the generation open on `generation`: false when none.
bool recorded_restore(int generation, RestoreNote* note);
