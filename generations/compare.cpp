#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generations/generations.h"
#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/writer_watch.h"

namespace {

// 1 when the two open files differ anywhere, 0 when they hold the same
// bytes. Both are read in lockstep from their starts, the file first, block
// by full block, and the reading stops at the first block that differs. A
// failed read, or an end of file that cannot be told, counts as a change:
// "same" must be sure, or a changed file would go without its backup.
int compare_open_files(int file, int generation, char* file_block, char* generation_block) {
    int file_at_end = at_end_of_file(file);
    while (file_at_end == 0 && pending_interrupt() == 0) {
        long file_count = read_full_block(file, file_block, COPY_BUFFER_SIZE);
        if (file_count < 0) return 1;
        long generation_count = read_full_block(generation, generation_block, COPY_BUFFER_SIZE);
        if (generation_count < 0 || generation_count != file_count ||
            std::memcmp(file_block, generation_block, static_cast<std::size_t>(file_count)) != 0) {
            return 1;
        }
        // Blocks are filled to the end of the file, so a block that is not
        // full is the last one (and a read that gives nothing is the end,
        // whatever the size says): no need to ask after every block.
        if (file_count < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    if (file_at_end < 0) return 1;
    // Bytes left in the generation beyond the file's end are a change too.
    return at_end_of_file(generation) == 1 ? 0 : 1;
}

// Whether two files whose real sizes are both `size`, within one block,
// hold the same bytes: each is read once up to that size, which is its
// end (a writer that changes that is the watch's to tell). A failed read
// counts as a change.
bool same_small_files(int file, int generation, unsigned size, char* file_block, char* generation_block) {
    long file_count = read_full_block(file, file_block, size);
    if (file_count < 0 || file_count != static_cast<long>(size)) return false;
    long generation_count = read_full_block(generation, generation_block, size);
    return generation_count == static_cast<long>(size) &&
           std::memcmp(file_block, generation_block, static_cast<std::size_t>(size)) == 0;
}

}  // namespace

Comparison compare_with_generation(const char* file_specification, int number) {
    std::string generation_name = generation_file_name(file_specification, number);
    int file = open_for_reading(file_specification);
    if (file < 0) return Comparison::NO_FILE;
    int generation = open_generation(generation_name.c_str());
    if (generation < 0) {
        close_keeping_error(file);
        return error_number == ERR_NOT_FOUND ? Comparison::CHANGED : Comparison::GENERATION_UNOPENABLE;
    }

    char* file_block = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE));
    char* generation_block = file_block != nullptr ? static_cast<char*>(std::malloc(COPY_BUFFER_SIZE)) : nullptr;
    if (generation_block == nullptr) {
        std::free(file_block);
        close_file(file);
        close_file(generation);
        note_out_of_memory();
        return Comparison::NO_MEMORY;
    }

    watch_for_writers(file);
    bool changed;
    long long file_size = size_at_open(file);
    long long generation_size = size_at_open(generation);
    bool sizes_known = file_size >= 0 && generation_size >= 0;
    if (sizes_known && file_size != generation_size) {
        changed = true;  // both are locked: the reading could only say the same
    } else if (sizes_known && file_size <= static_cast<long long>(COPY_BUFFER_SIZE)) {
        changed = !same_small_files(file, generation, static_cast<unsigned>(file_size), file_block, generation_block);
    } else if (share_every_extent(file, generation)) {
        changed = false;  // a clone of an unchanged file: the same bytes in the same places
    } else {
        changed = compare_open_files(file, generation, file_block, generation_block) == 1;
    }
    // "Same" must be sure: a file that a writer touched meanwhile counts as
    // changed.
    if (writer_came(file)) changed = true;
    close_file(file);
    close_file(generation);
    std::free(file_block);
    std::free(generation_block);
    if (pending_interrupt() != 0) return Comparison::INTERRUPTED;
    return changed ? Comparison::CHANGED : Comparison::SAME;
}
