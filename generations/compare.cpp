#include <cstdlib>
#include <cstring>

#include "generations/copy.h"
#include "generations/generations.h"
#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/writer_watch.h"

bool same_content(int first, int second, long long size, char* first_block, char* second_block) {
    // Both are read from their starts, in lockstep, block by full block,
    // whatever their positions; the reading stops at the first block that
    // differs. With the size known, each is read up to it and no further
    // (its end; a writer that changes that is the watch's to tell); without,
    // a block that is not full is the last one. A failed read counts as a
    // difference: "same" must be sure, or a changed file would go without
    // its backup.
    for (long long offset = 0;; offset += COPY_BUFFER_SIZE) {
        if (pending_interrupt() != 0) return false;
        unsigned count = COPY_BUFFER_SIZE;
        if (size >= 0) {
            if (offset >= size) return true;
            if (size - offset < static_cast<long long>(count)) count = static_cast<unsigned>(size - offset);
        }
        long first_count = read_full_block_at(first, first_block, count, offset);
        if (first_count < 0) return false;
        long second_count = read_full_block_at(second, second_block, count, offset);
        if (second_count != first_count ||
            std::memcmp(first_block, second_block, static_cast<std::size_t>(first_count)) != 0) {
            return false;
        }
        if (first_count < static_cast<long>(count)) return size < 0;
    }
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
        same = same_content(file.handle, generation.handle, size, file_block.get(), generation_block.get());
    }
    // "Same" must be sure: a file that a writer touched meanwhile counts as
    // changed.
    if (writer_came(file.handle, watch)) same = false;
    stop_watching(watch);
    if (pending_interrupt() != 0) return Comparison::INTERRUPTED;
    return same ? Comparison::SAME : Comparison::CHANGED;
}
