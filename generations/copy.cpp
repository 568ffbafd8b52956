#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"

namespace {

// The copies start writeback after every 128 blocks (about 8 MB) rather
// than all at the final flush, so that the disk works while they go on.
constexpr int BLOCKS_PER_WRITEBACK = 128;

// The generation's permission bits: read and write for the owner, and for
// group and others no more than the file itself grants them.
unsigned generation_permission_bits(int file) {
    int bits = permission_bits(file);
    return 0600 | (bits < 0 ? 0u : static_cast<unsigned>(bits) & 077u);
}

// Copies the rest of `file` into `generation`, block by block. True when
// every block was written; an end of file that cannot be told is a read
// error, since the generation would silently miss the rest. An interrupt
// stops the copy before the next block, and so does a broken lease: the
// copy is of no use then, and the writer waits until it is given up.
bool copy_blocks(int file, int generation, char* block) {
    // Asked once: after that the end is where the kernel copies nothing or a
    // block cannot be filled.
    int at_end = at_end_of_file(file);
    if (at_end < 0) return false;
    bool in_kernel = true;
    int blocks = 0;
    while (at_end == 0 && pending_interrupt() == 0 && !lease_broken()) {
        if (in_kernel) {
            long long copied = 0;
            // Up to 128 blocks at a time, then writeback. The kernel may copy
            // less than asked before the end: only a copy of nothing is the end.
            int done = copy_in_kernel(generation, file, static_cast<long long>(BLOCKS_PER_WRITEBACK) * COPY_BUFFER_SIZE,
                                      &copied);
            if (done < 0) return false;
            if (done > 0) {
                if (copied == 0) at_end = 1;
                else start_writeback(generation);
                continue;
            }
            in_kernel = false;  // not for this pair of files: through the buffer from here on
        }
        long count = read_full_block(file, block, COPY_BUFFER_SIZE);
        if (count < 0) return false;
        if (count > 0 && write_block(generation, block, static_cast<unsigned>(count)) < 0) return false;
        if (++blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(generation);
        // Blocks are filled to the end of the file, so a block that is not
        // full is the last one, and a read that gives nothing is the end,
        // whatever the size says.
        if (count < static_cast<long>(COPY_BUFFER_SIZE)) at_end = 1;
    }
    return at_end == 1 || lease_broken();
}

// Copies a file with holes range of data by range of data, leaving the
// holes unwritten, so that the generation takes no more blocks than the
// file. 1 when done, 0 when the file system does not tell where the holes
// are (nothing done yet), -1 on a read or write error. Stops as copy_blocks
// does.
int copy_data_ranges(int file, int generation, char* block) {
    long long size = real_file_size(file);
    long long start = 0, end = 0;
    if (size < 0) return 0;
    int found = next_data_range(file, 0, &start, &end);
    if (found < 0) return -1;
    // No data reported where blocks are allocated: the holes are not told.
    if (found == 2 || (found == 0 && has_allocated_blocks(file))) return 0;
    int blocks = 0;
    for (long long offset = 0; found == 1 && start < size; found = next_data_range(file, offset, &start, &end)) {
        for (long long at = start; at < std::min(end, size);) {
            if (pending_interrupt() != 0) return -1;
            if (lease_broken()) return 1;
            unsigned count = static_cast<unsigned>(std::min<long long>(COPY_BUFFER_SIZE, std::min(end, size) - at));
            long got = read_full_block_at(file, block, count, at);
            if (got < 0 || (got > 0 && write_block_at(generation, block, static_cast<unsigned>(got), at) < 0)) return -1;
            if (got == 0) return set_file_size(generation, size) == 0 ? 1 : -1;  // cut short meanwhile
            at += got;
            if (++blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(generation);
        }
        offset = end;
    }
    if (found < 0 || found == 2) return -1;
    return set_file_size(generation, size) == 0 ? 1 : -1;
}

// The data of the file into the new generation: shared extents where the
// file systems can share them, else the data ranges of a file with holes,
// else block by block.
bool copy_data(int file, int generation, char* block) {
    int cloned = clone_file(generation, file);
    if (cloned != 0) return cloned > 0;
    if (may_have_holes(file)) {
        int copied = copy_data_ranges(file, generation, block);
        if (copied != 0) return copied > 0;
    }
    return copy_blocks(file, generation, block);
}

// True when the file, read once more from its start, holds exactly the
// bytes of the new generation: where no lease kept writers out, the watch
// alone lets a copy torn by a write in progress through.
bool reads_as_generation(int file, int generation, char* block) {
    char* other = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE));
    if (other == nullptr) return false;
    bool same = true;
    for (long long offset = 0; same; offset += COPY_BUFFER_SIZE) {
        long file_count = read_full_block_at(file, block, COPY_BUFFER_SIZE, offset);
        long generation_count = read_full_block_at(generation, other, COPY_BUFFER_SIZE, offset);
        same = file_count >= 0 && file_count == generation_count &&
               std::memcmp(block, other, static_cast<std::size_t>(file_count)) == 0;
        if (file_count < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    std::free(other);
    return same;
}

// What became of one attempt at the copy.
enum class Attempt { COPIED, FAILED, SUSPECT };

// Copies the open file into the new generation and tells whether a writer
// came meanwhile.
Attempt copy_once(int file, int generation, char* block) {
    watch_for_writers(file);
    if (give_ownership_of(generation, file) != 0 || copy_access_acl(generation, file) != 0 ||
        !copy_data(file, generation, block)) {
        return Attempt::FAILED;
    }
    if (writer_came(file)) return Attempt::SUSPECT;
    if (!watched_by_lease(file) && (!reads_as_generation(file, generation, block) || writer_came(file))) {
        return Attempt::SUSPECT;
    }
    return Attempt::COPIED;
}

}  // namespace

Preparation prepare_generation(const char* file_specification, int number, int* prepared) {
    // A copy that a writer may have torn is made again, a few times at most.
    constexpr int ATTEMPTS = 4;
    constexpr long PAUSES_BETWEEN_ATTEMPTS = 5;  // of 20 ms each
    std::string generation_name = generation_file_name(file_specification, number);
    char* block = nullptr;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            for (long pause = 0; pause < PAUSES_BETWEEN_ATTEMPTS && pending_interrupt() == 0; ++pause) pause_briefly();
        }
        int file = open_for_reading(file_specification);
        if (file < 0) {
            std::free(block);
            return Preparation::FILE_UNOPENABLE;
        }
        // The buffer comes before the generation, so that running out of
        // memory creates nothing.
        if (block == nullptr) block = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE));
        if (block == nullptr) {
            close_file(file);
            note_out_of_memory();
            return Preparation::NO_MEMORY;
        }
        int generation = create_new_file(generation_name.c_str(), generation_permission_bits(file));
        if (generation < 0) {
            close_keeping_error(file);
            std::free(block);
            return Preparation::GENERATION_UNCREATABLE;
        }

        Attempt outcome = copy_once(file, generation, block);
        // Let go of the file, and of any writer waiting for it, at once.
        close_keeping_error(file);
        bool flushed = outcome == Attempt::COPIED && flush_file(generation) == 0;
        if (pending_interrupt() != 0) {
            // Stopping here must leave no trace of the new generation.
            std::free(block);
            discard_new_file(generation);
            return Preparation::INTERRUPTED;
        }
        if (flushed) {
            std::free(block);
            *prepared = generation;
            return Preparation::READY;
        }
        discard_new_file(generation);
        if (outcome != Attempt::SUSPECT) break;
        if (attempt == ATTEMPTS) {
            error_number = ERR_KEPT_CHANGING;
            break;
        }
    }
    std::free(block);
    return Preparation::COPY_FAILED;
}
