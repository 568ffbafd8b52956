// The restore of a generation into its file, for keepgen-history.
#pragma once

#include <string>

#include "generations/generations.h"

// What a restore came to, with the error number set for every failure.
enum class Restoring {
    RESTORED,            // the file holds generation n's content
    ALREADY,             // the file holds it already, by a restore of it that was done: `told`; nothing changed
    RESTORED_UNFLUSHED,  // it does, but the folder's last flush failed
    RESTORED_NOT_ERASED, // it does, but a temporary file of the restore cannot be erased: `left`
    REFUSED,             // the set, the generation or the file fails the rule of trust.h: `told`
    OTHER_OWNER,         // generation n belongs to another user than the file: `told`; nothing changed
    OTHER_PENDING,       // an in-place restore of another generation waits to be finished: `told`
    NO_GENERATION,       // generation n cannot be opened
    FILE_UNOPENABLE,     // the file cannot be opened for reading
    NOT_PREPARED,        // generation n's content cannot be copied beside the file
    NOT_COUNTED,         // the generations cannot be counted
    NOT_COMPARED,        // the file cannot be compared with its newest generation
    NOT_BACKED_UP,       // the file's content cannot be kept as a generation
    NOT_REPLACED,        // the file cannot be given the content; nothing changed
    TORN,                // a rewrite in place failed half-way: the content it writes is kept in `left`
    NOT_PUT_BACK,        // a failure whose backup could not be taken back: the next run's repair does
    APPEARED,            // the file was gone, and something took its name meanwhile; nothing changed
};

struct RestoreResult {
    Restoring outcome = Restoring::RESTORED;
    std::string told;        // ALREADY, REFUSED, OTHER_OWNER, OTHER_PENDING: why
    std::string left;        // TORN, RESTORED_NOT_ERASED: the temporary file, as a path to show
    bool unrecorded = false; // RESTORED: what it put in the file could not be recorded for a run again
};

// Puts generation `number`'s content back into the file reached (find_file:
// the file, or what a link at its name leads to), so that a crash at any
// moment loses no version and the same restore run again finishes it or
// says that it is done (see restore.cpp for the steps and what a crash
// after each leaves). The caller holds the folder's exclusive lock and has
// put right what an interrupted run left (repair_interrupted_work); `pending`
// is the kept copy of an unfinished in-place restore that the repair left
// (REWRITE_UNFINISHED), "" when none, and `pending_restored` its generation.
// The file's current content is kept first as its newest generation, as
// keepgen would keep it with limit `limit`; then the prepared content takes
// the file's place (or, `in_place`, the file is rewritten with it).
// A file that is gone is made again from the generation, with the owner,
// group and mode recorded with it, and the set stays as it is. Generation
// `number` is the one that has the number when the restore starts. Only a generation that passes the rule of trust.h is restored, and
// only into a file of the generation's own owner.
RestoreResult restore_generation(GenerationFolder& folder, FileAtHand& file, GenerationSet& set, int number,
                                 int limit, bool in_place, const std::string& pending, int pending_restored,
                                 StoreProgress& progress);

// Ends an unfinished in-place restore whose kept copy is `pending`: the file
// keeps its content, and the kept copy goes (the set is then as the
// restore's backup left it, at its limit). 0, or -1 with the error number.
int end_unfinished_restore(GenerationFolder& folder, const std::string& pending);
