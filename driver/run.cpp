#include "driver/run.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "generations/generations.h"
#include "platform/console.h"
#include "platform/interrupts.h"

int raise_priority() {
    struct sched_param parameter = {};
    parameter.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &parameter) != 0) return errno;
    return 0;
}

void print_usage() {
    console_write("KEEPGEN allows you to keep several backup copies of each file\n\r");
    console_write("specified. EVEN \\OS2\\*.INI files can be backed up.\n\r");
    console_write("\n\rUsage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n\r");
    console_write("\n\r");
    console_write("For additional information, refer to the documentation provided.\n\r\n\r");
    std::exit(EXIT_USAGE);
}

namespace {

// The number for the file's new generation, or 0 when none is due (the
// file is unchanged, or cannot be opened and is skipped). At the limit the
// oldest generation makes room first.
int number_for_new_generation(const char* file_specification, int latest, int limit) {
    if (latest >= 1 && file_differs_from_generation(file_specification, latest) != 1) return 0;
    if (latest < limit) return latest + 1;
    end_if_interrupted();  // once the rotation starts, it is finished
    erase_oldest_generation(file_specification);
    shift_generations_down(file_specification, latest);
    return latest;
}

void back_up(const char* file_specification, int limit) {
    if (verbose_mode) console_write(" ");
    write_message("Processing %s..\n\r", file_specification);
    int latest = find_latest_generation(file_specification);
    if (verbose_mode) {
        write_message("Most recent backup is: %s.B%x\n\r", generation_stem(file_specification).c_str(),
                      static_cast<unsigned>(latest));
    }
    int number = number_for_new_generation(file_specification, latest, limit);
    if (number != 0) copy_to_generation(file_specification, number);
}

}  // namespace

void run_backups(int count, char** arguments) {
    int refused = raise_priority();
    if (refused != 0) write_message("DosSetPriority returns %ld\n\r", static_cast<long>(refused));
    console_write("KEEPGEN V1.0: keeps numbered backup generations of files\n\r");
    if (count < 3) print_usage();

    // The arguments live until the process ends, so the list names them
    // rather than copying each one.
    std::vector<const char*> file_specifications;
    for (int index = 1; index < count - 1; ++index) {
        if (is_verbose_switch(arguments[index])) {
            verbose_mode = 1;
        } else {
            file_specifications.push_back(arguments[index]);
        }
    }
    int limit = parse_generation_limit(arguments[count - 1]);
    if (limit < 1) {
        console_write("Number of backups must be a positive number");
        std::exit(EXIT_BAD_LIMIT);
    }
    // Discovery never reports more than 255, so a higher limit would write
    // generation 256 again and again over the same file.
    if (limit > MAX_GENERATION) limit = MAX_GENERATION;

    for (const char* file_specification : file_specifications) {
        end_if_interrupted();
        back_up(file_specification, limit);
    }
    end_if_interrupted();
    if (verbose_mode) console_write("Successful completion!\n\r");
    std::exit(0);
}
