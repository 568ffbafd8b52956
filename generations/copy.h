// The store's own copy of a file's content, shared by its operations: the
// copy into a new generation and the copy back of a restore.
#pragma once

#include <cstdlib>
#include <memory>

#include "generations/generations.h"

// The block of a copy or comparison: taken with malloc, so that a want of
// memory is an answer rather than an exception, and given back in one place.
struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// A block of COPY_BUFFER_SIZE bytes, or an empty one when there is no memory.
Block new_block();

// How a copy of content ended.
enum class Copied {
    WHOLE,       // every byte of the source is in the target
    BROKEN_OFF,  // stopped before the end: a signal arrived or a lease broke
    FAILED,      // a read or write failed (error number set)
};

// Whether a copy stops at an interrupt, for a copy that is of no use
// unfinished, or goes on to its end, for one that must leave its target
// whole.
enum class OnInterrupt { STOP, GO_ON };

// Copies the file open on `source`, from its position (its start, for a
// file just opened), into the empty file open on `target`: shared extents where both file systems can share them,
// else the data ranges of a file with holes, else block by block through
// `block`. Stops at a broken lease, whose writer waits until the copy lets
// go, and as `on_interrupt` says.
Copied copy_contents(int source, int target, char* block, OnInterrupt on_interrupt);

// Copies the file into a new, still unnamed generation file in the folder of
// generation n, with whose it is and `limit` recorded on it, flushed to
// disk: WRITTEN when it is ready to be named, with its handle in `prepared`
// (WRITTEN_UNRECORDED when the record failed); otherwise the failure, with
// nothing left behind.
Writing prepare_generation(const char* file_specification, int number, int limit, int* prepared);

// True when the two open files hold the same bytes, read from their starts
// whatever their positions (the positions stay).
bool same_content(int first, int second, char* block);
