#include "generations/copy.h"

#include <algorithm>
#include <cstring>

#include "generations/owners.h"
#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/writer_watch.h"

namespace {

// The copies start writeback after every 128 blocks (about 8 MB) rather
// than all at the final flush, so that the disk works while they go on.
constexpr int BLOCKS_PER_WRITEBACK = 128;

// Whether a copy that stops as `on_interrupt` says must stop before its
// next block.
bool must_stop(OnInterrupt on_interrupt) {
    return (on_interrupt == OnInterrupt::STOP && pending_interrupt() != 0) || lease_broken();
}

// The generation's permission bits: read and write for the owner, and for
// group and others no more than the file itself grants them.
unsigned generation_permission_bits(int file) {
    int bits = permission_bits(file);
    return 0600 | (bits < 0 ? 0u : static_cast<unsigned>(bits) & 077u);
}

// Copies the rest of `source` into `target`, in the kernel while it can,
// else block by block. An end of file that cannot be told is a failure,
// since the target would silently miss the rest.
Copied copy_blocks(int source, int target, char* block, OnInterrupt on_interrupt) {
    // Asked once: after that the end is where the kernel copies nothing or a
    // block cannot be filled.
    int at_end = at_end_of_file(source);
    if (at_end < 0) return Copied::FAILED;
    bool in_kernel = true;
    int blocks = 0;
    while (at_end == 0) {
        if (must_stop(on_interrupt)) return Copied::BROKEN_OFF;
        if (in_kernel) {
            long long copied = 0;
            // Up to 128 blocks at a time, then writeback. The kernel may copy
            // less than asked before the end: only a copy of nothing is the end.
            int done = copy_in_kernel(target, source, static_cast<long long>(BLOCKS_PER_WRITEBACK) * COPY_BUFFER_SIZE,
                                      &copied);
            if (done < 0) return Copied::FAILED;
            if (done > 0) {
                if (copied == 0) at_end = 1;
                else start_writeback(target);
                continue;
            }
            in_kernel = false;  // not for this pair of files: through the buffer from here on
        }
        long count = read_full_block(source, block, COPY_BUFFER_SIZE);
        if (count < 0) return Copied::FAILED;
        if (count > 0 && write_block(target, block, static_cast<unsigned>(count)) < 0) return Copied::FAILED;
        if (++blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(target);
        // Blocks are filled to the end of the file, so a block that is not
        // full is the last one, and a read that gives nothing is the end,
        // whatever the size says.
        if (count < static_cast<long>(COPY_BUFFER_SIZE)) at_end = 1;
    }
    return Copied::WHOLE;
}

// Copies one range of data at the same offsets. `cut_short` tells of a
// file that ended before the range did: it was cut short meanwhile.
Copied copy_range(int source, int target, char* block, long long start, long long end, int* blocks, bool* cut_short,
                  OnInterrupt on_interrupt) {
    for (long long at = start; at < end;) {
        if (must_stop(on_interrupt)) return Copied::BROKEN_OFF;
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
Copied copy_data_ranges(int source, int target, char* block, bool* told, OnInterrupt on_interrupt) {
    long long size = real_file_size(source);
    long long start = 0, end = 0;
    int found = size < 0 ? 2 : next_data_range(source, 0, &start, &end);
    // No data reported where blocks are allocated: the holes are not told.
    *told = found != 2 && !(found == 0 && has_allocated_blocks(source));
    if (!*told) return Copied::FAILED;
    bool cut_short = false;
    int blocks = 0;
    while (found == 1 && start < size && !cut_short) {
        Copied copied = copy_range(source, target, block, start, std::min(end, size), &blocks, &cut_short, on_interrupt);
        if (copied != Copied::WHOLE) return copied;
        if (!cut_short) found = next_data_range(source, end, &start, &end);
    }
    if (found < 0 || found == 2) return Copied::FAILED;
    return set_file_size(target, size) == 0 ? Copied::WHOLE : Copied::FAILED;
}

// What became of one attempt at the copy.
enum class Attempt { COPIED, FAILED, SUSPECT };

// Copies the open file into the new generation and tells whether a writer
// may have torn the copy meanwhile.
Attempt copy_once(int file, int generation, char* block) {
    watch_for_writers(file);
    if (give_ownership_of(generation, file) != 0 || copy_access_acl(generation, file) != 0) return Attempt::FAILED;
    Copied copied = copy_contents(file, generation, block, OnInterrupt::STOP);
    if (copied == Copied::FAILED) return Attempt::FAILED;
    if (copied == Copied::BROKEN_OFF || writer_came(file)) return Attempt::SUSPECT;
    // Where no lease kept writers out, the watch alone lets a copy torn by a
    // write in progress through: the file is read once more.
    if (!watched_by_lease(file) && (!same_content(file, generation, block) || writer_came(file))) {
        return Attempt::SUSPECT;
    }
    return Attempt::COPIED;
}

// One attempt of prepare_generation, from the open of the file to the
// flush of its copy: WRITTEN with the handle in `prepared`, COPY_FAILED
// with `suspect` telling whether a writer may have torn it, or another
// failure. Nothing is left behind but a WRITTEN copy.
Writing attempt_copy(const char* file_specification, const std::string& generation_name, int limit, Block& block,
                     int* prepared, bool* suspect) {
    int file = open_for_reading(file_specification);
    if (file < 0) return Writing::FILE_UNOPENABLE;
    // The buffer comes before the generation, so that running out of memory
    // creates nothing.
    if (!block) block = new_block();
    if (!block) {
        close_file(file);
        note_out_of_memory();
        return Writing::NO_MEMORY;
    }
    int generation = create_new_file(generation_name.c_str(), generation_permission_bits(file));
    if (generation < 0) {
        close_keeping_error(file);
        return Writing::GENERATION_UNCREATABLE;
    }
    Attempt outcome = copy_once(file, generation, block.get());
    // Whose it is goes with it from the start: a record that fails costs the
    // record, not the backup.
    Recorded recorded = outcome == Attempt::COPIED ? record_owner(generation, file_specification, file, limit)
                                                   : Recorded::DONE;
    int unrecorded_number = error_number;
    int unrecorded_code = system_return_code;
    // Let go of the file, and of any writer waiting for it, at once.
    close_keeping_error(file);
    bool flushed = outcome == Attempt::COPIED && flush_file(generation) == 0;
    // Stopping here must leave no trace of the new generation.
    if (pending_interrupt() != 0) flushed = false;
    if (!flushed) {
        discard_new_file(generation);
        *suspect = outcome == Attempt::SUSPECT;
        return pending_interrupt() != 0 ? Writing::INTERRUPTED : Writing::COPY_FAILED;
    }
    *prepared = generation;
    if (recorded != Recorded::FAILED) return Writing::WRITTEN;
    error_number = unrecorded_number;
    system_return_code = unrecorded_code;
    return Writing::WRITTEN_UNRECORDED;
}

}  // namespace

Writing prepare_generation(const char* file_specification, int number, int limit, int* prepared) {
    // A copy that a writer may have torn is made again, a few times at most.
    constexpr int ATTEMPTS = 4;
    constexpr long PAUSES_BETWEEN_ATTEMPTS = 5;  // of 20 ms each
    std::string generation_name = generation_file_name(file_specification, number);
    Block block;
    for (int attempt = 1;; ++attempt) {
        bool suspect = false;
        Writing outcome = attempt_copy(file_specification, generation_name, limit, block, prepared, &suspect);
        if (outcome != Writing::COPY_FAILED || !suspect) return outcome;
        if (attempt == ATTEMPTS) {
            error_number = ERR_KEPT_CHANGING;
            return Writing::COPY_FAILED;
        }
        for (long pause = 0; pause < PAUSES_BETWEEN_ATTEMPTS && pending_interrupt() == 0; ++pause) pause_briefly();
    }
}

bool same_content(int first, int second, char* block) {
    Block other = new_block();
    if (!other) return false;
    bool same = true;
    for (long long offset = 0; same; offset += COPY_BUFFER_SIZE) {
        long first_count = read_full_block_at(first, block, COPY_BUFFER_SIZE, offset);
        long second_count = read_full_block_at(second, other.get(), COPY_BUFFER_SIZE, offset);
        same = first_count >= 0 && first_count == second_count &&
               std::memcmp(block, other.get(), static_cast<std::size_t>(first_count)) == 0;
        if (first_count < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    return same;
}

Block new_block() { return Block(static_cast<char*>(std::malloc(COPY_BUFFER_SIZE))); }

Copied copy_contents(int source, int target, char* block, OnInterrupt on_interrupt) {
    int cloned = clone_file(target, source);
    if (cloned != 0) return cloned > 0 ? Copied::WHOLE : Copied::FAILED;
    if (may_have_holes(source)) {
        bool told = false;
        Copied copied = copy_data_ranges(source, target, block, &told, on_interrupt);
        if (told) return copied;
    }
    return copy_blocks(source, target, block, on_interrupt);
}
