// The restore of a generation into its file, for keepgen-history.
#pragma once

#include <string>

#include "generations/generations.h"

// What a restore came to, with the error number set for every failure.
enum class Restoring {
    RESTORED,            // the file holds generation n's content
    RESTORED_UNFLUSHED,  // it does, but what makes that last did not all reach the disk
    INTERRUPTED,         // a signal came while waiting for the lock; nothing changed
    NOT_REPAIRED,        // an interrupted run's work could not be put right; nothing changed
    REFUSED,             // the set, the generation or the file fails the rule of trust.h: `told`
    OTHER_OWNER,         // generation n belongs to another user than the file: `told`; nothing changed
    NO_GENERATION,       // generation n cannot be opened
    FILE_UNOPENABLE,     // the file cannot be opened for reading
    NOT_PREPARED,        // generation n's content cannot be copied beside the file
    NOT_COUNTED,         // the generations cannot be counted
    NOT_COMPARED,        // the file cannot be compared with its newest generation
    NOT_BACKED_UP,       // the file's content cannot be kept as a generation
    NOT_REPLACED,        // the file cannot be given the content; nothing changed
    TORN,                // a rewrite in place failed half-way: every version kept as a generation
    NOT_PUT_BACK,        // a failure whose backup could not be taken back: the next run's repair does
};

struct RestoreResult {
    Restoring outcome = Restoring::RESTORED;
    RepairResult repair;  // what was put right first
    std::string told;     // REFUSED, OTHER_OWNER: why
};

// Puts generation `number`'s content back into the file reached (find_file:
// the file, or what a link at its name leads to), under the exclusive lock
// of the held folder of its generations, so that a crash at any moment
// loses no version (see restore.cpp for the steps): what an interrupted run
// left is put right first; then the content is copied into a new unnamed
// file beside the target, with its owner, group, permission bits and
// access list, and flushed; then the file's current content is kept as its
// newest generation, as keepgen would keep it with limit `limit`, under a
// marker that says what the restore is doing; then the folders are
// flushed, the new file takes the target's place (or, `in_place`, the
// target is rewritten with it, flushed and read back), the folders are
// flushed, and only then is the marker erased. A failure before the target
// has its content takes the backup back, so that the set and the file are
// as they were. Generation `number` is the one that has the number when the
// restore starts, whatever the backup renumbers; a restore of it that an
// interrupted run had brought as far as the target's new content is only
// finished. Only a generation that passes the rule of trust.h is restored,
// and only into a file of the generation's own owner.
RestoreResult restore_generation(GenerationFolder& folder, FileAtHand& file, GenerationSet& set, int number,
                                 int limit, bool in_place, StoreProgress& progress);
