#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/process.h"

namespace {

[[noreturn]] void end_with_unopenable_generation(const std::string& generation) {
    format_message(message_buffer, sizeof message_buffer, "Cannot open %s\n\r", shown_name(generation).c_str());
    end_run(EXIT_UNOPENABLE_GENERATION, message_buffer, " ");
}

[[noreturn]] void end_without_buffers() {
    format_message(message_buffer, sizeof message_buffer, "Cannot alocate %u bytes of memory\n\r",
                   COPY_BUFFER_SIZE);
    note_out_of_memory();
    end_run(EXIT_NO_COMPARISON_BUFFERS, message_buffer, " ");
}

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

}  // namespace

int file_differs_from_generation(const char* file_specification, int number) {
    std::string generation_name = generation_file_name(file_specification, number);
    int file = open_for_reading(file_specification);
    if (file < 0) return -1;
    int generation = open_generation(generation_name.c_str());
    if (generation < 0) {
        if (error_number != ERR_NOT_FOUND) end_with_unopenable_generation(generation_name);
        close_file(file);
        return 1;
    }

    char* file_block = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE));
    char* generation_block = file_block != nullptr ? static_cast<char*>(std::malloc(COPY_BUFFER_SIZE)) : nullptr;
    if (generation_block == nullptr) {
        std::free(file_block);
        end_without_buffers();
    }

    watch_for_writers(file);
    int result;
    long long file_size = real_file_size(file);
    long long generation_size = real_file_size(generation);
    if (file_size >= 0 && generation_size >= 0 && file_size != generation_size) {
        result = 1;  // both are locked: the reading could only say the same
    } else if (share_every_extent(file, generation)) {
        result = 0;  // a clone of an unchanged file: the same bytes in the same places
    } else {
        result = compare_open_files(file, generation, file_block, generation_block);
    }
    // "Same" must be sure: a file that a writer touched meanwhile counts as
    // changed.
    if (writer_came(file)) result = 1;
    close_file(file);
    close_file(generation);
    std::free(file_block);
    std::free(generation_block);
    end_if_interrupted();

    if (verbose_mode) {
        console_write(result == 1 ? "..file has changed since last backup\n\r" : "..file is same as backup.\n\r");
    }
    return result;
}
