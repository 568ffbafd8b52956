#include "generations/copy.h"

#include <algorithm>

#include "generations/folder.h"
#include "generations/owners.h"
#include "generations/trust.h"
#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/ownership.h"
#include "platform/writer_watch.h"

namespace {

// The copies start writeback after every 128 blocks (about 8 MB) rather
// than all at the final flush, so that the disk works while they go on.
constexpr int BLOCKS_PER_WRITEBACK = 128;

// Whether a copy that stops as `on_interrupt` says must stop before its
// next block.
bool must_stop(OnInterrupt on_interrupt, const WriterWatch* watch) {
    return (on_interrupt == OnInterrupt::STOP && pending_interrupt() != 0) || (watch != nullptr && lease_broken(*watch));
}

// Copies the rest of `source` into `target`, in the kernel while it can,
// else block by block. Blocks are filled to the end of the file, so a block
// that is not full is the last one, and a read that gives nothing is the
// end, whatever the size says.
Copied copy_blocks(int source, const Look& look, int target, char* block, OnInterrupt on_interrupt,
                   const WriterWatch* watch) {
    bool in_kernel = look.size_real;
    int blocks = 0;
    for (;;) {
        if (must_stop(on_interrupt, watch)) return Copied::BROKEN_OFF;
        if (in_kernel) {
            long long copied = 0;
            // Up to 128 blocks at a time, then writeback. The kernel may copy
            // less than asked before the end: only a copy of nothing is the end.
            int done = copy_in_kernel(target, source, static_cast<long long>(BLOCKS_PER_WRITEBACK) * COPY_BUFFER_SIZE,
                                      &copied);
            if (done < 0) return Copied::FAILED;
            if (done > 0) {
                if (copied == 0) return Copied::WHOLE;
                start_writeback(target);
                continue;
            }
            in_kernel = false;  // not for this pair of files: through the buffer from here on
        }
        long count = read_full_block(source, block, COPY_BUFFER_SIZE);
        if (count < 0) return Copied::FAILED;
        if (count > 0 && write_block(target, block, static_cast<unsigned>(count)) < 0) return Copied::FAILED;
        if (++blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(target);
        if (count < static_cast<long>(COPY_BUFFER_SIZE)) return Copied::WHOLE;
    }
}

// Copies one range of data at the same offsets. `cut_short` tells of a
// file that ended before the range did: it was cut short meanwhile.
Copied copy_range(int source, int target, char* block, long long start, long long end, int* blocks, bool* cut_short,
                  OnInterrupt on_interrupt, const WriterWatch* watch) {
    for (long long at = start; at < end;) {
        if (must_stop(on_interrupt, watch)) return Copied::BROKEN_OFF;
        unsigned count = static_cast<unsigned>(std::min<long long>(COPY_BUFFER_SIZE, end - at));
        long got = read_full_block_at(source, block, count, at);
        if (got < 0 || (got > 0 && write_block_at(target, block, static_cast<unsigned>(got), at) < 0)) {
            return Copied::FAILED;
        }
        if (got == 0) {
            *cut_short = true;
            break;
        }
        at += got;
        if (++*blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(target);
    }
    return Copied::WHOLE;
}

// Copies a file with holes range of data by range of data, leaving the
// holes unwritten, so that the copy takes no more blocks than the file.
// As copy_blocks; `told` is false when the file system does not tell where
// the holes are, and nothing has been done.
Copied copy_data_ranges(int source, const Look& look, int target, char* block, bool* told, OnInterrupt on_interrupt,
                        const WriterWatch* watch) {
    long long start = 0, end = 0;
    int found = next_data_range(source, 0, &start, &end);
    // No data reported where blocks are allocated: the holes are not told.
    *told = found != 2 && !(found == 0 && has_allocated_blocks(look));
    if (!*told) return Copied::FAILED;
    bool cut_short = false;
    int blocks = 0;
    while (found == 1 && start < look.size && !cut_short) {
        Copied copied = copy_range(source, target, block, start, std::min(end, look.size), &blocks, &cut_short,
                                   on_interrupt, watch);
        if (copied != Copied::WHOLE) return copied;
        if (!cut_short) found = next_data_range(source, end, &start, &end);
    }
    if (found < 0 || found == 2) return Copied::FAILED;
    return set_file_size(target, look.size) == 0 ? Copied::WHOLE : Copied::FAILED;
}

// The generation's permission bits: read and write for the owner, and for
// group and others no more than the file itself grants them.
unsigned generation_permission_bits(const Look& file) { return 0600 | (file.permissions & 077u); }

// What became of one attempt at the copy.
enum class Attempt { COPIED, FAILED, SUSPECT };

// Copies the open file into the new generation and tells whether a writer
// may have torn the copy meanwhile, and whether the copy is a clone.
Attempt copy_once(const Opened& file, int generation, char* block, bool* cloned) {
    WriterWatch watch = watch_for_writers(file.handle, file);
    Copied copied = copy_contents(file.handle, file.look, generation, block, OnInterrupt::STOP, &watch, cloned);
    Attempt outcome = copied == Copied::FAILED ? Attempt::FAILED : Attempt::COPIED;
    if (copied == Copied::BROKEN_OFF || (outcome == Attempt::COPIED && writer_came(file.handle, watch))) {
        outcome = Attempt::SUSPECT;
    }
    // Where no lease kept writers out, the watch alone lets a copy torn by a
    // write in progress through: the file is read once more.
    if (outcome == Attempt::COPIED && !watch.leased) {
        Block other = new_block();
        long long size = file.look.size_real ? file.look.size : -1;
        if (!other || !same_content(file.handle, generation, size, block, other.get()) ||
            writer_came(file.handle, watch)) {
            outcome = Attempt::SUSPECT;
        }
    }
    stop_watching(watch);
    return outcome;
}

Prepared failed(Writing outcome) {
    Prepared prepared;
    prepared.outcome = outcome;
    return prepared;
}

// One attempt of prepare_generation, from the open of the file to the
// flush of its copy: WRITTEN with the copy, COPY_FAILED with `suspect`
// telling whether a writer may have torn it, or another failure. Nothing is
// left behind but a WRITTEN copy.
Prepared attempt_copy(GenerationFolder& held, const FileAtHand& file, const GenerationSet& set, int number, int limit,
                      Block& block, bool* suspect) {
    const FolderState& folder = held.state();
    Opened source = open_file(held, file);
    if (source.handle < 0) {
        Prepared refused = failed(Writing::FILE_UNOPENABLE);
        refused.locked = source.locked;
        return refused;
    }
    // The buffer comes before the generation, so that running out of memory
    // creates nothing.
    if (!block) block = new_block();
    if (!block) {
        close_file(source.handle);
        note_out_of_memory();
        return failed(Writing::NO_MEMORY);
    }
    Prepared prepared;
    if (create_new_file_at(folder.handle, set.generation(number), generation_permission_bits(source.look),
                           &prepared.generation, set.name) != 0) {
        close_keeping_error(source.handle);
        return failed(Writing::GENERATION_UNCREATABLE);
    }
    NewFile& generation = prepared.generation;
    auto give_up = [&](Writing outcome) {
        discard_new_file(generation);
        close_keeping_error(source.handle);
        Prepared refused = failed(outcome);
        return refused;
    };
    // Whose it is goes with it from the start, as the open's own look told.
    if (give_owner_and_group(generation.handle, source.look.owner, source.look.group) != 0 ||
        copy_access_acl(generation.handle, source.handle) != 0) {
        return give_up(Writing::COPY_FAILED);
    }
    // A set belongs to one user: a copy that would be another's (a file
    // that is not its user's, where the program may not give it the file's
    // owner) is not made.
    Look made;
    if (look_at_handle(generation.handle, &made) != 0) return give_up(Writing::COPY_FAILED);
    std::string owner = set.owner.empty() ? made.owner : set.owner;
    if (made.owner != owner || !file_is_the_sets(source.look.owner, made.owner)) {
        Prepared refused = give_up(Writing::NOT_THE_FILES);
        refused.told = file.specification + " belongs to " + owner_shown(source.look.owner) +
                       ", and its generation would belong to " + owner_shown(made.owner);
        return refused;
    }
    bool cloned = false;
    Attempt outcome = copy_once(source, generation.handle, block.get(), &cloned);
    // A record that fails costs the record, not the backup.
    Recorded recorded = outcome == Attempt::COPIED ? record_owner(generation.handle, file, source.look, limit)
                                                   : Recorded::DONE;
    int unrecorded_number = error_number;
    int unrecorded_code = system_return_code;
    // Let go of the file, and of any writer waiting for it, at once.
    close_keeping_error(source.handle);
    // The data reaches the disk before the name that will lead to it; a
    // clone where the log keeps the order has no data of its own, and the
    // folder's flush after the name writes it first (see rotation.cpp).
    bool flush_first = !(cloned && clone_precedes_later_names(generation.handle));
    bool flushed = outcome == Attempt::COPIED && (!flush_first || flush_file(generation.handle) == 0);
    // Stopping here must leave no trace of the new generation.
    if (pending_interrupt() != 0) flushed = false;
    if (!flushed) {
        discard_new_file(generation);
        *suspect = outcome == Attempt::SUSPECT;
        return failed(pending_interrupt() != 0 ? Writing::INTERRUPTED : Writing::COPY_FAILED);
    }
    if (recorded == Recorded::FAILED) {
        prepared.outcome = Writing::WRITTEN_UNRECORDED;
        error_number = unrecorded_number;
        system_return_code = unrecorded_code;
    }
    return prepared;
}

}  // namespace

Prepared prepare_generation(GenerationFolder& folder, const FileAtHand& file, const GenerationSet& set, int number,
                            int limit) {
    // A copy that a writer may have torn is made again, a few times at most.
    constexpr int ATTEMPTS = 4;
    constexpr long PAUSES_BETWEEN_ATTEMPTS = 5;  // of 20 ms each
    Block block;
    for (int attempt = 1;; ++attempt) {
        bool suspect = false;
        Prepared prepared = attempt_copy(folder, file, set, number, limit, block, &suspect);
        if (prepared.outcome != Writing::COPY_FAILED || !suspect) return prepared;
        if (attempt == ATTEMPTS) {
            error_number = ERR_KEPT_CHANGING;
            return prepared;
        }
        for (long pause = 0; pause < PAUSES_BETWEEN_ATTEMPTS && pending_interrupt() == 0; ++pause) pause_briefly();
    }
}

Block new_block() { return Block(static_cast<char*>(std::malloc(COPY_BUFFER_SIZE))); }

bool content_hash(int handle, char* block, long long* size, unsigned long long* hash) {
    unsigned long long value = 14695981039346656037ULL;
    long long offset = 0;
    for (;;) {
        long got = read_full_block_at(handle, block, COPY_BUFFER_SIZE, offset);
        if (got < 0) return false;
        for (long index = 0; index < got; ++index) value = (value ^ static_cast<unsigned char>(block[index])) * 1099511628211ULL;
        offset += got;
        if (got < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    *size = offset;
    *hash = value;
    return true;
}

Copied copy_contents(int source, const Look& look, int target, char* block, OnInterrupt on_interrupt,
                     const WriterWatch* watch, bool* made_clone) {
    if (look.size_real) {
        int cloned = clone_file(target, source);
        if (cloned != 0) {
            if (made_clone != nullptr) *made_clone = cloned > 0;
            return cloned > 0 ? Copied::WHOLE : Copied::FAILED;
        }
        if (may_have_holes(look)) {
            bool told = false;
            Copied copied = copy_data_ranges(source, look, target, block, &told, on_interrupt, watch);
            if (told) return copied;
        }
    }
    return copy_blocks(source, look, target, block, on_interrupt, watch);
}
