// The store's own copy of a file's content, shared by its operations: the
// copy into a new generation and the copy back of a restore.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "generations/generations.h"
#include "platform/new_files.h"

struct WriterWatch;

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

// Copies the file open on `source` (as `look` found it), from its start,
// into the empty file open on `target`: shared extents where both file
// systems can share them, else the data ranges of a file with holes, else
// block by block through `block`. Stops at a broken lease of `watch` (when
// given), whose writer waits until the copy lets go, and as `on_interrupt`
// says. `made_clone`, when given, is set when the copy is a clone.
Copied copy_contents(int source, const Look& look, int target, char* block, OnInterrupt on_interrupt,
                     const WriterWatch* watch = nullptr, bool* made_clone = nullptr);

// True when the two open files hold the same bytes, read from their starts
// whatever their positions (the positions stay): up to `size` where both
// are known to have it (-1: to where a read gives nothing).
bool same_content(int first, int second, long long size, char* first_block, char* second_block);

// The size and a hash (FNV-1a, 64 bits) of the content of the open file,
// read from its start whatever its position: true, or false when a read
// failed.
bool content_hash(int handle, char* block, long long* size, unsigned long long* hash);

// What preparing a new generation came to.
struct Prepared {
    Writing outcome = Writing::WRITTEN;
    NewFile generation;  // WRITTEN, WRITTEN_UNRECORDED: the copy, flushed, to be named
    bool locked = false; // FILE_UNOPENABLE: another process's lock kept it out
    std::string told;    // NOT_THE_FILES
};

// Copies the file into a new, still unnamed generation file in the set's
// folder, named for generation n, with whose it is and `limit` recorded on
// it, flushed to disk. Its owner is the file's (as far as the program may
// give it); one that would belong to another user than the set's owner
// (`set.owner`, or for a new set the file's) is not made. Nothing is left
// behind but a prepared copy.
Prepared prepare_generation(GenerationFolder& folder, const FileAtHand& file, const GenerationSet& set, int number,
                            int limit);
