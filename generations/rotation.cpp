#include <cstdlib>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"

int erase_oldest_generation(const char* file_specification) {
    std::string oldest = generation_file_name(file_specification, 1);
    if (verbose_mode) write_message("Erasing %s\n\r", oldest.c_str());
    return erase_file(oldest.c_str());
}

void shift_generations_down(const char* file_specification, int latest) {
    // Ascending, so each rename goes to the number just freed; rename_file
    // never replaces a name, so no generation can be renamed onto another.
    for (int number = 2; number <= latest; ++number) {
        error_number = 0;
        std::string lower = generation_file_name(file_specification, number - 1);
        std::string current = generation_file_name(file_specification, number);
        if (verbose_mode) write_message("Renaming %s as %s\n\r", current.c_str(), lower.c_str());
        if (rename_file(current.c_str(), lower.c_str()) != 0) {
            console_write("Renaming failed");
            std::exit(error_number);
        }
    }
}
