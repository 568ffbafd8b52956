#include <cstdlib>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"

namespace {

void report_unopenable(const char* name) {
    format_message(message_buffer, sizeof message_buffer, "Cannot open %s\n\r", name);
    report_error(" ");
    console_write(message_buffer);
}

[[noreturn]] void end_without_copy_buffer() {
    format_message(message_buffer, sizeof message_buffer, "Cannot allocate %u bytes for copying.\n\r",
                   COPY_BUFFER_SIZE);
    report_error(" ");
    console_write(message_buffer);
    std::exit(3);
}

// The generation's permission bits: read and write for the owner, and for
// group and others no more than the file itself grants them.
unsigned generation_permission_bits(int file) {
    int bits = permission_bits(file);
    return 0600 | (bits < 0 ? 0u : static_cast<unsigned>(bits) & 077u);
}

// Copies the rest of `file` into `generation`, block by block. True when
// every block was written and flushed; an end of file that cannot be told
// is a read error, since the generation would silently miss the rest.
bool copy_blocks(int file, int generation, char* block, const char* generation_name) {
    // Writeback starts every 128 blocks (about 8 MB) rather than all at the
    // final flush, so the disk works while the copy goes on.
    constexpr int BLOCKS_PER_WRITEBACK = 128;
    int blocks = 0;
    int at_end;
    while ((at_end = at_end_of_file(file)) == 0) {
        if (pending_interrupt() != 0) {
            // Stopping here must not leave a partial generation behind.
            close_file(file);
            close_file(generation);
            erase_file(generation_name);
            end_if_interrupted();
        }
        long count = read_block(file, block, COPY_BUFFER_SIZE);
        if (count < 0) return false;
        if (write_block(generation, block, static_cast<unsigned>(count)) < 0) return false;
        if (++blocks % BLOCKS_PER_WRITEBACK == 0) start_writeback(generation);
    }
    return at_end == 1 && flush_file(generation) == 0;
}

}  // namespace

void copy_to_generation(const char* file_specification, int number) {
    std::string generation_name = generation_file_name(file_specification, number);
    if (verbose_mode) write_message("Backing %s as %s..\n\r", file_specification, generation_name.c_str());

    int file = open_for_reading(file_specification);
    if (file < 0) {
        report_unopenable(file_specification);
        return;
    }
    // The buffer comes before the generation, so that running out of
    // memory creates nothing and cuts no existing generation short.
    char* block = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE));
    if (block == nullptr) end_without_copy_buffer();

    int generation = open_for_writing(generation_name.c_str(), generation_permission_bits(file));
    if (generation < 0) {
        close_file(file);
        std::free(block);
        report_unopenable(generation_name.c_str());
        // A vanished folder ends only this file's copy; any other refusal
        // (denied, locked by another run, a link in the way) ends the run.
        if (error_number != ERR_NOT_FOUND) std::exit(1);
        return;
    }

    bool copied = copy_blocks(file, generation, block, generation_name.c_str());
    if (!copied) report_error(" ");
    close_file(file);
    close_file(generation);
    std::free(block);
    if (!copied) console_write("Read or write error during backup\n\r");
}
