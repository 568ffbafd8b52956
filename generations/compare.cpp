#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "generations/copy.h"
#include "generations/generations.h"
#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/writer_watch.h"

namespace {

// How far ahead of the comparison a long range read from the disk is asked
// for, and the least range that is: on a disk that the kernel's two
// read-ahead windows, one for each file read in lockstep, leave idle now
// and then, this keeps one file's reads in long runs (1 GiB of both files
// in 1.0 to 1.5 s, where they take that or three times as long). A range
// already in memory is never asked for: asking again costs a quarter more.
constexpr long long READ_AHEAD = 16LL << 20;

// Reads the block at `offset` of a range that ends at `end` (-1: not
// known). `asked_to` starts at -1 and stays so while the blocks of a range
// longer than READ_AHEAD come from memory; from the first that does not,
// the range is asked for ahead, up to READ_AHEAD beyond the block read,
// and `asked_to` is where what was asked for ends.
long read_block_of_range(int handle, char* block, unsigned count, long long offset, long long end,
                         long long* asked_to) {
    if (*asked_to == -1 && end - offset > READ_AHEAD) {
        long got = read_block_in_memory_at(handle, block, count, offset);
        if (got != NOT_IN_MEMORY) return got;
        *asked_to = offset;
    }
    while (*asked_to >= 0 && *asked_to < end && *asked_to <= offset + READ_AHEAD) {
        read_ahead(handle, *asked_to, std::min(READ_AHEAD, end - *asked_to));
        *asked_to += READ_AHEAD;
    }
    return read_full_block_at(handle, block, count, offset);
}

// The one comparison loop: bytes `start` to `end` of both files (end -1:
// to where a read gives nothing), read in lockstep, block by full block,
// whatever their positions; the reading stops at the first block that
// differs. With the end known, each is read up to it and no further (a
// writer that changes the size is the watch's to tell); without, a block
// that is not full is the last one. A failed read counts as a difference:
// "same" must be sure, or a changed file would go without its backup.
bool same_bytes(int first, int second, long long start, long long end, char* first_block, char* second_block) {
    long long first_asked_to = -1, second_asked_to = -1;
    for (long long offset = start;; offset += COPY_BUFFER_SIZE) {
        if (pending_interrupt() != 0) return false;
        unsigned count = COPY_BUFFER_SIZE;
        if (end >= 0) {
            if (offset >= end) return true;
            if (end - offset < static_cast<long long>(count)) count = static_cast<unsigned>(end - offset);
        }
        long first_count = read_block_of_range(first, first_block, count, offset, end, &first_asked_to);
        if (first_count < 0) return false;
        long second_count = read_block_of_range(second, second_block, count, offset, end, &second_asked_to);
        if (second_count != first_count ||
            std::memcmp(first_block, second_block, static_cast<std::size_t>(first_count)) != 0) {
            return false;
        }
        if (first_count < static_cast<long>(count)) return end < 0;
    }
}

// What the data maps of two files with holes say.
enum class Maps { SAME, DIFFERENT, UNTOLD };

// Compares two files of `size` bytes by their data ranges: where both put
// their data in the same ranges, only those are read, and the holes, which
// read as zeros in both, are equal unread. UNTOLD when the file system does
// not tell the ranges or the two maps differ (a range of zeros written in
// one may stand where the other has a hole): then the bytes alone decide.
Maps compare_data_ranges(int first, int second, long long size, char* first_block, char* second_block) {
    for (long long at = 0; at < size;) {
        long long first_start = 0, first_end = 0, second_start = 0, second_end = 0;
        int first_found = next_data_range(first, at, &first_start, &first_end);
        int second_found = next_data_range(second, at, &second_start, &second_end);
        if (first_found != second_found || first_found < 0 || first_found == 2) return Maps::UNTOLD;
        if (first_found == 0) return Maps::SAME;  // nothing but holes from here in both
        if (first_start != second_start || first_end != second_end) return Maps::UNTOLD;
        if (first_start >= size) return Maps::SAME;
        long long end = std::min(first_end, size);
        if (!same_bytes(first, second, first_start, end, first_block, second_block)) return Maps::DIFFERENT;
        at = end;
    }
    return Maps::SAME;
}

}  // namespace

bool same_content(int first, int second, long long size, char* first_block, char* second_block) {
    return same_bytes(first, second, 0, size, first_block, second_block);
}

Comparison compare_with_generation(const Opened& file, const Opened& generation) {
    Block file_block = new_block();
    Block generation_block = file_block ? new_block() : Block();
    if (!generation_block) {
        note_out_of_memory();
        return Comparison::NO_MEMORY;
    }
    WriterWatch watch = watch_for_writers(file.handle, file);
    bool sizes_known = file.look.size_real && generation.look.size_real;
    long long size = sizes_known ? file.look.size : -1;
    bool same;
    if (sizes_known && file.look.size != generation.look.size) {
        same = false;  // both are locked: the reading could only say the same
    } else if (sizes_known && size > static_cast<long long>(COPY_BUFFER_SIZE) &&
               share_every_extent(file.handle, generation.handle, size)) {
        same = true;  // a clone of an unchanged file: the same bytes in the same places
    } else {
        Maps maps = Maps::UNTOLD;
        if (sizes_known && may_have_holes(file.look) && may_have_holes(generation.look)) {
            maps = compare_data_ranges(file.handle, generation.handle, size, file_block.get(), generation_block.get());
        }
        same = maps == Maps::UNTOLD
                   ? same_content(file.handle, generation.handle, size, file_block.get(), generation_block.get())
                   : maps == Maps::SAME;
    }
    // "Same" must be sure: a file that a writer touched meanwhile counts as
    // changed.
    if (writer_came(file.handle, watch)) same = false;
    stop_watching(watch);
    if (pending_interrupt() != 0) return Comparison::INTERRUPTED;
    return same ? Comparison::SAME : Comparison::CHANGED;
}
